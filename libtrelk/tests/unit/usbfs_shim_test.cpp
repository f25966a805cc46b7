// The Linux device-interface shim against a fake sysfs tree, and both transports against
// this machine's real (device-less) USB stack.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.hpp"
#include "trelk/devif_shim.h"
#include "trelk/trelk.h"
#include "trelk/trelk.hpp"
#include "trelk/usb_seam.h"
#include "usbfs_descriptors.hpp"

namespace fs = std::filesystem;

namespace {

// Device descriptor, then a configuration with interface 0 and the given endpoints.
std::string descriptors(std::vector<std::vector<std::pair<int, int>>> configs) {
    // Vendor 1F3A and product EFE8 are stored low byte first, and the last byte is the number of
    // configurations that follow.
    std::string d = {18,   1,          0,          2, 0, 0, 0, 64, 0x3A,
                     0x1F, char(0xE8), char(0xEF), 0, 2, 0, 0, 0,  char(configs.size())};
    // Configurations are numbered from 1 in list order; this is the value that `active` is matched
    // against, so 0 matches none of them.
    int value = 1;
    for (const auto& eps : configs) {
        // Configuration header, interface and 7 bytes per endpoint: three endpoints give 9 + 9 +
        // 21 = 39. The high length byte is written as a fixed 0, so the total has to stay below
        // 256, which allows 33 endpoints.
        const int total = 9 + 9 + 7 * static_cast<int>(eps.size());
        d += {9, 2, char(total), 0, 1, char(value++), 0, char(0x80), 50};
        d += {9, 4, 0, 0, char(eps.size()), char(0xFF), 0, 0, 0};
        // Bit 7 of the address marks an IN endpoint (0x81 is IN, 0x01 is OUT); attribute 2 means
        // bulk and 3 means interrupt. The packet size bytes 0, 2 read as 512.
        for (auto [addr, attr] : eps) d += {7, 5, char(addr), char(attr), 0, 2, 0};
    }
    return d;
}

TEST(UsbfsDescriptors, ActiveConfigurationBulkEndpoints) {
    // The interrupt endpoint 0x83 comes after the bulk IN 0x81, so a parser that ignored the
    // attribute would report 0x83. The second configuration has two bulk OUT endpoints, 0x02 and
    // 0x04, to pin which one is taken.
    const std::string two =
        descriptors({{{0x01, 2}, {0x81, 2}, {0x83, 3}}, {{0x02, 2}, {0x82, 2}, {0x04, 2}}});
    // The cut at 18 bytes leaves the device descriptor alone; the cut at 30 leaves a whole
    // configuration header and only 3 of the interface's 9 bytes. In the garbage case each byte
    // claims a descriptor length of 1, shorter than the two-byte length and type header.
    const struct {
        const char* what;
        std::string blob;
        std::uint32_t active;
        bool ok;
        unsigned char in, out;
    } cases[] = {
        {"first config", two, 1, true, 0x81, 0x01},
        {"second config, last OUT wins", two, 2, true, 0x82, 0x04},
        {"unknown active: first", two, 0, true, 0x81, 0x01},
        {"no bulk endpoint", descriptors({{{0x83, 3}}}), 1, false, 0, 0},
        {"device descriptor only", two.substr(0, 18), 1, false, 0, 0},
        {"truncated", two.substr(0, 30), 1, false, 0, 0},
        {"garbage", std::string(40, '\x01'), 1, false, 0, 0},
        {"empty", "", 1, false, 0, 0},
    };
    for (const auto& c : cases) {
        unsigned char in = 0, out = 0;
        EXPECT_EQ(trelk::usbfs::bulk_endpoints(c.blob, c.active, in, out), c.ok) << c.what;
        // The endpoints are compared only on success, so what a failed call leaves in them is not
        // pinned here.
        if (c.ok) {
            EXPECT_EQ(in, c.in) << c.what;
            EXPECT_EQ(out, c.out) << c.what;
        }
    }
}

// Gives each test its own sysfs and device-node tree in a temporary folder and points the
// process-wide shim at it. Tests may add devices with device() or delete their folders, because
// the next test builds the tree anew.
class UsbfsShim : public ::testing::Test {
  protected:
    q880::testsupport::TempDir scratch{"trelk-usbfs"};
    // Initialised from `scratch`, so it has to stay declared after it.
    const fs::path root = scratch.path();

