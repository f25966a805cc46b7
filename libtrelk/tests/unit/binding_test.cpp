// Error table, device modes, backend choice and the binding's device operations.
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "trelk/trelk.hpp"

namespace {

using trelk::DeviceMode;
using trelk::TrelkError;
using K = TrelkError::Kind;

TEST(TrelkErrorTable, EveryCodeHasItsVariantAndMessage) {
    // The last four rows are codes without a variant of their own. They fall back to Unknown but
    // keep the number, so -24 can still be told from -5 in code(), in the texts and in
    // comparisons.
    const struct {
        int code;
        K kind;
        const char* debug;
        const char* message;
    } rows[] = {
        {-1, K::InvalidParam, "InvalidParam", "Invalid parameter"},
        {-2, K::NullPtr, "NullPtr", "Null pointer error"},
        {-3, K::Memory, "Memory", "Memory allocation error"},
        {-4, K::NotSupported, "NotSupported", "Operation not supported"},
        {-10, K::UsbInit, "UsbInit", "USB initialization failed"},
        {-11, K::UsbDeviceNotFound, "UsbDeviceNotFound", "Device not found"},
        {-12, K::UsbOpen, "UsbOpen", "Failed to open device"},
        {-13, K::UsbTransfer, "UsbTransfer", "USB transfer failed"},
        {-14, K::UsbTimeout, "UsbTimeout", "USB transfer timeout"},
        {-15, K::UsbWrongDriver, "UsbWrongDriver",
         "Wrong USB driver installed, please use Zadig to install WinUSB driver"},
        {-20, K::Protocol, "Protocol", "Protocol error"},
        {-21, K::InvalidResponse, "InvalidResponse", "Invalid response from device"},
        {-22, K::UnexpectedStatus, "UnexpectedStatus", "Unexpected status code"},
        {-30, K::InvalidState, "InvalidState", "Invalid device state"},
        {-31, K::InvalidDeviceMode, "InvalidDeviceMode", "Invalid device mode"},
        {-32, K::OperationFailed, "OperationFailed", "Operation failed"},
        {-33, K::DeviceBusy, "DeviceBusy", "Device is busy"},
        {-34, K::DeviceNotReady, "DeviceNotReady", "Device not ready"},
        {-40, K::FlashAccess, "FlashAccess", "Flash access error"},
        {-41, K::FlashSizeProbe, "FlashSizeProbe", "Flash size probing failed"},
        {-42, K::FlashSetOnOff, "FlashSetOnOff", "Failed to set flash on/off"},
        {-50, K::Verification, "Verification", "Verification failed"},
        {-51, K::CrcMismatch, "CrcMismatch", "CRC mismatch error"},
        {-60, K::FileOpen, "FileOpen", "Failed to open file"},
        {-61, K::FileRead, "FileRead", "Failed to read file"},
        {-62, K::FileWrite, "FileWrite", "Failed to write file"},
        {-63, K::FileSize, "FileSize", "File size error"},
        {-5, K::Unknown, "Unknown(-5)", "Unknown error: -5"},
        {-24, K::Unknown, "Unknown(-24)", "Unknown error: -24"},
        {-99, K::Unknown, "Unknown(-99)", "Unknown error: -99"},
        {7, K::Unknown, "Unknown(7)", "Unknown error: 7"},
    };
    for (const auto& r : rows) {
        const TrelkError e = trelk::error_from_code(r.code);
        EXPECT_EQ(e.kind(), r.kind) << r.code;
        EXPECT_EQ(e.code(), r.code);
        EXPECT_EQ(e.debug(), r.debug);
        EXPECT_EQ(e.message(), r.message);
        EXPECT_EQ(trelk::error_message(e), r.message);
        // The two ways of printing differ on purpose: fmt gives the message for users, the stream
        // operator the short debug name.
        EXPECT_EQ(fmt::format("{}", e), r.message);
        std::ostringstream os;
        os << e;
        EXPECT_EQ(os.str(), r.debug);
    }
    EXPECT_EQ(trelk::error_from_code(-24), TrelkError::unknown(-24));
    // Both are of kind Unknown, so equality has to look at the code as well as the kind.
    EXPECT_FALSE(trelk::error_from_code(-24) == TrelkError::unknown(-5));
}

TEST(TrelkErrorTableDeathTest, SuccessIsNotAnError) {
    // Code 0 ends the process instead of giving an error value, so callers must check for success
    // before converting. The death test runs the call in a child process and matches its stderr
    // against the text.
    EXPECT_DEATH(
        (void)trelk::error_from_code(0),
        "internal error: entered unreachable code: Success code should not be converted to error");
}

TEST(DeviceModes, NamesFromRawValues) {
    // The known values are 0 to 4. Others become Unknown and keep the raw number, up to 65535, the
    // largest a 16-bit field can hold.
    const struct {
        std::uint16_t raw;
        DeviceMode::Kind kind;
        const char* name;
    } rows[] = {{0, DeviceMode::Kind::Null, "Null"},
                {1, DeviceMode::Kind::Fel, "Fel"},
                {2, DeviceMode::Kind::Srv, "Srv"},
                {3, DeviceMode::Kind::UpdateCool, "UpdateCool"},
                {4, DeviceMode::Kind::UpdateHot, "UpdateHot"},
                {7, DeviceMode::Kind::Unknown, "Unknown(7)"},
                {65535, DeviceMode::Kind::Unknown, "Unknown(65535)"}};
    for (const auto& r : rows) {
        const DeviceMode m = DeviceMode::from_raw(r.raw);
        EXPECT_EQ(m.kind(), r.kind);
        EXPECT_EQ(m.raw(), r.raw);
        EXPECT_EQ(m.name(), r.name);
        EXPECT_EQ(fmt::format("{}", m), r.name);
    }
    EXPECT_EQ(DeviceMode::from_raw(2), DeviceMode(DeviceMode::Kind::Srv));
    // Two unknown modes are equal only if their raw values are.
    EXPECT_FALSE(DeviceMode::from_raw(7) == DeviceMode::from_raw(8));
}

// Adds nothing to the base fixture and only gives these tests a suite name. dev() is the fake
// transport's state, which tests set up before a call and inspect after it.
class Binding : public fake::DevifFixture {};

TEST_F(Binding, ModeBeforeAndAfterVerify) {
    // The single interface has index 0, so it is opened as port 1 below.
    dev().interfaces = {fake::Interface{"\\\\?\\usb#vid_1f3a&pid_efe8#1"}};
    trelk::TrelkDevice d = trelk::device_new();
    EXPECT_EQ(trelk::device_mode(d), DeviceMode(DeviceMode::Kind::Null));
    EXPECT_EQ(trelk::device_mode_name(d), "DEVICE_MODE_NULL");
    ASSERT_TRUE(trelk::device_open(d, 0, 1));
    ASSERT_TRUE(trelk::device_claim(d));
    // The mode is taken from offset 16 of the verify reply. Until device_init has read a reply,
    // the mode stays Null, even on an open and claimed device.
    dev().verify_reply[16] = 2;
    ASSERT_TRUE(trelk::device_init(d));
    EXPECT_EQ(trelk::device_mode(d), DeviceMode(DeviceMode::Kind::Srv));
    EXPECT_EQ(trelk::device_mode_name(d), "DEVICE_MODE_SRV");
    dev().verify_reply[16] = 7;
    // Running init again on the same handle reads a new reply and replaces the stored mode.
    ASSERT_TRUE(trelk::device_init(d));
    EXPECT_EQ(trelk::device_mode(d).name(), "Unknown(7)");
    EXPECT_EQ(trelk::device_mode_name(d), "UNKNOWN_DEVICE_MODE");
    trelk::device_close(d);
    // Close clears the handle, which is how a later close can tell that nothing is left to
    // release.
    EXPECT_EQ(d.ctx.handle, nullptr);
    EXPECT_EQ(dev().handle_closes, 1);
    trelk::device_close(d);  // harmless after close
}

TEST_F(Binding, OpeningSequenceFailuresAreVariants) {
    trelk::TrelkDevice d = trelk::device_new();
    // No interface is set up in the fake, so the open finds nothing and leaves the context without
    // a handle. The claim then reports NullPtr.
    EXPECT_EQ(trelk::device_open(d, 0, 1).error(), K::UsbDeviceNotFound);
    EXPECT_EQ(trelk::device_claim(d).error(), K::NullPtr);
    trelk::device_close(d);

    // FEL requests outside FEL mode reach callers as Unknown(-24).
    d.ctx = fake::claimed_context(TRELK_MODE_SRV);
    std::vector<std::uint8_t> buf(8);
    EXPECT_EQ(trelk::fel_read(d, 0, buf).error(), TrelkError::unknown(-24));
    EXPECT_EQ(trelk::fel_write(d, 0, buf).error().message(), "Unknown error: -24");
    EXPECT_EQ(trelk::fel_exec(d, 0).error(), TrelkError::unknown(-24));
    // All three requests were refused before reaching the transport.
    EXPECT_TRUE(dev().calls.empty());

    // The same calls succeed once the mode is FEL, which shows that the mode alone caused the
    // refusals.
    d.ctx = fake::claimed_context(TRELK_MODE_FEL);
    EXPECT_TRUE(trelk::fel_write(d, 0x2000, buf));
    EXPECT_TRUE(trelk::fel_read(d, 0x2000, buf));
    EXPECT_TRUE(trelk::fel_exec(d, 0x2000));
    // Only 4 bytes remain from 0xFFFFFFFC to the end of the 32-bit address space and the buffer
    // holds 8, so the range would wrap and is refused.
    EXPECT_EQ(trelk::fel_read(d, 0xFFFFFFFCu, buf).error(), K::InvalidParam);
}

TEST_F(Binding, MovingADeviceLeavesTheSourceEmpty) {
    trelk::TrelkDevice a;
    a.ctx = fake::claimed_context(TRELK_MODE_FEL);
    trelk::TrelkDevice b = std::move(a);
    // The handle must have one owner. If the source kept it, closing both objects would release it
    // twice.
    EXPECT_EQ(a.ctx.handle, nullptr);  // NOLINT(bugprone-use-after-move): that is the point
    EXPECT_NE(b.ctx.handle, nullptr);
}

TEST_F(Binding, ScanDevicesCopiesEntriesOrReportsNotFound) {
    auto none = trelk::scan_devices();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), K::UsbDeviceNotFound);

    // The entry that doesn't match still uses index 0, so the device is listed with port 2.
    dev().interfaces = {fake::Interface{"other"},
                        fake::Interface{"\\\\?\\usb#vid_1f3a&pid_efe8#1"}};
    auto list = trelk::scan_devices();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0], (trelk::ScannedDevice{0, 2, 0x1F3A, 0xEFE8}));
}

