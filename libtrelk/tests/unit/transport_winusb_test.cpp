// Windows device-interface transport against a scripted shim.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes.hpp"

namespace {

using fake::ControlAnswer;
using fake::Interface;

// The ids are in upper case here and in lower case in kOther, as the case of such paths varies.
// The library finds its device by the id part of the path.
const std::string kWanted =
    "\\\\?\\USB#VID_1F3A&PID_EFE8#5&1a2b3c&0&4#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
const std::string kOther =
    "\\\\?\\usb#vid_046d&pid_c52b#6&2&0&1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";

// Here dev() holds the scripted interface list, the answers to send and receive requests, and the
// counters. A device is known by its place in that list, which is why several tests move it away
// from the front.
class WinusbTransport : public fake::DevifFixture {
  protected:
    // Nine interfaces; the wanted device sits at indices 3 and 7.
    void nine_with_wanted_at_3_and_7() {
        dev().interfaces.assign(9, Interface{kOther});
        dev().interfaces[3].path = kWanted;
        // The suffix leaves the ids intact, so the path still matches, but it differs from the one
        // at index 3. Tests can then tell which of the two devices was opened.
        dev().interfaces[7].path = kWanted + "x";
    }
    void* handle() { return reinterpret_cast<void*>(0x2000); }
};

// Both ids must be present, in either case: a product id off by one or a vendor id alone does not
// match. Empty and null paths are plain mismatches, not errors.
TEST(WinusbPathTest, MatchesCaseInsensitively) {
    const struct {
        const char* path;
        int expected;
    } cases[] = {{"\\\\?\\usb#vid_1f3a&pid_efe8#x", 1},
                 {"\\\\?\\USB#VID_1F3A&PID_EFE8#X", 1},
                 {"vid_1f3a&pid_efe9", 0},
                 {"vid_1f3a", 0},
                 {"", 0},
                 {nullptr, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(trelk_winusb_path_matches(c.path), c.expected) << (c.path ? c.path : "null");
}

// Without location data from the shim, a device is listed under bus 0 and its enumeration index
// plus one: index 3 becomes port 4 and index 7 becomes port 8. Interfaces of other devices count
// towards the index, and port 0 is never given out.
TEST_F(WinusbTransport, ScanGivesBusZeroAndIndexPlusOne) {
    nine_with_wanted_at_3_and_7();
    ScannedDevice* arr = nullptr;
    size_t n = 0;
    ASSERT_EQ(trelk_scan(&arr, &n), 0);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(arr[0].bus, 0);
    EXPECT_EQ(arr[0].port, 4);
    EXPECT_EQ(arr[1].bus, 0);
    EXPECT_EQ(arr[1].port, 8);
    EXPECT_EQ(arr[1].vendor_id, 0x1F3A);
    EXPECT_EQ(arr[1].product_id, 0xEFE8);
    std::free(arr);
    EXPECT_EQ(dev().enum_opens, dev().enum_closes);
}

// The interface that is skipped still uses up its index, so the device at index 1 is listed as
// port 2. Closing the gap would make trelk_open look at the wrong interface.
TEST_F(WinusbTransport, ScanSkipsInterfacesWithoutDetail) {
    dev().interfaces = {Interface{""}, Interface{kWanted}};
    ScannedDevice* arr = nullptr;
    size_t n = 0;
    ASSERT_EQ(trelk_scan(&arr, &n), 0);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(arr[0].port, 2);
    std::free(arr);
}

// No matching device and a failed enumeration have separate codes. The failed open of the set is
// counted but has nothing to close, hence the difference of one.
TEST_F(WinusbTransport, ScanFailures) {
    dev().interfaces = {Interface{kOther}};
    ScannedDevice* arr = nullptr;
    size_t n = 0;
    EXPECT_EQ(trelk_scan(&arr, &n), TRELK_E_USB_DEVICE_NOT_FOUND);
    EXPECT_EQ(arr, nullptr);
    dev().enum_fails = true;
    EXPECT_EQ(trelk_scan(&arr, &n), TRELK_E_USB_INIT);
    EXPECT_EQ(dev().enum_opens - 1, dev().enum_closes);
}

// Open enumerates again and checks the path at index port - 1. Port 5 leads to index 4, where a
// foreign device sits, and port 10 to index 9, just past the nine entries; port 0 has no index at
// all.
TEST_F(WinusbTransport, OpenFindsTheInterfaceAtPortMinusOne) {
    nine_with_wanted_at_3_and_7();
    const struct {
        std::uint8_t port;
        int expected;
        std::string path;
    } cases[] = {{4, 0, kWanted},
                 {8, 0, kWanted + "x"},
                 {0, TRELK_E_USB_DEVICE_NOT_FOUND, ""},
                 {5, TRELK_E_USB_DEVICE_NOT_FOUND, ""},   // another device now
                 {10, TRELK_E_USB_DEVICE_NOT_FOUND, ""},  // beyond the enumeration
                 {255, TRELK_E_USB_DEVICE_NOT_FOUND, ""}};
    for (const auto& c : cases) {
        TrelkContext ctx{};
        // The scan gives bus 0 for these devices, but 77 works as well: the bus is ignored when
        // the shim offers no locations.
        EXPECT_EQ(trelk_open(&ctx, 77, c.port), c.expected) << int(c.port);
        if (c.expected == 0)
            EXPECT_EQ(std::string(ctx.device_path), c.path);
        else
            EXPECT_EQ(ctx.device_path, nullptr);
        EXPECT_EQ(trelk_close(&ctx), 0);
        // Close drops the stored path, so the context can be used for another open.
        EXPECT_EQ(ctx.device_path, nullptr);
    }
    EXPECT_EQ(dev().enum_opens, dev().enum_closes);
    dev().enum_fails = true;
    TrelkContext ctx{};
    EXPECT_EQ(trelk_open(&ctx, 0, 4), TRELK_E_USB_INIT);
    EXPECT_EQ(trelk_open(nullptr, 0, 4), TRELK_E_NULL_PTR);
}

TEST_F(WinusbTransport, OpenFirstTakesTheFirstMatch) {
    nine_with_wanted_at_3_and_7();
    TrelkContext ctx{};
    ASSERT_EQ(trelk_winusb_open_first(&ctx), 0);
    EXPECT_EQ(std::string(ctx.device_path), kWanted);
    trelk_close(&ctx);
    // The context was closed just before, so a path left from the first search cannot be mistaken
    // for a find.
    dev().interfaces = {Interface{kOther}};
    EXPECT_EQ(trelk_winusb_open_first(&ctx), TRELK_E_USB_DEVICE_NOT_FOUND);
}

// Opening only records the path; the system handle is created by the claim. Claiming a context
// that was never opened therefore fails for want of a path.
TEST_F(WinusbTransport, ClaimOpensThePathAndCloseReleasesIt) {
    nine_with_wanted_at_3_and_7();
    TrelkContext ctx{};
    EXPECT_EQ(trelk_claim(&ctx), TRELK_E_NULL_PTR);  // no path yet
    ASSERT_EQ(trelk_open(&ctx, 0, 4), 0);
    ASSERT_EQ(trelk_claim(&ctx), 0);
    ASSERT_EQ(dev().created.size(), 1u);
    EXPECT_EQ(dev().created[0], kWanted);
    EXPECT_EQ(ctx.ep_in, 0u);  // endpoints are a libusb matter
    EXPECT_EQ(ctx.ep_out, 0u);
    trelk_close(&ctx);
    EXPECT_EQ(dev().handle_closes, 1);
    EXPECT_EQ(ctx.handle, nullptr);

    // The path is still found, so the open succeeds and the failure shows up only in the claim, as
    // an open error.
    dev().create_fails = true;
    ASSERT_EQ(trelk_open(&ctx, 0, 4), 0);
    EXPECT_EQ(trelk_claim(&ctx), TRELK_E_USB_OPEN);
    trelk_close(&ctx);
    EXPECT_EQ(dev().handle_closes, 1);  // the invalid handle is not closed
    EXPECT_EQ(trelk_claim(nullptr), TRELK_E_NULL_PTR);
    EXPECT_EQ(trelk_close(nullptr), TRELK_E_NULL_PTR);
}

// Sending follows the same rules as the libusb transport: pieces of at most 131072 bytes, so
// 300000 ends with one of 37856, and progress by the count actually moved.
TEST_F(WinusbTransport, SendPiecesAndFailures) {
    std::vector<std::uint8_t> data(300000, 0x5A);
    ASSERT_EQ(trelk_usb_send(handle(), 0, data.data(), 300000), 0);
    ASSERT_EQ(dev().calls.size(), 3u);
    EXPECT_EQ(dev().calls[0].code, TRELK_DEVIF_IOCTL_SEND);
    EXPECT_EQ(dev().calls[0].length, 131072u);
    EXPECT_EQ(dev().calls[2].length, 37856u);

    // The recorded calls are cleared so that the counts and indices below start from zero for this
    // send.
    dev().calls.clear();
    dev().send_script = {ControlAnswer{true, 60, {}}, ControlAnswer{true, 40, {}}};
    ASSERT_EQ(trelk_usb_send(handle(), 0, data.data(), 100), 0);
    ASSERT_EQ(dev().calls.size(), 2u);
    EXPECT_EQ(dev().calls[1].length, 40u);

    // A request that succeeds but moves nothing must be a failure, as the loop would otherwise ask
    // for the same 100 bytes again and again. A request that fails outright gets the same code.
    dev().send_script = {ControlAnswer{true, 0, {}}};
    EXPECT_EQ(trelk_usb_send(handle(), 0, data.data(), 100), TRELK_E_USB_TRANSFER);
    dev().send_script = {ControlAnswer{false, 0, {}}};
    EXPECT_EQ(trelk_usb_send(handle(), 0, data.data(), 100), TRELK_E_USB_TRANSFER);
    EXPECT_EQ(trelk_usb_send(nullptr, 0, data.data(), 100), TRELK_E_NULL_PTR);
    EXPECT_EQ(trelk_usb_send(handle(), 0, data.data(), 0), TRELK_E_NULL_PTR);
}

// One request is made for the whole buffer and its reply is final, even with 5 of 13 bytes. The
// return value is 0 either way, so it does not tell the caller that the reply was short.
TEST_F(WinusbTransport, ReceiveIsOneRequestAndAcceptsShortReplies) {
    std::uint8_t buf[13] = {};
    dev().recv_script = {ControlAnswer{true, -1, {1, 2, 3, 4, 5}}};
    EXPECT_EQ(trelk_usb_recv(handle(), 0x82, buf, 13), 0);
    ASSERT_EQ(dev().calls.size(), 1u);
    EXPECT_EQ(dev().calls[0].code, TRELK_DEVIF_IOCTL_RECV);
    EXPECT_EQ(dev().calls[0].length, 13u);
    EXPECT_EQ(buf[4], 5);

    // A short reply is fine, but an empty one is not: success with no bytes counts as a transfer
    // failure.
    dev().recv_script = {ControlAnswer{true, 0, {}}};
    EXPECT_EQ(trelk_usb_recv(handle(), 0x82, buf, 13), TRELK_E_USB_TRANSFER);
    dev().recv_script = {ControlAnswer{false, -1, {}}};
    EXPECT_EQ(trelk_usb_recv(handle(), 0x82, buf, 13), TRELK_E_USB_TRANSFER);
    EXPECT_EQ(trelk_usb_recv(handle(), 0x82, nullptr, 13), TRELK_E_NULL_PTR);
}

// The port comes from the first source that can give one: the location information, then the
// location paths, then the address. It must lie between 1 and 255, and 0 means that no port is
// known.
TEST_F(WinusbTransport, PortNumberSources) {
    // A list of strings, each ended by a NUL, with one more NUL to end the list. The NULs are
    // added as characters because a literal would be cut off at the first. The expected 7 shows
    // that the second string, with its 9, is not used.
    const std::string paths_usb7 =
        std::string("PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(7)") + '\0' + "OTHER#USB(9)" + '\0' + '\0';
    // Initialisers give path, location information, location paths, bus number and address. Bad
    // location information falls through to the paths, but a #USB( piece with a bad number, such
    // as 300, ends the search with 0 although address 12 is there. #USBROOT( and #USBMI( do not
    // count as #USB( pieces, and the closing bracket may be missing.
    const struct {
        const char* what;
        Interface itf;
        std::uint32_t expected;
    } cases[] = {
        {"location info", Interface{kWanted, "Port_#0004.Hub_#0001", paths_usb7, 1, 12}, 4},
        {"location info at end", Interface{kWanted, "Port_#0012", std::nullopt, 1, 12}, 12},
        {"port 0 falls through", Interface{kWanted, "Port_#0000.Hub_#0001", paths_usb7, 1, 12}, 7},
        {"port 256 falls through", Interface{kWanted, "Port_#0256.Hub_#0001", paths_usb7, 1, 12},
         7},
        {"bad end falls through", Interface{kWanted, "Port_#0004Hub", paths_usb7, 1, 12}, 7},
        {"no digits falls through", Interface{kWanted, "Port_#.Hub_#0001", paths_usb7, 1, 12}, 7},
        {"other location text", Interface{kWanted, "USB Composite", paths_usb7, 1, 12}, 7},
        {"last #USB( piece wins",
         Interface{kWanted, std::nullopt, std::string("A#USB(3)#USBMI(2)") + '\0' + '\0', 1, 12},
         3},
        {"bad #USB( means no port",
         Interface{kWanted, std::nullopt, std::string("A#USB(300)") + '\0' + '\0', 1, 12}, 0},
        {"#USB( at end of text",
         Interface{kWanted, std::nullopt, std::string("A#USB(5") + '\0' + '\0', 1, 12}, 5},
        {"no piece: address",
         Interface{kWanted, std::nullopt, std::string("ACPI(_SB_)") + '\0' + '\0', 1, 12}, 12},
        {"no paths: address", Interface{kWanted, std::nullopt, std::nullopt, 1, 200}, 200},
        {"address above 255", Interface{kWanted, std::nullopt, std::nullopt, 1, 300}, 0},
        {"nothing at all",
         Interface{kWanted, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, 0},
    };
    for (const auto& c : cases) {
        dev().interfaces = {c.itf};
        // The set is opened anew in each pass, after the interface list was replaced, and goes
        // back to the shim that made it.
        TrelkDevifSet* set = trelk_devif_shim()->enum_open();
        EXPECT_EQ(trelk_winusb_port_number(set, 0), c.expected) << c.what;
        trelk_devif_shim()->enum_close(set);
    }
}

TEST_F(WinusbTransport, DetailedScan) {
    TrelkScanDetail* arr = nullptr;
    size_t n = 3;
    // With only a foreign device present, the detailed scan succeeds with a null array and a count
    // of 0, where trelk_scan would report that no device was found.
    dev().interfaces = {Interface{kOther}};
    EXPECT_EQ(trelk_winusb_scan_detailed(&arr, &n), 0);
    EXPECT_EQ(arr, nullptr);
    EXPECT_EQ(n, 0u);

    dev().interfaces = {Interface{kOther},
                        Interface{kWanted, "Port_#0003.Hub_#0002", std::nullopt, 2, 9},
                        Interface{kWanted + "y", std::nullopt, std::nullopt, 5, 6}};
    // The size applies to both numbers of this interface, so its bus 5 and address 6 are read as
    // 0. Its port is 0 too, since the address was the only source left for it.
    dev().interfaces[2].number_size = 8;  // not exactly 4 bytes: not taken
    ASSERT_EQ(trelk_winusb_scan_detailed(&arr, &n), 0);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(arr[0].bus, 2u);
    EXPECT_EQ(arr[0].address, 9u);
    // The port is 3 from the location information, although address 9 was there to fall back on.
    EXPECT_EQ(arr[0].port, 3);
    EXPECT_EQ(std::string(arr[0].path), kWanted);
    EXPECT_EQ(arr[1].bus, 0u);
    EXPECT_EQ(arr[1].address, 0u);
    EXPECT_EQ(arr[1].port, 0);
    // Each path is its own allocation and has to go before the array that points to it.
    for (size_t i = 0; i < n; ++i) std::free(arr[i].path);
    std::free(arr);
    EXPECT_EQ(dev().enum_opens, dev().enum_closes);
}

// Where each wanted device of a Windows-shaped shim is plugged in: the bus-number property and
// the hub port of the location information or paths, never the address, which changes when the
// device comes back.
TEST_F(WinusbTransport, LocatedScanOfAWindowsShapedShim) {
    const std::string paths_usb6 = std::string("PCIROOT(0)#USB(6)") + '\0' + '\0';
    // A device counts as located only with both a bus number and a port from the location text or
    // paths. Bus 0 is a valid bus, while a missing one or 300, which does not fit a byte, leaves
    // the device unlocated.
    dev().interfaces = {
        Interface{kOther, "Port_#0001.Hub_#0001", std::nullopt, 1, 2},
        Interface{kWanted, "Port_#0004.Hub_#0001", std::nullopt, 1, 9},
        Interface{kWanted + "a", std::nullopt, paths_usb6, 0, 3},
        Interface{kWanted + "b", std::nullopt, std::nullopt, 1, 12},  // only the address
        Interface{kWanted + "c", "Port_#0002.Hub_#0001", std::nullopt, std::nullopt, 5},
        Interface{kWanted + "d", "Port_#0002.Hub_#0001", std::nullopt, 300, 5},
    };
    TrelkLocatedDevice* arr = nullptr;
    size_t n = 0;
    ASSERT_EQ(trelk_scan_located(&arr, &n), 0);
    const struct {
        std::uint8_t listed_port;  // bus 0, index + 1: what trelk_scan gives
        std::uint8_t located, bus, port;
    } want[] = {{2, 1, 1, 4}, {3, 1, 0, 6}, {4, 0, 0, 0}, {5, 0, 0, 0}, {6, 0, 0, 0}};
    ASSERT_EQ(n, std::size(want));
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(arr[i].bus, 0);
        EXPECT_EQ(arr[i].port, want[i].listed_port);
        EXPECT_EQ(arr[i].located, want[i].located);
        EXPECT_EQ(arr[i].location_bus, want[i].bus);
        EXPECT_EQ(arr[i].location_port, want[i].port);
    }
    std::free(arr);

    dev().interfaces = {Interface{kOther}};
    EXPECT_EQ(trelk_scan_located(&arr, &n), TRELK_E_USB_DEVICE_NOT_FOUND);
    EXPECT_EQ(arr, nullptr);
    dev().enum_fails = true;
    EXPECT_EQ(trelk_scan_located(&arr, &n), TRELK_E_USB_INIT);
    EXPECT_EQ(trelk_scan_located(nullptr, &n), TRELK_E_NULL_PTR);
    EXPECT_EQ(dev().enum_opens - 1, dev().enum_closes);
}

// With a location slot in the shim, a device is listed and opened by where it is plugged in,
// so a scan's entry names the same board however the enumeration shifts.
class LocatedWinusbTransport : public WinusbTransport {
  protected:
    void SetUp() override {
        WinusbTransport::SetUp();
        // Installed after the base set-up, so that this is the shim in force when the test runs.
        trelk_devif_shim_install(fake::located_devif_shim());
    }
    // Builds an interface with a known location. One made directly from a path has none, and the
    // tests use that for a device whose place cannot be told.
    static Interface at(const std::string& path, std::uint32_t bus, std::uint32_t port) {
        Interface i{path};
        i.location = {{bus, port}};
        return i;
    }
    std::vector<ScannedDevice> scan() {
        ScannedDevice* arr = nullptr;
        size_t n = 0;
        EXPECT_EQ(trelk_scan(&arr, &n), 0);
        // The entries are copied out so that the library's array can be freed here and the tests
        // need not own it.
        std::vector<ScannedDevice> out(arr, arr + n);
        std::free(arr);
        return out;
    }
    // The path trelk_open takes for (bus, port), or the code it fails with.
    std::string open(std::uint8_t bus, std::uint8_t port) {
        TrelkContext ctx{};
        const int rc = trelk_open(&ctx, bus, port);
        // The path has to be copied before the close below, which clears it. A failure is returned
        // as its code in decimal, so that one string comparison covers both outcomes.
        std::string got = rc == 0 ? std::string(ctx.device_path) : std::to_string(rc);
        EXPECT_EQ(trelk_close(&ctx), 0);
        EXPECT_EQ(ctx.device_path, nullptr);
        return got;
    }
};

TEST_F(LocatedWinusbTransport, ListsAndOpensByLocation) {
    const std::string a = kWanted + "a", b = kWanted + "b", c = kWanted + "c";
    // The devices sit at indices 1 to 3, but their bus and port are taken from the location, so b
    // is listed as bus 1, port 2 and not as bus 0, port 3.
    dev().interfaces = {Interface{kOther}, at(a, 1, 1), at(b, 1, 2), at(c, 3, 7)};
    const std::vector<ScannedDevice> before = scan();
    ASSERT_EQ(before.size(), 3u);
    EXPECT_EQ(before[0].bus, 1);
    EXPECT_EQ(before[0].port, 1);
    EXPECT_EQ(before[1].port, 2);
    EXPECT_EQ(before[2].bus, 3);
    EXPECT_EQ(before[2].port, 7);
    EXPECT_EQ(before[2].product_id, 0xEFE8);
    EXPECT_EQ(open(1, 2), b);
    EXPECT_EQ(open(3, 7), c);

    // The first board leaves the bus: the others keep their entries, its own opens nothing.
    dev().interfaces.erase(dev().interfaces.begin() + 1);
    // The removal moved b from index 2 to index 1 and c from 3 to 2. Numbered by index, their old
    // entries would now miss or name another board; by location they still open the same ones.
    EXPECT_EQ(open(1, 2), b);
    EXPECT_EQ(open(3, 7), c);
    const std::string not_found = std::to_string(TRELK_E_USB_DEVICE_NOT_FOUND);
    // The place is empty now, and the open must say so instead of taking a neighbour on the same
    // bus.
    EXPECT_EQ(open(1, 1), not_found);
    EXPECT_EQ(open(1, 3), not_found);
    EXPECT_EQ(open(0, 2), not_found);  // the bus counts
    EXPECT_EQ(open(1, 0), not_found);
    EXPECT_EQ(dev().enum_opens, dev().enum_closes);
}

TEST_F(LocatedWinusbTransport, TwoDevicesAtOneLocationAreRefusedAndAnUnknownOneIsNeverOpened) {
    // Bus 1, port 4 twice: boards on port 4 of two different hubs.
    dev().interfaces = {at(kWanted + "a", 1, 4), Interface{kWanted + "x"}, at(kWanted + "b", 1, 4),
                        at(kWanted + "y", 1, 256)};
    // Listing refuses nothing: both boards at the shared place appear, and so do the two without a
    // usable location. Entries keep the order of the enumeration.
    const std::vector<ScannedDevice> listed = scan();
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(listed[0].port, 4);
    EXPECT_EQ(listed[2].port, 4);
    // No location (or none within a byte): bus 0, port 0, which no open finds.
    EXPECT_EQ(listed[1].bus, 0);
    EXPECT_EQ(listed[1].port, 0);
    EXPECT_EQ(listed[3].port, 0);
    // Two boards answer to this place and nothing tells them apart, so the open fails with an
    // error of its own instead of taking the first.
    EXPECT_EQ(open(1, 4), std::to_string(TRELK_E_INVALID_PARAM));
    // The entry at index 1 was listed as bus 0, port 0, but that pair stands for an unknown place.
    // Asking for it finds nothing, even with such a device present.
    EXPECT_EQ(open(0, 0), std::to_string(TRELK_E_USB_DEVICE_NOT_FOUND));

    TrelkLocatedDevice* arr = nullptr;
    size_t n = 0;
    ASSERT_EQ(trelk_scan_located(&arr, &n), 0);
    ASSERT_EQ(n, 4u);
    // Sharing a place does not make a device unlocated: where it is plugged in is known, and only
    // opening by that place is ambiguous. Port 256 does not fit a byte, so the last device has no
    // location.
    EXPECT_EQ(arr[0].located, 1);
    EXPECT_EQ(arr[0].location_bus, 1);
    EXPECT_EQ(arr[0].location_port, 4);
    EXPECT_EQ(arr[1].located, 0);
    EXPECT_EQ(arr[3].located, 0);
    std::free(arr);
}

}  // namespace