    void SetUp() override {
        fs::create_directories(root / "sys");
        fs::create_directories(root / "dev" / "001");
        // The root hub and the device at 1-2 carry other ids and must not be listed. The root hub
        // is still needed: its device number 1 is the hub number in the location of 1-1.
        device("usb1", "1d6b", "0002", 1, 1, "0");
        device("1-1", "1f3a", "efe8", 1, 5, "1");
        // As text "1-1.10" sorts before "1-1.4", while the listing test expects port 4 before port
        // 10. The pair therefore shows whether ports are ordered as numbers.
        device("1-1.10", "1f3a", "efe8", 1, 9, "1.10");
        device("1-1.4", "1f3a", "efe8", 1, 7, "1.4");
        device("1-2", "046d", "c52b", 1, 3, "2");
        fs::create_directories(root / "sys" / "1-1:1.0");  // an interface, not a device
        // Shim, roots and backend are state of the whole process, so they are set for each test
        // instead of relying on what an earlier one left.
        trelk_devif_shim_install(nullptr);
        trelk_devif_usbfs_set_roots((root / "sys").c_str(), (root / "dev").c_str());
        trelk_set_backend(TRELK_BACKEND_AUTO);
    }

    // The roots outlive the fixture; without this, RealUsbStack would go on looking at the fake
    // tree instead of the machine's own.
    void TearDown() override {
        trelk_devif_usbfs_set_roots("/sys/bus/usb/devices", "/dev/bus/usb");
    }

    // Writes one device as sysfs shows it, plus its node. The node always goes under dev/001, so
    // `bus` has to be 1 for the two to agree.
    void device(const std::string& name, const char* vid, const char* pid, int bus, int dev,
                const char* devpath) {
        const fs::path d = root / "sys" / name;
        fs::create_directories(d);
        auto put = [&](const char* attr, const std::string& text) {
            // The stream is a temporary that closes at the end of the statement, so the text is on
            // disk before the shim reads it. The newline is there because sysfs attributes end in
            // one.
            std::ofstream(d / attr) << text << "\n";
        };
        put("idVendor", vid);
        put("idProduct", pid);
        put("busnum", std::to_string(bus));
        put("devnum", std::to_string(dev));
        put("devpath", devpath);
        // Names the only configuration that descriptors() builds below, which gets the value 1.
        put("bConfigurationValue", "1");
        std::ofstream(d / "descriptors", std::ios::binary) << descriptors({{{0x01, 2}, {0x82, 2}}});
        char node[16];
        std::snprintf(node, sizeof node, "%03d", dev);
        std::ofstream(root / "dev" / "001" / node) << "";
    }

