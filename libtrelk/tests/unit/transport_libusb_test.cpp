// libusb transport against a scripted libusb table.
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <trelk/trelk.hpp>

#include "fakes.hpp"

namespace {

using fake::BulkAnswer;

// Most tests here set a script or a failure code on the fake through usb(), make one library call,
// then read back the recorded calls and the counters of lists, contexts and handles.
class LibusbTransport : public fake::LibusbFixture {
  protected:
    // Lets the transfer tests run without an open or a claim. Nothing lives at this address, so it
    // must not be dereferenced; it only has to be non-null to get past the argument check.
    void* handle() { return reinterpret_cast<void*>(0x1000); }
};

// 300000 bytes split as 131072 + 131072 + 37856. With no script set, the fake moves each piece
// whole, so three calls are enough.
TEST_F(LibusbTransport, SendGoesOutIn128KiBPieces) {
    std::vector<std::uint8_t> data(300000);
    // Keeping the low byte of i * 7 runs through all 256 values before repeating, so a piece taken
    // from a slightly wrong offset differs from the source when the pieces are joined.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_EQ(trelk_usb_send(handle(), 0x01, data.data(), static_cast<std::int64_t>(data.size())),
              0);
    const auto& calls = usb().bulk_calls;
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].length, 131072);
    EXPECT_EQ(calls[1].length, 131072);
    EXPECT_EQ(calls[2].length, 37856);
    std::vector<std::uint8_t> joined;
    for (const auto& c : calls) {
        EXPECT_EQ(c.endpoint, 0x01);
        joined.insert(joined.end(), c.out.begin(), c.out.end());
    }
    EXPECT_EQ(joined, data);
}

TEST_F(LibusbTransport, SendAdvancesByWhatActuallyMoved) {
    std::vector<std::uint8_t> data(100, 0xAB);
    // The transfer succeeds but moves 60 of 100 bytes, so the next request must be for the
    // remaining 40. Counting the requested length instead would end after one call and lose those
    // 40 bytes.
    usb().bulk_script = {BulkAnswer{0, 60, {}}, BulkAnswer{0, 40, {}}};
    ASSERT_EQ(trelk_usb_send(handle(), 0x01, data.data(), 100), 0);
    ASSERT_EQ(usb().bulk_calls.size(), 2u);
    EXPECT_EQ(usb().bulk_calls[1].length, 40);
}

// Receiving loops until the buffer is full: the first request asks for 13 bytes and gets 8, the
// second asks for 13 - 8 = 5. The Windows transport differs here and takes a short reply as the
// whole answer.
TEST_F(LibusbTransport, ReceiveContinuesAfterShortPacket) {
    // A count of -1 leaves the moved length to the size of the data given, here 8 and then 5.
    usb().bulk_script = {BulkAnswer{0, -1, {1, 2, 3, 4, 5, 6, 7, 8}},
                         BulkAnswer{0, -1, {9, 10, 11, 12, 13}}};
    std::uint8_t buf[13] = {};
    ASSERT_EQ(trelk_usb_recv(handle(), 0x82, buf, 13), 0);
    ASSERT_EQ(usb().bulk_calls.size(), 2u);
    EXPECT_EQ(usb().bulk_calls[0].length, 13);
    EXPECT_EQ(usb().bulk_calls[1].length, 5);
    // The values run on across the two answers, so this also proves that the second one was
    // written at offset 8 and not over the first.
    for (int i = 0; i < 13; ++i) EXPECT_EQ(buf[i], i + 1);
}

// A transfer that claims success but moved nothing must not spin forever.
TEST_F(LibusbTransport, ZeroByteSuccessIsATransferFailure) {
    std::uint8_t buf[16] = {};
    usb().bulk_script = {BulkAnswer{0, 0, {}}};
    EXPECT_EQ(trelk_usb_send(handle(), 0x01, buf, 16), TRELK_E_USB_TRANSFER);
    EXPECT_EQ(usb().bulk_calls.size(), 1u);
    // The recorded calls are not cleared between the directions, so the total of 2 below means one
    // attempt for the send and one for the receive, with no retry.
    usb().bulk_script = {BulkAnswer{0, 0, {}}};
    EXPECT_EQ(trelk_usb_recv(handle(), 0x82, buf, 16), TRELK_E_USB_TRANSFER);
    EXPECT_EQ(usb().bulk_calls.size(), 2u);
}