// The backend value picks the table: only 1 means libusb.
class BackendChoice : public fake::DevifFixture {
  protected:
    // The base fixture is set up first and the USB seam is replaced last. The earlier seam is
    // saved so that TearDown can put it back.
    void SetUp() override {
        fake::DevifFixture::SetUp();
        fake::libusb() = fake::Libusb{};
        previous_usb_ = trelk_usb_seam_install(fake::usb_seam());
    }
    // Undoes SetUp in reverse. The backend choice is global to the process, so without the reset
    // the last value set would carry over into later tests.
    void TearDown() override {
        trelk_usb_seam_install(previous_usb_);
        trelk_set_backend(TRELK_BACKEND_AUTO);
        fake::DevifFixture::TearDown();
    }
    const TrelkUsbSeam* previous_usb_ = nullptr;

    // Which transport a scan went to, told apart by the fakes' counters.
    std::string scanned_by() {
        const int enum_before = dev().enum_opens;
        const int init_before = fake::libusb().inits;
        // The array belongs to the caller and is released with free. It starts as null so that
        // freeing is harmless when the scan hands nothing back.
        ScannedDevice* arr = nullptr;
        size_t n = 0;
        (void)trelk_scan(&arr, &n);
        std::free(arr);
        const bool win = dev().enum_opens > enum_before, usb = fake::libusb().inits > init_before;
        // Equal flags mean that both transports were used or neither was. That gets its own text,
        // so it can't pass for a valid choice.
        return win == usb ? "both or neither" : (win ? "winusb" : "libusb");
    }
};