    // Builds the interface path expected for a device: path_of("1-1.4", 7) ends in "#1-1.4#", the
    // fake dev root and "/001/007".
    std::string path_of(const char* sysname, int dev) {
        char node[16];
        std::snprintf(node, sizeof node, "/001/%03d", dev);
        return std::string("\\\\?\\usb#vid_1f3a&pid_efe8#") + sysname + "#" +
               (root / "dev").string() + node;
    }
};

TEST_F(UsbfsShim, ListsWantedDevicesInStableOrderWithProperties) {
    const TrelkDevifShim* shim = trelk_devif_shim();
    TrelkDevifSet* set = shim->enum_open();
    ASSERT_NE(set, nullptr);
    // The hub number is the parent's device number: 1-1.4 hangs on 1-1, which is device 5, hence
    // Hub_#0005. The location paths are a list of strings closed by an extra NUL, so both NULs
    // belong to the expected value.
    const struct {
        const char* sysname;
        int devnum;
        const char* location;
        std::string paths;
    } want[] = {
        {"1-1", 5, "Port_#0001.Hub_#0001", std::string("USBROOT(0)#USB(1)") + '\0' + '\0'},
        {"1-1.4", 7, "Port_#0004.Hub_#0005", std::string("USBROOT(0)#USB(1)#USB(4)") + '\0' + '\0'},
        {"1-1.10", 9, "Port_#0010.Hub_#0005",
         std::string("USBROOT(0)#USB(1)#USB(10)") + '\0' + '\0'},
    };
    for (std::uint32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(shim->enum_interface(set, i), 1);
        const std::string expected = path_of(want[i].sysname, want[i].devnum);
        // The size counts the terminating NUL, and the buffer below is made exactly that large.
        ASSERT_EQ(shim->detail_size(set, i), expected.size() + 1);
        std::vector<char> path(expected.size() + 1);
        ASSERT_EQ(shim->detail_path(set, i, path.data(), static_cast<std::uint32_t>(path.size())),
                  1);
        EXPECT_EQ(std::string(path.data()), expected);
        // The path the shim produces must also pass the transport's own filter.
        EXPECT_EQ(trelk_winusb_path_matches(path.data()), 1);

        std::uint32_t value = 0, returned = 0;
        ASSERT_EQ(shim->get_property(set, i, TRELK_DEVIF_PROP_BUS_NUMBER, &value, 4, &returned), 1);
        EXPECT_EQ(returned, 4u);
        EXPECT_EQ(value, 1u);
        // The address is the device number, not the hub port: 7 for 1-1.4.
        ASSERT_EQ(shim->get_property(set, i, TRELK_DEVIF_PROP_ADDRESS, &value, 4, &returned), 1);
        EXPECT_EQ(value, static_cast<std::uint32_t>(want[i].devnum));
        char text[512] = {};
        ASSERT_EQ(
            shim->get_property(set, i, TRELK_DEVIF_PROP_LOCATION_INFORMATION, text, 512, &returned),
            1);
        EXPECT_STREQ(text, want[i].location);
        ASSERT_EQ(shim->get_property(set, i, TRELK_DEVIF_PROP_LOCATION_PATHS, text, 512, &returned),
                  1);
        // Built from the returned length, since reading `text` as a C string would stop at the
        // first NUL and miss the second.
        EXPECT_EQ(std::string(text, returned), want[i].paths);
        EXPECT_EQ(shim->get_property(set, i, TRELK_DEVIF_PROP_LOCATION_PATHS, text, 3, &returned),
                  0);  // too small
    }
    // Index 3 is past the end, which also shows that the root hub, 1-2 and the interface folder
    // were left out.
    EXPECT_EQ(shim->enum_interface(set, 3), 0);
    shim->enum_close(set);
}

TEST_F(UsbfsShim, TransportScansAndOpensThroughIt) {
    ScannedDevice* arr = nullptr;
    size_t n = 0;
    ASSERT_EQ(trelk_scan(&arr, &n), 0);
    ASSERT_EQ(n, 3u);
    // The real bus number and hub port.
    const int ports[] = {1, 4, 10};
    for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(arr[i].bus, 1);
        EXPECT_EQ(arr[i].port, ports[i]);
    }
    std::free(arr);

    TrelkScanDetail* detail = nullptr;
    ASSERT_EQ(trelk_winusb_scan_detailed(&detail, &n), 0);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(detail[1].bus, 1u);
    EXPECT_EQ(detail[1].address, 7u);
    EXPECT_EQ(detail[1].port, 4);  // the hub port, from the location information
    EXPECT_EQ(detail[2].port, 10);
    // Each path is an allocation of its own and has to be freed before the array that holds the
    // pointers.
    for (size_t i = 0; i < n; ++i) std::free(detail[i].path);
    std::free(detail);

    TrelkContext ctx{};
    ASSERT_EQ(trelk_open(&ctx, 1, 4), 0);
    EXPECT_EQ(std::string(ctx.device_path), path_of("1-1.4", 7));
    // The node here is a plain file: usbfs requests fail, so the claim fails cleanly.
    EXPECT_EQ(trelk_claim(&ctx), TRELK_E_USB_OPEN);
    EXPECT_EQ(trelk_close(&ctx), 0);
    // Port 2 is occupied on the fake bus, but by a device with other ids.
    EXPECT_EQ(trelk_open(&ctx, 1, 2), TRELK_E_USB_DEVICE_NOT_FOUND);
    EXPECT_EQ(trelk_open(&ctx, 0, 4), TRELK_E_USB_DEVICE_NOT_FOUND);
}