// Every transfer waits the calling thread's time-out: the transports' minute,
// unless a request shortens it around itself; other threads keep theirs.
TEST_F(LibusbTransport, TransfersWaitTheCallingThreadsTimeOut) {
    std::uint8_t buf[16] = {};
    unsigned elsewhere = 0;
    ASSERT_EQ(trelk_usb_send(handle(), 0x01, buf, 16), 0);
    {
        // The shorter time-out holds only while this object lives. The closing brace ends it, and
        // the send after the block must wait the full minute again.
        const trelk::TransferTimeout shorter(std::chrono::milliseconds(2500));
        ASSERT_EQ(trelk_usb_recv(handle(), 0x82, buf, 16), 0);
        // The thread starts while the shorter time-out is in force here, yet must read 60000.
        // Joining at once makes it safe to read its result later and keeps the query inside the
        // scope.
        std::thread([&] { elsewhere = trelk_transfer_timeout(); }).join();
    }
    ASSERT_EQ(trelk_usb_send(handle(), 0x01, buf, 16), 0);
    const auto& calls = usb().bulk_calls;
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].timeout, 60000u);
    EXPECT_EQ(calls[1].timeout, 2500u);
    EXPECT_EQ(calls[2].timeout, 60000u);
    EXPECT_EQ(elsewhere, 60000u);
    // The default is in force both before and after this call, so the returned value and the query
    // that follows are both 60000 ms.
    EXPECT_EQ(trelk_set_transfer_timeout(0), 60000u);  // 0 is the default again
    EXPECT_EQ(trelk_transfer_timeout(), 60000u);
}

// Only a libusb time-out keeps a code of its own; a stalled pipe, a vanished device and an I/O
// error all become the general transfer failure. Sending and receiving must map alike, so each
// case runs through both.
TEST_F(LibusbTransport, TransferErrorsMapToTimeoutOrTransfer) {
    std::uint8_t buf[16] = {};
    const struct {
        int libusb_rc;
        int expected;
    } cases[] = {{LIBUSB_ERROR_TIMEOUT, TRELK_E_USB_TIMEOUT},
                 {LIBUSB_ERROR_PIPE, TRELK_E_USB_TRANSFER},
                 {LIBUSB_ERROR_NO_DEVICE, TRELK_E_USB_TRANSFER},
                 {LIBUSB_ERROR_IO, TRELK_E_USB_TRANSFER}};
    for (const auto& c : cases) {
        usb().bulk_script = {BulkAnswer{c.libusb_rc, 0, {}}};
        EXPECT_EQ(trelk_usb_send(handle(), 0x01, buf, 16), c.expected) << c.libusb_rc;
        usb().bulk_script = {BulkAnswer{c.libusb_rc, 0, {}}};
        EXPECT_EQ(trelk_usb_recv(handle(), 0x82, buf, 16), c.expected) << c.libusb_rc;
    }
}

// A null handle, a null buffer and a length of zero or below share one code. The empty call list
// at the end shows that the check comes before any libusb transfer.
TEST_F(LibusbTransport, SendAndReceiveCheckArguments) {
    std::uint8_t buf[4] = {};
    EXPECT_EQ(trelk_usb_send(nullptr, 1, buf, 4), TRELK_E_NULL_PTR);
    EXPECT_EQ(trelk_usb_send(handle(), 1, nullptr, 4), TRELK_E_NULL_PTR);
    EXPECT_EQ(trelk_usb_send(handle(), 1, buf, 0), TRELK_E_NULL_PTR);
    EXPECT_EQ(trelk_usb_recv(handle(), 0x82, buf, -1), TRELK_E_NULL_PTR);
    EXPECT_TRUE(usb().bulk_calls.empty());
}

