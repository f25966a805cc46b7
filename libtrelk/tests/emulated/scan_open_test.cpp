// Scanning and the opening sequence through both transports.
#include <libusb-1.0/libusb.h>

#include "emulated_fixture.h"

namespace trelk_emulated {
namespace {

using ScanOpen = Emulated;

// A device with other IDs than 0x1F3A:0xEFE8, which scans must skip although it still takes up a
// place on the bus.
DeviceConfig foreign() {
    DeviceConfig cfg;
    cfg.vendor_id = 0x1234;
    cfg.product_id = 0x5678;
    return cfg;
}

TEST_P(ScanOpen, ListsOnlyDownloadModeDevicesInEnumerationOrder) {
    plug(foreign(), 1, 1);
    plug({}, 1, 3);
    plug(foreign(), 1, 5);
    plug({}, 2, 7);
    const auto list = trelk::scan_devices();
    ASSERT_TRUE(list) << list.error().message();
    // libusb reports the real bus and hub port. The device-interface transport reports bus 0 and
    // index + 1, and foreign devices count: the matches sit at indexes 1 and 3, which gives ports
    // 2 and 4.
    const std::vector<trelk::ScannedDevice> expected =
        libusb()
            ? std::vector<trelk::ScannedDevice>{{1, 3, 0x1F3A, 0xEFE8}, {2, 7, 0x1F3A, 0xEFE8}}
            : std::vector<trelk::ScannedDevice>{{0, 2, 0x1F3A, 0xEFE8}, {0, 4, 0x1F3A, 0xEFE8}};
    EXPECT_EQ(*list, expected);
}

TEST_P(ScanOpen, NothingToFindIsDeviceNotFound) {
    // The second round adds a foreign device to the empty bus, and the answer must stay the same.
    for (bool with_foreign : {false, true}) {
        if (with_foreign) {
            plug(foreign(), 1, 1);
        }
        const auto list = trelk::scan_devices();
        ASSERT_FALSE(list);
        EXPECT_EQ(list.error(), K::UsbDeviceNotFound);
        EXPECT_EQ(list.error().message(), "Device not found");
    }
}

TEST_P(ScanOpen, OpensByBusAndPortAndReadsTheModeFromTheVerifyReply) {
    DeviceConfig cfg;
    cfg.chip_id = 0x00185900;
    auto dev = plug(cfg, 1, 3);
    auto opened = open(dev);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(trelk::device_mode(**opened), trelk::DeviceMode::Kind::Fel);
    EXPECT_EQ(trelk::device_mode_name(**opened), "DEVICE_MODE_FEL");
    // The chip ID is read from offset 8 of the verify reply, which the open handle keeps in its
    // context.
    EXPECT_EQ(frames::get32((*opened)->ctx.verify_reply + 8), 0x00185900u);
    EXPECT_TRUE(dev->protocol_errors().empty());
}

TEST_P(ScanOpen, ModesOtherThanFel) {
    struct Case {
        DeviceState start;
        std::optional<std::uint16_t> reported;
        trelk::DeviceMode mode;
        const char* core_name;
    };
    // Without a reported value the start state decides the mode. Value 7 has no name: the core's
    // string drops the number, while DeviceMode keeps it and prints Unknown(7).
    const Case cases[] = {
        {DeviceState::Fes, std::nullopt, trelk::DeviceMode::Kind::Srv, "DEVICE_MODE_SRV"},
        {DeviceState::Fel, std::uint16_t{4}, trelk::DeviceMode::Kind::UpdateHot,
         "DEVICE_MODE_UPDATE_HOT"},
        {DeviceState::Fel, std::uint16_t{7}, trelk::DeviceMode::from_raw(7), "UNKNOWN_DEVICE_MODE"},
    };
    for (const auto& c : cases) {
        DeviceConfig cfg;
        cfg.start = c.start;
        cfg.reported_mode = c.reported;
        auto dev = plug(cfg, 1, 3);
        auto opened = open(dev);
        ASSERT_TRUE(opened) << opened.error().message();
        EXPECT_EQ(trelk::device_mode(**opened), c.mode);
        EXPECT_EQ(trelk::device_mode_name(**opened), c.core_name);
    }
    EXPECT_EQ(trelk::DeviceMode::from_raw(7).name(), "Unknown(7)");
}

TEST_P(ScanOpen, WrongBusOrPortFindsNothing) {
    plug(foreign(), 1, 1);
    plug({}, 1, 3);
    // libusb compares bus and hub port; the device-interface transport only the port,
    // which is the interface's index + 1 (index 0 holds the foreign device).
    const std::vector<std::pair<std::uint8_t, std::uint8_t>> misses =
        libusb()
            ? std::vector<std::pair<std::uint8_t, std::uint8_t>>{{3, 1}, {1, 4}, {2, 3}, {1, 1}}
            : std::vector<std::pair<std::uint8_t, std::uint8_t>>{{0, 0}, {0, 1}, {0, 3}, {1, 9}};
    for (const auto& [b, p] : misses) {
        const auto opened = open(b, p);
        ASSERT_FALSE(opened) << int(b) << "/" << int(p);
        EXPECT_EQ(opened.error(), K::UsbDeviceNotFound);
    }
}

TEST_P(ScanOpen, ASecondOpenOfABusyDeviceFails) {
    auto dev = plug();
    auto first = open(dev);
    ASSERT_TRUE(first);
    const auto second = open(dev);
    ASSERT_FALSE(second);
    // libusb: the claim is refused (-10); device interface: the path can't be opened (-12).
    EXPECT_EQ(second.error(), libusb() ? K::UsbInit : K::UsbOpen);
    // Closing must give up the claim or the path, otherwise the next open would still find the
    // device busy.
    first->close();
    EXPECT_TRUE(open(dev)) << "free again once the first handle is closed";
}

TEST_P(ScanOpen, BoundKernelDriverIsDetachedBeforeTheClaim) {
    DeviceConfig cfg;
    cfg.kernel_driver_bound = true;
    auto dev = plug(cfg);
    const auto opened = open(dev);
    ASSERT_TRUE(opened) << opened.error().message();
    // Asks the bus itself, so the test doesn't depend on what the library says it did.
    EXPECT_EQ(bus->kernel_driver_active(bus->find_device(*dev)->attachment), false);
}

// Open refusals are libusb error codes; this suite runs on the libusb backend only.
using LibusbOpen = Emulated;

TEST_P(LibusbOpen, RefusedOpensMapToTheirErrors) {
    struct Case {
        OpenRefusal refusal;
        int libusb_code;
        K kind;
    };
    // The library's codes are not libusb's: LIBUSB_ERROR_NOT_SUPPORTED is -12, the number of
    // UsbOpen here, yet it has to become UsbWrongDriver.
    const Case cases[] = {
        {OpenRefusal::NotSupported, LIBUSB_ERROR_NOT_SUPPORTED, K::UsbWrongDriver},
        {OpenRefusal::NotFound, LIBUSB_ERROR_NOT_FOUND, K::UsbWrongDriver},
        {OpenRefusal::Access, LIBUSB_ERROR_ACCESS, K::UsbOpen},
        {OpenRefusal::Busy, LIBUSB_ERROR_BUSY, K::UsbInit},
        {OpenRefusal::Other, LIBUSB_ERROR_OTHER, K::UsbInit},
    };
    for (const Case& c : cases) {
        DeviceConfig cfg;
        cfg.open_refusal = c.refusal;
        plug(cfg, 1, 3);
        ::testing::internal::CaptureStderr();
        const auto opened = open(1, 3);
        // The capture ends before the first assertion, because a failing ASSERT returns at once
        // and would leave stderr captured for later tests.
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), c.kind);
        // The printed rc is libusb's own code, not the library's, and the line ends in CR LF on
        // this path.
        EXPECT_EQ(err, fmt::format("ERROR: Can't connect to device at bus=1 port=3: {} (rc={})\r\n",
                                   libusb_strerror(c.libusb_code), c.libusb_code));
    }
}

TRELK_EMULATED_BACKENDS(ScanOpen);
// Value 1 selects libusb. The separate suite name is what allows this parameter list to differ
// from that of ScanOpen.
INSTANTIATE_TEST_SUITE_P(Backends, LibusbOpen, ::testing::Values(1), backend_name);

}  // namespace
}  // namespace trelk_emulated
