// The flash engine's error texts.
#include <gtest/gtest.h>

#include "flash/flash_error.hpp"

namespace kaldur {
namespace {

using K = FlashError::Kind;

// Table-driven: a row pairs an error, built through its factory or through `of` for a kind built
// without a payload, with the exact text expected of it. Code that changes a message has to change
// its row too, since the comparison is on the whole string.
TEST(FlashErrorText, EveryVariant) {
    struct Case {
        FlashError error;
        std::string text;
    };
    // Row order matters: the loop below takes a row's index as the numeric value of its kind, so
    // rows follow the enumerators of `Kind`. A kind inserted in the middle needs its row at the
    // same position, or every later row fails.
    const Case cases[] = {
        {FlashError::firmware_not_found("C:/fw.img"), "Firmware file not found: C:/fw.img"},
        {FlashError::invalid_firmware("Invalid MBR magic"),
         "Invalid firmware format: Invalid MBR magic"},
        {FlashError::of(K::EncryptedFirmware), "Encrypted firmware not supported"},
        {FlashError::of(K::DeviceNotFound), "Device not found"},
        {FlashError::open_failed("Device not found"), "Failed to open device: Device not found"},
        {FlashError::of(K::DramInitFailed), "DRAM initialization failed"},
        {FlashError::of(K::UbootDownloadFailed), "U-Boot download failed"},
        {FlashError::uboot_startup_timeout(45),
         "U-Boot startup timed out after 45s: the FES USB device was not initialized"},
        {FlashError::of(K::MbrDownloadFailed), "MBR download failed"},
        {FlashError::partition_download_failed("Short sparse write: expected 4096 bytes, wrote 0"),
         "Partition download failed: Short sparse write: expected 4096 bytes, wrote 0"},
        {FlashError::of(K::ReconnectFailed), "Device reconnect failed"},
        {FlashError::storage_type_mismatch("SPI NOR", "eMMC"),
         "Storage type mismatch: device=SPI NOR, firmware=eMMC"},
        {FlashError::of(K::FesNotFound), "FES not found in firmware"},
        {FlashError::of(K::UbootNotFound), "U-Boot not found in firmware"},
        {FlashError::of(K::SysConfigNotFound), "SysConfig not found in firmware"},
        {FlashError::of(K::MbrNotFound), "MBR not found in firmware"},
        {FlashError::of(K::Boot0NotFound), "Boot0 not found in firmware"},
        {FlashError::of(K::Boot1NotFound), "Boot1 not found in firmware"},
        {FlashError::usb_transfer("USB timeout"), "USB transfer error: USB timeout"},
        {FlashError::of(K::Cancelled), "Operation cancelled"},
        {FlashError::timeout("DRAM initialization not completed after 60 attempts"),
         "Timeout: DRAM initialization not completed after 60 attempts"},
        {FlashError::io(IoError::from_errno(EACCES)), "IO error: Permission denied (os error 13)"},
        {FlashError::packer(PackerError::EncryptedNotSupported{}),
         "Packer error: Encrypted firmware not supported"},
        {FlashError::library(trelk::TrelkError::unknown(-99)),
         "Libtrelk error: " + trelk::TrelkError::unknown(-99).message()},
        {FlashError::unknown("boom"), "Unknown error: boom"},
        {FlashError::partition_not_found("bootA, bootB"),
         "Partition not found in firmware: bootA, bootB"},
        {FlashError::verification_failed("boot, rootfs"),
         "Partition verification failed: boot, rootfs"},
        {FlashError::unclear_device("2 devices at bus 1, port 4; unplug all but one"),
         "Cannot tell which device to flash: 2 devices at bus 1, port 4; unplug all but one"},
    };
    // The count is a literal, so adding or dropping a row means editing it as well. As an ASSERT
    // it ends the test before the loop when the table has the wrong size.
    ASSERT_EQ(std::size(cases), 28u);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // For example, the Cancelled row is at index 19, so `K::Cancelled` must have the value 19.
        // The streamed text names the row when this fails.
        EXPECT_EQ(static_cast<std::size_t>(cases[i].error.kind()), i) << cases[i].text;
        EXPECT_EQ(cases[i].error.message(), cases[i].text);
        // Formatting through fmt must give the same string as `message()`.
        EXPECT_EQ(fmt::format("{}", cases[i].error), cases[i].text);
    }
    // The library row takes its expected text from this same `message()` call, so the wording is
    // pinned here: together they give "Libtrelk error: Unknown error: -99".
    EXPECT_EQ(trelk::TrelkError::unknown(-99).message(), "Unknown error: -99");
}

TEST(FlashErrorText, PayloadsStayReachable) {
    const FlashError packer = FlashError::packer(PackerError::InvalidRange{1, 2, 3});
    // The payload accessors return pointers, so an ASSERT guards the dereference that follows.
    ASSERT_NE(packer.packer_error(), nullptr);
    EXPECT_TRUE(packer.packer_error()->is<PackerError::InvalidRange>());
    // An accessor for a payload the error does not hold gives null: this one holds a PackerError,
    // not a string.
    EXPECT_EQ(packer.text(), nullptr);
    const FlashError timeout = FlashError::uboot_startup_timeout(45);
    ASSERT_NE(timeout.seconds(), nullptr);
    EXPECT_EQ(*timeout.seconds(), 45u);
    const FlashError lib = FlashError::library(trelk::TrelkError::Kind::UsbTimeout);
    ASSERT_NE(lib.library_error(), nullptr);
    EXPECT_EQ(lib.library_error()->kind(), trelk::TrelkError::Kind::UsbTimeout);
    EXPECT_EQ(FlashError::usb_transfer("a"), FlashError::usb_transfer("a"));
    // Equality takes in the kind as well as the payload: both errors carry "a" and still differ.
    EXPECT_NE(FlashError::usb_transfer("a"), FlashError::timeout("a"));
    // `kind_name` gives the enumerator's spelling, not the user-facing text.
    EXPECT_EQ(kind_name(K::StorageTypeMismatch), "StorageTypeMismatch");
}

// The device library's message for a missing device makes OpenFailed differ from
// DeviceNotFound only by its prefix.
TEST(FlashErrorText, OpenFailedCarriesTheLibraryMessage) {
    // Taking the text from the library keeps this test about the prefix alone, whatever the
    // library's wording.
    const std::string lib = trelk::TrelkError(trelk::TrelkError::Kind::UsbDeviceNotFound).message();
    EXPECT_EQ(FlashError::open_failed(lib).message(), "Failed to open device: " + lib);
}

}  // namespace
}  // namespace kaldur