TEST_F(LibusbTransport, OpenMatchesBusAndPortAsBytes) {
    // A UsbDev built without ids has the wanted ones. Index 0 has foreign ids but sits at bus 1,
    // port 3, the same place as index 2, so matching by place alone would open the wrong device.
    usb().devices = {fake::UsbDev{0x1234, 0x5678, 1, 3, 9}, fake::UsbDev{.bus = 1, .port = 2},
                     fake::UsbDev{.bus = 1, .port = 3}};
    const struct {
        std::uint8_t bus, port;
        int expected;
    } cases[] = {
        {1, 3, 0}, {1, 4, TRELK_E_USB_DEVICE_NOT_FOUND}, {2, 3, TRELK_E_USB_DEVICE_NOT_FOUND}};
    for (const auto& c : cases) {
        TrelkContext ctx{};
        // Cleared for each case, so that an index left by an earlier open cannot satisfy the
        // check.
        usb().opened_index = -1;
        EXPECT_EQ(trelk_open(&ctx, c.bus, c.port), c.expected);
        if (c.expected == 0) {
            EXPECT_EQ(usb().opened_index, 2);  // not the foreign device on the same bus and port
            EXPECT_NE(ctx.handle, nullptr);
        }
        // Close is called after failed opens too and must still return 0. The balanced init and
        // exit counts below depend on it, because a failed open can leave a libusb context behind.
        EXPECT_EQ(trelk_close(&ctx), 0);
        EXPECT_EQ(ctx.handle, nullptr);
        EXPECT_EQ(ctx.usb_ctx, nullptr);
    }
    EXPECT_EQ(usb().lists, usb().list_frees);
    EXPECT_EQ(usb().inits, usb().exits);
}

// Unsupported and not-found open errors both mean a wrong driver, denied access is an open error,
// and a busy device comes back as an init error. Each failure also writes one line to stderr,
// compared here in full with its \r\n ending.
TEST_F(LibusbTransport, OpenFailuresMapAndReport) {
    const struct {
        int libusb_rc;
        int expected;
        const char* text;
    } cases[] = {
        {LIBUSB_ERROR_NOT_SUPPORTED, TRELK_E_USB_WRONG_DRIVER,
         "ERROR: Can't connect to device at bus=1 port=3: Operation not supported or unimplemented "
         "on this "
         "platform (rc=-12)\r\n"},
        {LIBUSB_ERROR_NOT_FOUND, TRELK_E_USB_WRONG_DRIVER,
         "ERROR: Can't connect to device at bus=1 port=3: Entity not found (rc=-5)\r\n"},
        {LIBUSB_ERROR_ACCESS, TRELK_E_USB_OPEN,
         "ERROR: Can't connect to device at bus=1 port=3: Access denied (insufficient permissions) "
         "(rc=-3)\r\n"},
        {LIBUSB_ERROR_BUSY, TRELK_E_USB_INIT,
         "ERROR: Can't connect to device at bus=1 port=3: Resource busy (rc=-6)\r\n"},
    };
    for (const auto& c : cases) {
        usb().devices = {fake::UsbDev{.bus = 1, .port = 3, .open_rc = c.libusb_rc}};
        TrelkContext ctx{};
        testing::internal::CaptureStderr();
        EXPECT_EQ(trelk_open(&ctx, 1, 3), c.expected);
        // Reading the captured text also ends the capture, which must happen in each pass before
        // the next one starts capturing.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.text);
        EXPECT_EQ(ctx.handle, nullptr);
        EXPECT_NE(ctx.usb_ctx, nullptr);  // kept until close
        trelk_close(&ctx);
    }
    EXPECT_EQ(usb().lists, usb().list_frees);
    EXPECT_EQ(usb().inits, usb().exits);
}

// The same context goes through both failures with no close between them, so a failed init must
// leave it fit for another open. A device list that cannot be read is reported as no device, not
// as an init error.
TEST_F(LibusbTransport, OpenFailsLikeScanWhenLibusbDoes) {
    TrelkContext ctx{};
    usb().init_rc = LIBUSB_ERROR_OTHER;
    EXPECT_EQ(trelk_open(&ctx, 1, 1), TRELK_E_USB_INIT);
    usb().init_rc = 0;
    usb().list_fails = true;
    EXPECT_EQ(trelk_open(&ctx, 1, 1), TRELK_E_USB_DEVICE_NOT_FOUND);
    EXPECT_EQ(trelk_open(nullptr, 1, 1), TRELK_E_NULL_PTR);
    trelk_close(&ctx);
    EXPECT_EQ(usb().inits - 1, usb().exits);  // the failed init made nothing to release
}