// A scan's entry keeps naming its board after another board has left the bus (as every flash
// ends: the board reboots or powers off), and the entry of the one that left opens nothing.
TEST_F(UsbfsShim, AnEntryOfAnOlderScanOpensItsOwnBoardOrNothing) {
    ScannedDevice* arr = nullptr;
    size_t n = 0;
    ASSERT_EQ(trelk_scan(&arr, &n), 0);
    ASSERT_EQ(n, 3u);
    // Copied so that the rows outlive the scan's array.
    const std::vector<ScannedDevice> rows(arr, arr + n);
    std::free(arr);

    // Only the folder of 1-1 goes; 1-1.4 and 1-1.10 lie beside it, not inside it, and stay. A
    // lookup by position would now open 1-1.10 for rows[1], as the list has moved up by one.
    fs::remove_all(root / "sys" / "1-1");
    const struct {
        ScannedDevice row;
        int expected;
        std::string path;
    } cases[] = {
        {rows[0], TRELK_E_USB_DEVICE_NOT_FOUND, ""},
        {rows[1], 0, path_of("1-1.4", 7)},
        {rows[2], 0, path_of("1-1.10", 9)},
    };
    for (const auto& c : cases) {
        TrelkContext ctx{};
        EXPECT_EQ(trelk_open(&ctx, c.row.bus, c.row.port), c.expected) << int(c.row.port);
        // A failed open leaves the path null, and a std::string must not be built from null.
        EXPECT_EQ(ctx.device_path ? std::string(ctx.device_path) : "", c.path);
        EXPECT_EQ(trelk_close(&ctx), 0);
    }
}

// Port 4 of two hubs on one bus: the same bus and port twice. Both are listed, neither is
// opened by them, and every device keeps its location in the located scan.
TEST_F(UsbfsShim, TwoBoardsAtTheSameBusAndPortAreNotOpenedByThem) {
    // Sorts after the three devices of SetUp, so the two at port 4 are at index 1 and 3.
    device("1-3.4", "1f3a", "efe8", 1, 11, "3.4");
    ScannedDevice* arr = nullptr;
    size_t n = 0;
    ASSERT_EQ(trelk_scan(&arr, &n), 0);
    ASSERT_EQ(n, 4u);
    EXPECT_EQ(arr[1].port, 4);
    EXPECT_EQ(arr[3].port, 4);
    std::free(arr);
    TrelkContext ctx{};
    // An ambiguous pair is an error of its own, distinct from "not found", and does not fall back
    // to the first match.
    EXPECT_EQ(trelk_open(&ctx, 1, 4), TRELK_E_INVALID_PARAM);
    EXPECT_EQ(ctx.device_path, nullptr);
    // The clash at port 4 does not affect a pair that is still unique.
    ASSERT_EQ(trelk_open(&ctx, 1, 10), 0);
    EXPECT_EQ(std::string(ctx.device_path), path_of("1-1.10", 9));
    EXPECT_EQ(trelk_close(&ctx), 0);

    TrelkLocatedDevice* located = nullptr;
    ASSERT_EQ(trelk_scan_located(&located, &n), 0);
    ASSERT_EQ(n, 4u);
    for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(located[i].located, 1);
        EXPECT_EQ(located[i].location_bus, located[i].bus);
        EXPECT_EQ(located[i].location_port, located[i].port);
    }
    std::free(located);
}

TEST_F(UsbfsShim, CreateFileTakesOnlyItsOwnPaths) {
    const TrelkDevifShim* shim = trelk_devif_shim();
    const std::string dev = (root / "dev").string();
    // Node 001/005 exists, so the entry with "../1-1" can only be refused for the form of its
    // device name. The others have a node outside the dev root, a ".." step, a number with a
    // letter in it, or no node at all.
    const std::string bad[] = {
        "",
        "/etc/passwd",
        "\\\\?\\usb#vid_1f3a&pid_efe8#../1-1#" + dev + "/001/005",
        "\\\\?\\usb#vid_1f3a&pid_efe8#1-1#/etc/passwd",
        "\\\\?\\usb#vid_1f3a&pid_efe8#1-1#" + dev + "/../001/005",
        "\\\\?\\usb#vid_1f3a&pid_efe8#1-1#" + dev + "/001/05x",
        "\\\\?\\usb#vid_1f3a&pid_efe8#1-1",
    };
    for (const auto& p : bad)
        EXPECT_EQ(shim->create_file(p.c_str()), TRELK_DEVIF_INVALID_HANDLE) << p;
    EXPECT_EQ(shim->create_file(nullptr), TRELK_DEVIF_INVALID_HANDLE);
    // Starts at 7 so that the 0 checked below must have been written by the failed call.
    std::uint32_t returned = 7;
    char buf[4];
    EXPECT_EQ(
        shim->device_control(TRELK_DEVIF_INVALID_HANDLE, TRELK_DEVIF_IOCTL_RECV, buf, 4, &returned),
        0);
    EXPECT_EQ(returned, 0u);
    shim->close_handle(TRELK_DEVIF_INVALID_HANDLE);  // nothing to do, no crash
}