TEST_F(BackendChoice, ValuesSelectTransports) {
    EXPECT_EQ(scanned_by(), "winusb");  // 0 at start
    ASSERT_TRUE(trelk::set_usb_backend(1));
    EXPECT_EQ(scanned_by(), "libusb");
    // Tried while libusb is chosen, because winusb is also what value 0 gives: a refused value
    // that reset the choice would go unnoticed from there.
    auto refused = trelk::set_usb_backend(3);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), K::InvalidParam);
    EXPECT_EQ(scanned_by(), "libusb");  // stays as chosen before
    ASSERT_TRUE(trelk::set_usb_backend(2));
    EXPECT_EQ(scanned_by(), "winusb");
    ASSERT_TRUE(trelk::set_usb_backend(0));
    EXPECT_EQ(scanned_by(), "winusb");
    // Goes to the C function directly with the largest 32-bit value, to show that the range check
    // holds there and not only in the wrapper.
    EXPECT_EQ(trelk_set_backend(0xFFFFFFFFu), TRELK_E_INVALID_PARAM);
    EXPECT_EQ(scanned_by(), "winusb");
}

// Slots that share a signature could be swapped, or filled from the other transport, without a
// compile error. Comparing each pointer with its function catches that, and a new slot needs a
// line for both tables.
TEST(BackendTables, SlotsInOrder) {
    EXPECT_EQ(trelk_libusb_backend.send, &trelk_libusb_send);
    EXPECT_EQ(trelk_libusb_backend.recv, &trelk_libusb_recv);
    EXPECT_EQ(trelk_libusb_backend.open_first, &trelk_libusb_open_first);
    EXPECT_EQ(trelk_libusb_backend.open, &trelk_libusb_open);
    EXPECT_EQ(trelk_libusb_backend.scan, &trelk_libusb_scan);
    EXPECT_EQ(trelk_libusb_backend.scan_detailed, &trelk_libusb_scan_detailed);
    EXPECT_EQ(trelk_libusb_backend.claim, &trelk_libusb_claim);
    EXPECT_EQ(trelk_libusb_backend.close, &trelk_libusb_close);
    EXPECT_EQ(trelk_winusb_backend.send, &trelk_winusb_send);
    EXPECT_EQ(trelk_winusb_backend.recv, &trelk_winusb_recv);
    EXPECT_EQ(trelk_winusb_backend.open_first, &trelk_winusb_open_first);
    EXPECT_EQ(trelk_winusb_backend.open, &trelk_winusb_open);
    EXPECT_EQ(trelk_winusb_backend.scan, &trelk_winusb_scan);
    EXPECT_EQ(trelk_winusb_backend.scan_detailed, &trelk_winusb_scan_detailed);
    EXPECT_EQ(trelk_winusb_backend.claim, &trelk_winusb_claim);
    EXPECT_EQ(trelk_winusb_backend.close, &trelk_winusb_close);
}

}  // namespace