TEST_F(LibusbTransport, OpenFirstTakesTheFirstWantedDevice) {
    usb().devices = {fake::UsbDev{0x1111, 0x2222, 1, 1, 1}, fake::UsbDev{.bus = 3, .port = 5}};
    TrelkContext ctx{};
    EXPECT_EQ(trelk_libusb_open_first(&ctx), 0);
    EXPECT_EQ(usb().opened_index, 1);
    trelk_close(&ctx);

    // The second device has the wanted ids by default, yet the result is not found: an unreadable
    // descriptor ends this search. A scan behaves differently, skipping such a device and listing
    // those after it.
    usb().devices = {fake::UsbDev{.descriptor_ok = false}, fake::UsbDev{}};
    EXPECT_EQ(trelk_libusb_open_first(&ctx), TRELK_E_USB_DEVICE_NOT_FOUND);
    trelk_close(&ctx);

    usb().devices = {fake::UsbDev{.open_rc = LIBUSB_ERROR_ACCESS}};
    testing::internal::CaptureStderr();
    EXPECT_EQ(trelk_libusb_open_first(&ctx), TRELK_E_USB_OPEN);
    // The caller named no bus or port, so unlike the message from trelk_open this one gives no
    // place.
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(),
        "ERROR: Can't connect to device: Access denied (insufficient permissions) (rc=-3)\r\n");
    trelk_close(&ctx);
    EXPECT_EQ(usb().lists, usb().list_frees);
}

// Four devices give two entries: the foreign one and the one with an unreadable descriptor are
// left out. Order is that of the enumeration and is not sorted, so bus 2 comes before bus 1.
TEST_F(LibusbTransport, ScanListsOnlyWantedDevicesInOrder) {
    usb().devices = {fake::UsbDev{.bus = 2, .port = 7}, fake::UsbDev{0x0bda, 0x8153, 1, 1, 1},
                     fake::UsbDev{.descriptor_ok = false}, fake::UsbDev{.bus = 1, .port = 3}};
    ScannedDevice* arr = nullptr;
    size_t n = 0;
    ASSERT_EQ(trelk_scan(&arr, &n), 0);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(arr[0].bus, 2);
    EXPECT_EQ(arr[0].port, 7);
    EXPECT_EQ(arr[1].bus, 1);
    EXPECT_EQ(arr[1].port, 3);
    EXPECT_EQ(arr[1].vendor_id, 0x1F3A);
    EXPECT_EQ(arr[1].product_id, 0xEFE8);
    // The caller owns the array and releases it with free. The scan has already given back its own
    // device list and libusb context, as the counters show.
    std::free(arr);
    EXPECT_EQ(usb().lists, usb().list_frees);
    EXPECT_EQ(usb().inits, usb().exits);
}