TEST_F(UsbfsShim, NoUsbBusMeansNoDevice) {
    trelk_devif_usbfs_set_roots((root / "missing").c_str(), nullptr);
    ScannedDevice* arr = nullptr;
    size_t n = 0;
    EXPECT_EQ(trelk_scan(&arr, &n), TRELK_E_USB_DEVICE_NOT_FOUND);
    TrelkScanDetail* detail = nullptr;
    // An empty bus is a success with no rows here, while the plain scan above reports it as an
    // error.
    EXPECT_EQ(trelk_winusb_scan_detailed(&detail, &n), 0);
    EXPECT_EQ(n, 0u);
}

// With the error code overload a missing sysfs folder gives an empty loop and so false. Interface
// folders have no idVendor, so the read fails and they are passed over.
bool real_device_attached() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/sys/bus/usb/devices", ec)) {
        std::ifstream v(e.path() / "idVendor"), p(e.path() / "idProduct");
        std::string vid, pid;
        if (v >> vid && p >> pid && vid == "1f3a" && pid == "efe8") return true;
    }
    return false;
}

// The real libusb and the real usbfs shim, on a machine without the device (here: without
// any USB at all): every transport answers with a plain code, nothing crashes or hangs.
TEST(RealUsbStack, ScansFailCleanlyWithoutTheDevice) {
    if (real_device_attached()) GTEST_SKIP() << "a 1F3A:EFE8 device is attached";
    // Null selects the real implementation; the previous ones are kept and put back at the end for
    // other tests.
    const TrelkUsbSeam* usb_before = trelk_usb_seam_install(nullptr);
    const TrelkDevifShim* devif_before = trelk_devif_shim_install(nullptr);

    libusb_context* probe = nullptr;
    // libusb may fail to start on a machine without USB, so a trial run decides which code its
    // backend is expected to give.
    const bool libusb_works = libusb_init(&probe) == 0;
    if (libusb_works) libusb_exit(probe);
    const int not_found = libusb_works ? TRELK_E_USB_DEVICE_NOT_FOUND : TRELK_E_USB_INIT;

    for (std::uint32_t backend : {TRELK_BACKEND_LIBUSB, TRELK_BACKEND_AUTO, TRELK_BACKEND_WINUSB}) {
        SCOPED_TRACE(backend);
        ASSERT_EQ(trelk_set_backend(backend), 0);
        const bool lib = backend == TRELK_BACKEND_LIBUSB;
        // AUTO is held to the same codes as WINUSB, whether or not libusb starts.
        const int expected = lib ? not_found : TRELK_E_USB_DEVICE_NOT_FOUND;
        ScannedDevice* arr = nullptr;
        size_t n = 0;
        EXPECT_EQ(trelk_scan(&arr, &n), expected);
        EXPECT_EQ(arr, nullptr);
        TrelkContext ctx{};
        EXPECT_EQ(trelk_open(&ctx, 1, 1), expected);
        // Claiming after the failed open must give a code too, and it differs by backend.
        EXPECT_EQ(trelk_claim(&ctx), lib ? TRELK_E_USB_INIT : TRELK_E_NULL_PTR);
        EXPECT_EQ(trelk_close(&ctx), 0);
        TrelkScanDetail* detail = nullptr;
        // The detailed scan succeeds with no rows; only a libusb that cannot start makes it fail.
        EXPECT_EQ(
            lib ? trelk_libusb_scan_detailed(&detail, &n) : trelk_winusb_scan_detailed(&detail, &n),
            lib && !libusb_works ? TRELK_E_USB_INIT : 0);
        EXPECT_EQ(detail, nullptr);
        // The C++ wrapper has to carry the same code as the C call.
        auto list = trelk::scan_devices();
        ASSERT_FALSE(list);
        EXPECT_EQ(list.error().code(), expected);
    }
    trelk_set_backend(TRELK_BACKEND_AUTO);
    trelk_usb_seam_install(usb_before);
    trelk_devif_shim_install(devif_before);
}

}  // namespace