TEST_F(LibusbTransport, ScanWithoutWantedDeviceFails) {
    usb().devices = {fake::UsbDev{0x0bda, 0x8153, 1, 1, 1}};
    // Starting from a bogus pointer and count proves that a failing scan overwrites both, so a
    // caller cannot go on to free or walk stale values.
    ScannedDevice* arr = reinterpret_cast<ScannedDevice*>(0x1);
    size_t n = 99;
    EXPECT_EQ(trelk_scan(&arr, &n), TRELK_E_USB_DEVICE_NOT_FOUND);
    EXPECT_EQ(arr, nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(trelk_scan(nullptr, &n), TRELK_E_NULL_PTR);

    usb().init_rc = LIBUSB_ERROR_OTHER;
    EXPECT_EQ(trelk_scan(&arr, &n), TRELK_E_USB_INIT);
    usb().init_rc = 0;
    usb().list_fails = true;
    EXPECT_EQ(trelk_scan(&arr, &n), TRELK_E_USB_DEVICE_NOT_FOUND);
    // The counters include attempts that failed. Two lists were asked for and one was obtained, so
    // there is one free; of three inits two worked, and both contexts were released, even the one
    // whose list failed.
    EXPECT_EQ(usb().lists - 1, usb().list_frees);
    EXPECT_EQ(usb().inits - 1, usb().exits);
}

// Unlike trelk_scan, an empty result is a success here, with a null array and a count of 0.
TEST_F(LibusbTransport, DetailedScan) {
    TrelkScanDetail* arr = nullptr;
    size_t n = 5;
    EXPECT_EQ(trelk_libusb_scan_detailed(&arr, &n), 0);  // nothing there is not an error here
    EXPECT_EQ(arr, nullptr);
    EXPECT_EQ(n, 0u);

    usb().devices = {fake::UsbDev{.bus = 3, .port = 4, .address = 17}};
    ASSERT_EQ(trelk_libusb_scan_detailed(&arr, &n), 0);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(arr[0].vendor_id, 0x1F3A);
    EXPECT_EQ(arr[0].bus, 3u);
    EXPECT_EQ(arr[0].address, 17u);
    EXPECT_EQ(arr[0].port, 4);
    // The path is built from bus and port, 3 and 4 here; the address 17 has no part in it. It is a
    // separate allocation, so it must be freed before the array that holds it.
    EXPECT_STREQ(arr[0].path, "libusb:3:4");
    EXPECT_EQ(std::memcmp(arr[0].reserved, "\0\0\0", 3), 0);
    std::free(arr[0].path);
    std::free(arr);
}

TEST_F(LibusbTransport, ClaimDetachesAndFindsBulkEndpoints) {
    usb().devices = {fake::UsbDev{}};
    // With a kernel driver active, claiming must detach it first, once.
    usb().kernel_driver_active = 1;
    // Two alternate settings: the later bulk endpoint of each direction wins; interrupt is ignored.
    usb().altsettings = {{{0x01, 2}, {0x81, 2}, {0x83, 3}}, {{0x02, 2}, {0x84, 2}}};
    TrelkContext ctx{};
    ASSERT_EQ(trelk_open(&ctx, 1, 1), 0);
    ASSERT_EQ(trelk_claim(&ctx), 0);
    EXPECT_EQ(usb().detaches, 1);
    EXPECT_EQ(usb().claims, 1);
    EXPECT_EQ(ctx.ep_out, 0x02u);
    EXPECT_EQ(ctx.ep_in, 0x84u);
    EXPECT_EQ(usb().config_frees, 1);
    // One close undoes everything the open and the claim did: it releases the interface, closes
    // the handle and exits the context.
    trelk_close(&ctx);
    EXPECT_EQ(usb().releases, 1);
    EXPECT_EQ(usb().closes, 1);
    EXPECT_EQ(usb().exits, 1);
}

// A null context gives an init error from this claim, while the Windows transport answers it with
// the null pointer code.
TEST_F(LibusbTransport, ClaimFailures) {
    TrelkContext empty{};
    EXPECT_EQ(trelk_claim(nullptr), TRELK_E_USB_INIT);
    EXPECT_EQ(trelk_claim(&empty), TRELK_E_USB_INIT);

    usb().devices = {fake::UsbDev{}};
    TrelkContext ctx{};
    ASSERT_EQ(trelk_open(&ctx, 1, 1), 0);
    usb().claim_rc = LIBUSB_ERROR_BUSY;
    EXPECT_EQ(trelk_claim(&ctx), TRELK_E_USB_INIT);
    EXPECT_EQ(usb().detaches, 0);  // no kernel driver was active
    // The same open context is claimed again after the failure. Now the claim itself succeeds, so
    // the call gets as far as reading the configuration and fails there.
    usb().claim_rc = 0;
    usb().config_rc = LIBUSB_ERROR_NOT_FOUND;
    EXPECT_EQ(trelk_claim(&ctx), TRELK_E_USB_INIT);
    trelk_close(&ctx);
    EXPECT_EQ(trelk_close(nullptr), TRELK_E_NULL_PTR);
    EXPECT_EQ(trelk_close(&ctx), 0);  // twice is harmless
    // Two closes of the context closed the handle once, because the first one leaves nothing
    // behind for the second.
    EXPECT_EQ(usb().closes, 1);
}

}  // namespace
