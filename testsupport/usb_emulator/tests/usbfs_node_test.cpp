// The usbfs emulation driven in-process by unmodified libusb-1.0 and by raw
// usbfs ioctls, against an echo device (bytes sent to 0x01 come back on 0x82).
#include <fcntl.h>
#include <libusb-1.0/libusb.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <thread>
#include <vector>

#include "usb_emulator/echo_function.hpp"
#include "usb_emulator/preload.hpp"
#include "usb_emulator/testbed.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Plugs emulated devices into a Testbed and checks that libusb and direct ioctls get the results
// and errno values Linux would give. Emulated plugs one echo device into bus 1, port 1, which the
// tests then find at address 2; RawUsbfs adds an open descriptor on its node. Data takes the same
// route in both halves: claim interface 0, send a pattern to 0x01, read it back from 0x82 and
// compare. main() has to finish the preload and run directory steps before any test starts. The
// seed gives the patterns within a test different contents, and the i >> 9 term shifts every
// 512-byte block so that a misplaced one is noticed.
std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + seed + (i >> 9));
    return v;
}

// bus and address are overwritten by each match and end up describing the last one in libusb's
// order, so they mean something definite only when count is 1. ports keeps an entry for each
// match.
struct Found {
    int count = 0;
    int bus = 0;
    int address = 0;
    std::vector<int> ports;
};

Found find_devices(libusb_context* ctx) {
    Found f;
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(ctx, &list);
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor dd{};
        if (libusb_get_device_descriptor(list[i], &dd) != 0 || dd.idVendor != 0x1F3A ||
            dd.idProduct != 0xEFE8)
            continue;
        ++f.count;
        f.bus = libusb_get_bus_number(list[i]);
        f.address = libusb_get_device_address(list[i]);
        f.ports.push_back(libusb_get_port_number(list[i]));
    }
    // On an error n is negative and no list was handed out, so there is nothing to free.
    if (n >= 0) libusb_free_device_list(list, 1);
    return f;
}

// Returns the first device with this address that can be opened, or null; the caller closes the
// handle. The bus is not compared, which is enough while the tests plug everything into bus 1.
// Freeing the list is fine after a successful open because the handle holds its own reference to
// the device.
libusb_device_handle* open_at(libusb_context* ctx, int address) {
    libusb_device** list = nullptr;
    libusb_device_handle* h = nullptr;
    ssize_t n = libusb_get_device_list(ctx, &list);
    for (ssize_t i = 0; i < n && !h; ++i)
        if (libusb_get_device_address(list[i]) == address && libusb_open(list[i], &h) != 0)
            h = nullptr;
    if (n >= 0) libusb_free_device_list(list, 1);
    return h;
}

// Waits for libusb's hotplug thread to catch up with a udev event (the limit only ends a wait
// that has failed, with room for a busy machine).
template <class Pred>
bool eventually(Pred pred) {
    // The sleep is the loop's step, so a condition that already holds returns without any delay.
    // The check after the loop gives the condition one last chance if it became true during the
    // final sleep.
    for (auto end = Clock::now() + 30s; Clock::now() < end; std::this_thread::sleep_for(5ms))
        if (pred()) return true;
    return pred();
}

// Base for the tests that need one echo device. A failed plug is a fatal failure in SetUp, and
// gtest then skips the test body, so bodies that use this fixture directly may rely on node being
// set.
class Emulated : public ::testing::Test {
  protected:
    void SetUp() override {
        echo = std::make_shared<usbemu::EchoFunction>();
        auto n = bed.plug(1, 1, usbemu::allwinner_identity(), echo);
        ASSERT_TRUE(n) << n.error();
        node = *n;
    }

    usbemu::Testbed bed;
    std::shared_ptr<usbemu::EchoFunction> echo;
    std::shared_ptr<usbemu::UsbfsNode> node;
};

// ---------------------------------------------------------------- libusb

struct CapsCase {
    const char* name;
    std::uint32_t caps;  // 0: a current kernel's
    friend void PrintTo(const CapsCase& c, std::ostream* os) { *os << c.name; }
};

// Emulated derives from plain ::testing::Test, so the parameter support has to be mixed in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class LibusbRoundTrip : public Emulated, public ::testing::WithParamInterface<CapsCase> {};

TEST_P(LibusbRoundTrip, ScanClaimAndBulkTransfersBehaveLikeARealDevice) {
    // The capabilities have to be set before the device is opened, because libusb asks for them
    // once per open and then decides how to split its transfers.
    if (GetParam().caps) node->set_caps(GetParam().caps);
    libusb_context* ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);

    Found f = find_devices(ctx);
    ASSERT_EQ(f.count, 1);
    EXPECT_EQ(f.bus, 1);
    EXPECT_EQ(f.address, 2);
    EXPECT_EQ(f.ports, std::vector<int>{1});

    libusb_device_handle* h = open_at(ctx, 2);
    ASSERT_NE(h, nullptr);
    libusb_config_descriptor* cd = nullptr;
    ASSERT_EQ(libusb_get_active_config_descriptor(libusb_get_device(h), &cd), 0);
    ASSERT_EQ(cd->bNumInterfaces, 1);
    // alt points into cd and is valid only until libusb_free_config_descriptor below.
    const auto& alt = cd->interface[0].altsetting[0];
    ASSERT_EQ(alt.bNumEndpoints, 2);
    EXPECT_EQ(alt.endpoint[0].bEndpointAddress, 0x01);
    EXPECT_EQ(alt.endpoint[1].bEndpointAddress, 0x82);
    // The low two bits of bmAttributes hold the transfer type; the mask drops the others.
    EXPECT_EQ(alt.endpoint[1].bmAttributes & 3, LIBUSB_TRANSFER_TYPE_BULK);
    libusb_free_config_descriptor(cd);

    EXPECT_EQ(libusb_kernel_driver_active(h, 0), 0);
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);

    // 300000 bytes out and back: several URBs with old-kernel caps
    auto out = pattern(300000, 1);
    std::vector<std::uint8_t> in(out.size());
    int done = 0;
    ASSERT_EQ(libusb_bulk_transfer(h, 0x01, out.data(), static_cast<int>(out.size()), &done, 2000),
              0);
    EXPECT_EQ(done, 300000);
    ASSERT_EQ(libusb_bulk_transfer(h, 0x82, in.data(), static_cast<int>(in.size()), &done, 2000),
              0);
    EXPECT_EQ(done, 300000);
    EXPECT_EQ(in, out);

    // a short packet ends the transfer
    auto small = pattern(100, 9);
    ASSERT_EQ(libusb_bulk_transfer(h, 0x01, small.data(), 100, &done, 1000), 0);
    // 4096 bytes are requested but only 100 are waiting. The transfer has to succeed with done at
    // 100 instead of waiting for the rest.
    ASSERT_EQ(libusb_bulk_transfer(h, 0x82, in.data(), 4096, &done, 1000), 0);
    EXPECT_EQ(done, 100);
    EXPECT_TRUE(std::equal(small.begin(), small.end(), in.begin()));

    // nothing to read: libusb's own timer and a discarded URB, after the real time
    auto t0 = Clock::now();
    EXPECT_EQ(libusb_bulk_transfer(h, 0x82, in.data(), 512, &done, 150), LIBUSB_ERROR_TIMEOUT);
    // The bound is 10 ms below the 150 ms timeout, which leaves room for timer rounding but still
    // catches a timeout reported at once.
    EXPECT_GE(Clock::now() - t0, 140ms);
    ASSERT_EQ(libusb_bulk_transfer(h, 0x01, small.data(), 100, &done, 1000), 0);
    // This also shows that the timed-out read is really gone: if its URB were still pending, it
    // could take these 100 bytes and this read would find nothing.
    ASSERT_EQ(libusb_bulk_transfer(h, 0x82, in.data(), 100, &done, 1000), 0);
    EXPECT_EQ(done, 100) << "device usable after a timeout";

    EXPECT_LT(libusb_bulk_transfer(h, 0x83, in.data(), 16, &done, 100), 0) << "no such endpoint";

    // a second handle cannot take the interface
    libusb_device_handle* h2 = nullptr;
    // The same device is opened a second time. Claims belong to the open descriptor, not to the
    // process, so the second handle is refused even here.
    ASSERT_EQ(libusb_open(libusb_get_device(h), &h2), 0);
    EXPECT_EQ(libusb_claim_interface(h2, 0), LIBUSB_ERROR_BUSY);
    libusb_close(h2);

    EXPECT_EQ(libusb_release_interface(h, 0), 0);
    libusb_close(h);
    libusb_exit(ctx);
    // The emulator's own count must also still be zero after all of the traffic above, in addition
    // to libusb reporting no errors.
    EXPECT_EQ(node->stats().unclaimed_use, 0u);
}

// Without the scatter-gather capability libusb cuts bulk transfers into pieces of 16384 bytes, so
// in the second case the 300000-byte transfer takes 19 URBs: 18 full ones and a last one of 5088
// bytes. The bulk continuation flag is what lets a short packet end such a chain cleanly.
INSTANTIATE_TEST_SUITE_P(
    Caps, LibusbRoundTrip,
    ::testing::Values(CapsCase{"CurrentKernel", 0},
                      CapsCase{"SixteenKiBUrbs",
                               USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_ZERO_PACKET}),
    [](const ::testing::TestParamInfo<CapsCase>& p) { return std::string(p.param.name); });

TEST_F(Emulated, LibusbDetachesAKernelDriverBeforeClaiming) {
    node->set_kernel_driver("usb-storage");
    libusb_context* ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    libusb_device_handle* h = open_at(ctx, 2);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(libusb_kernel_driver_active(h, 0), 1);
    EXPECT_EQ(libusb_claim_interface(h, 0), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(libusb_detach_kernel_driver(h, 0), 0);
    EXPECT_EQ(libusb_kernel_driver_active(h, 0), 0);
    EXPECT_EQ(libusb_claim_interface(h, 0), 0);
    // The interface has to be released first: a kernel driver cannot be attached while a program
    // holds the claim.
    EXPECT_EQ(libusb_release_interface(h, 0), 0);
    EXPECT_EQ(libusb_attach_kernel_driver(h, 0), 0);
    EXPECT_EQ(libusb_kernel_driver_active(h, 0), 1) << "attach gives the driver back";
    libusb_close(h);

    // auto-detach goes through USBDEVFS_DISCONNECT_CLAIM
    h = open_at(ctx, 2);
    ASSERT_NE(h, nullptr);
    // The driver is attached again at this point, so a plain claim would be refused as it was
    // above. Success shows that libusb removed the driver itself.
    libusb_set_auto_detach_kernel_driver(h, 1);
    EXPECT_EQ(libusb_claim_interface(h, 0), 0);
    libusb_close(h);
    libusb_exit(ctx);
}

TEST_F(Emulated, StringDescriptorsComeThroughControlTransfers) {
    auto id = usbemu::allwinner_identity();
    id.product = "Emulated FEL";
    id.serial = "0123";
    auto n2 = bed.plug(1, 2, id, std::make_shared<usbemu::EchoFunction>());
    ASSERT_TRUE(n2) << n2.error();
    libusb_context* ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    // The fixture's device is still plugged in at address 2, so the new one has to be picked by
    // its own device number.
    libusb_device_handle* h = open_at(ctx, (*n2)->devnum());
    ASSERT_NE(h, nullptr);
    libusb_device_descriptor dd{};
    ASSERT_EQ(libusb_get_device_descriptor(libusb_get_device(h), &dd), 0);
    unsigned char text[64] = {};
    // The call returns the length, or a negative error, and ends the text with a zero byte. That
    // is why the buffer can be reused for the shorter serial number below.
    ASSERT_GT(libusb_get_string_descriptor_ascii(h, dd.iProduct, text, sizeof text), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(text), "Emulated FEL");
    ASSERT_GT(libusb_get_string_descriptor_ascii(h, dd.iSerialNumber, text, sizeof text), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(text), "0123");
    libusb_close(h);
    libusb_exit(ctx);
}

TEST_F(Emulated, SeveralDevicesSitOnTheirOwnPorts) {
    auto n2 =
        bed.plug(1, 2, usbemu::allwinner_identity(), std::make_shared<usbemu::EchoFunction>());
    auto n3 =
        bed.plug(1, 4, usbemu::allwinner_identity(), std::make_shared<usbemu::EchoFunction>());
    ASSERT_TRUE(n2 && n3);
    // Port 2 is already taken by n2, so this plug has to fail and must leave the count at 3.
    EXPECT_FALSE(bed.plug(1, 2, usbemu::allwinner_identity(), echo)) << "a port holds one device";
    libusb_context* ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    Found f = find_devices(ctx);
    EXPECT_EQ(f.count, 3);
    std::sort(f.ports.begin(), f.ports.end());
    EXPECT_EQ(f.ports, (std::vector<int>{1, 2, 4}));
    EXPECT_TRUE(std::filesystem::exists("/sys/bus/usb/devices/1-4"));
    // Device numbers follow the order of plugging, 2, 3, 4, and not the port. That this one equals
    // its port number is a coincidence.
    EXPECT_EQ((*n3)->devnum(), 4);
    libusb_exit(ctx);
}

TEST_F(Emulated, UnplugEndsPendingTransfersAndReplugIsSeenAtANewAddress) {
    libusb_context* ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    libusb_device_handle* h = open_at(ctx, 2);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);

    std::uint8_t buf[512];
    // The callback reaches this through user_data, so it has to outlive the transfer, as does buf.
    std::atomic<int> completed{0};
    libusb_transfer* t = libusb_alloc_transfer(0);
    libusb_fill_bulk_transfer(
        t, h, 0x82, buf, sizeof buf,
        [](libusb_transfer* x) { static_cast<std::atomic<int>*>(x->user_data)->store(1); },
        &completed, 5000);
    ASSERT_EQ(libusb_submit_transfer(t), 0);
    timeval tv{0, 30000};
    // One round of event handling, up to 30 ms, gives the transfer a chance to finish too early.
    // It has to stay pending, otherwise the unplug below would have nothing to end.
    libusb_handle_events_timeout(ctx, &tv);
    ASSERT_EQ(completed.load(), 0) << "the IN is NAKed";

    echo->pull_plug();
    bed.unplug(*node);
    // The callback runs inside libusb's event handling, so the loop has to keep calling it; merely
    // sleeping would leave completed at 0. The two seconds are less than the transfer's own 5000
    // ms timeout, so that timeout cannot be what ends it.
    for (auto end = Clock::now() + 2s; !completed && Clock::now() < end;)
        libusb_handle_events_timeout(ctx, &tv);
    ASSERT_EQ(completed.load(), 1);
    EXPECT_EQ(t->status, LIBUSB_TRANSFER_NO_DEVICE);
    // A transfer may be freed only once its callback has run, which the assertion on completed has
    // established.
    libusb_free_transfer(t);
    int done = 0;
    EXPECT_EQ(libusb_bulk_transfer(h, 0x01, buf, 16, &done, 100), LIBUSB_ERROR_NO_DEVICE);
    libusb_close(h);
    EXPECT_TRUE(eventually([&] { return find_devices(ctx).count == 0; }));
    EXPECT_FALSE(std::filesystem::exists("/sys/bus/usb/devices/1-1"));
    EXPECT_FALSE(std::filesystem::exists("/dev/bus/usb/001/002"));

    auto again =
        bed.plug(1, 1, usbemu::allwinner_identity(), std::make_shared<usbemu::EchoFunction>());
    ASSERT_TRUE(again) << again.error();
    // The port is the same but the number moves on from 2 to 3, so a stale address cannot silently
    // reach the new device.
    EXPECT_EQ((*again)->devnum(), 3);
    // Opening straight away could fail, since libusb may not have processed the plug event yet.
    // Reading address is meaningful here because a single device is present.
    ASSERT_TRUE(eventually([&] { return find_devices(ctx).address == 3; }));
    h = open_at(ctx, 3);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    auto msg = pattern(64, 11);
    std::uint8_t back[64] = {};
    ASSERT_EQ(libusb_bulk_transfer(h, 0x01, msg.data(), 64, &done, 500), 0);
    ASSERT_EQ(libusb_bulk_transfer(h, 0x82, back, 64, &done, 500), 0);
    EXPECT_EQ(0, std::memcmp(msg.data(), back, 64));
    libusb_close(h);
    libusb_exit(ctx);
}

// ---------------------------------------------------------------- raw usbfs

usbdevfs_urb bulk_urb(unsigned char ep, void* buffer, int length) {
    usbdevfs_urb u;
    std::memset(&u, 0, sizeof u);  // (it ends in a zero-length array)
    u.type = USBDEVFS_URB_TYPE_BULK;
    u.endpoint = ep;
    u.buffer = buffer;
    u.buffer_length = length;
    return u;
}

class RawUsbfs : public Emulated {
  protected:
    void SetUp() override {
        Emulated::SetUp();
        fd = ::open(node->devnode().c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
    }
    void TearDown() override {
        // A test that closes fd itself sets it to -1, so that it is not closed twice here.
        if (fd >= 0) ::close(fd);
    }
    int fd = -1;
};

TEST_F(RawUsbfs, ClaimAndSynchronousBulkTransfers) {
    std::uint32_t caps = 0;
    ASSERT_EQ(ioctl(fd, USBDEVFS_GET_CAPABILITIES, &caps), 0);
    EXPECT_EQ(caps, usbemu::current_kernel_caps());

    usbdevfs_getdriver gd{};
    // The zeroed struct asks about interface 0. With no driver bound the answer is ENODATA; after
    // the claim the same request names "usbfs" as the driver.
    EXPECT_EQ(ioctl(fd, USBDEVFS_GETDRIVER, &gd), -1);
    EXPECT_EQ(errno, ENODATA);
    unsigned iface = 0, missing = 5;
    ASSERT_EQ(ioctl(fd, USBDEVFS_CLAIMINTERFACE, &iface), 0);
    EXPECT_EQ(ioctl(fd, USBDEVFS_CLAIMINTERFACE, &missing), -1);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(ioctl(fd, USBDEVFS_GETDRIVER, &gd), 0);
    EXPECT_STREQ(gd.driver, "usbfs");

    auto out = pattern(300000, 2);
    std::vector<std::uint8_t> in(out.size());
    usbdevfs_bulktransfer bt{0x01, static_cast<unsigned>(out.size()), 1000, out.data()};
    // The return value is the byte count, so a complete transfer gives 300000 and not 0.
    EXPECT_EQ(ioctl(fd, USBDEVFS_BULK, &bt), 300000);
    bt = {0x82, static_cast<unsigned>(in.size()), 1000, in.data()};
    EXPECT_EQ(ioctl(fd, USBDEVFS_BULK, &bt), 300000);
    EXPECT_EQ(in, out);

    // nothing to read: the request waits out its timeout like the kernel's
    auto t0 = Clock::now();
    bt = {0x82, 64, 80, in.data()};
    EXPECT_EQ(ioctl(fd, USBDEVFS_BULK, &bt), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(Clock::now() - t0, 80ms);

    bt = {0x83, 64, 80, in.data()};
    // A missing endpoint must be told apart from a silent one: ENOENT here, ETIMEDOUT for the
    // valid endpoint above.
    EXPECT_EQ(ioctl(fd, USBDEVFS_BULK, &bt), -1);
    EXPECT_EQ(errno, ENOENT) << "no such endpoint";

    ASSERT_EQ(ioctl(fd, USBDEVFS_RELEASEINTERFACE, &iface), 0);
    // The claim is already gone, so a second release is an error and not a harmless repeat.
    EXPECT_EQ(ioctl(fd, USBDEVFS_RELEASEINTERFACE, &iface), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(RawUsbfs, BulkInWaitsForDataThatArrivesLater) {
    unsigned iface = 0;
    ASSERT_EQ(ioctl(fd, USBDEVFS_CLAIMINTERFACE, &iface), 0);
    // the device gets something to say only later (as a model that takes its time)
    const auto t0 = Clock::now();
    std::thread feeder([&] {
        std::this_thread::sleep_for(60ms);
        std::uint8_t msg[5] = {1, 2, 3, 4, 5};
        // This feeds the echo device directly, without going through the descriptor, while the
        // main thread is blocked in the ioctl. The five bytes then answer a request for 16 as a
        // short read.
        echo->bulk_out(0x01, msg);
    });
    std::uint8_t in[16] = {};
    usbdevfs_bulktransfer bt{0x82, sizeof in, 30000, in};
    EXPECT_EQ(ioctl(fd, USBDEVFS_BULK, &bt), 5);
    EXPECT_GE(Clock::now() - t0, 60ms);
    EXPECT_EQ(in[4], 5);
    feeder.join();
}

TEST_F(RawUsbfs, UrbsAreReapedInCompletionOrderWithTheirResults) {
    unsigned iface = 0;
    ASSERT_EQ(ioctl(fd, USBDEVFS_CLAIMINTERFACE, &iface), 0);
    auto out = pattern(5000, 4);
    std::vector<std::uint8_t> in(5000);
    usbdevfs_urb uin = bulk_urb(0x82, in.data(), 5000);
    // The copy is taken before either URB is submitted, so it carries no results from a transfer;
    // only the endpoint and buffer need replacing.
    usbdevfs_urb uout = uin;
    uout.endpoint = 0x01;
    uout.buffer = out.data();

    ASSERT_EQ(ioctl(fd, USBDEVFS_SUBMITURB, &uin), 0);
    void* reaped = nullptr;
    EXPECT_EQ(ioctl(fd, USBDEVFS_REAPURBNDELAY, &reaped), -1);
    EXPECT_EQ(errno, EAGAIN) << "the IN is NAKed";
    ASSERT_EQ(ioctl(fd, USBDEVFS_SUBMITURB, &uout), 0);
    void* first = nullptr;
    void* second = nullptr;
    ASSERT_EQ(ioctl(fd, USBDEVFS_REAPURB, &first), 0);
    ASSERT_EQ(ioctl(fd, USBDEVFS_REAPURB, &second), 0);
    // The IN was submitted first but cannot finish until the OUT has supplied its data, so the OUT
    // completes first. Reaping returns the address of the caller's own URB, which allows the
    // comparison by pointer.
    EXPECT_EQ(first, &uout);
    EXPECT_EQ(second, &uin);
    EXPECT_EQ(uout.status, 0);
    EXPECT_EQ(uout.actual_length, 5000);
    EXPECT_EQ(uin.status, 0);
    EXPECT_EQ(uin.actual_length, 5000);
    EXPECT_EQ(in, out);

    // a discarded URB is reaped with -ENOENT; discarding it again is an error
    usbdevfs_urb u3 = uin;
    u3.buffer_length = 64;
    ASSERT_EQ(ioctl(fd, USBDEVFS_SUBMITURB, &u3), 0);
    ASSERT_EQ(ioctl(fd, USBDEVFS_DISCARDURB, &u3), 0);
    ASSERT_EQ(ioctl(fd, USBDEVFS_REAPURBNDELAY, &reaped), 0);
    EXPECT_EQ(reaped, &u3);
    EXPECT_EQ(u3.status, -ENOENT);
    // After being reaped the URB is no longer known to the device, so there is nothing left to
    // discard.
    EXPECT_EQ(ioctl(fd, USBDEVFS_DISCARDURB, &u3), -1);
    EXPECT_EQ(errno, EINVAL);

    // a blocking reap with nothing in flight answers instead of hanging
    EXPECT_EQ(ioctl(fd, USBDEVFS_REAPURB, &reaped), -1);
    EXPECT_EQ(errno, EDEADLK);
}

TEST_F(RawUsbfs, StandardControlRequestsAnswerFromTheDescriptors) {
    std::uint8_t desc[18] = {};
    // This asks for descriptor type 1, index 0, the 18-byte device descriptor; the high byte of
    // 0x0100 is the type.
    usbdevfs_ctrltransfer ct{0x80, 6, 0x0100, 0, sizeof desc, 100, desc};
    ASSERT_EQ(ioctl(fd, USBDEVFS_CONTROL, &ct), 18);
    // The IDs are stored low byte first: 0x3A at offset 8 and 0x1F at offset 9 combine to 0x1F3A.
    // The shift binds tighter than the |, so no brackets are needed.
    EXPECT_EQ(desc[8] | desc[9] << 8, 0x1F3A);
    EXPECT_EQ(desc[10] | desc[11] << 8, 0xEFE8);
    ct = {0x40, 0x55, 0, 0, 0, 100, nullptr};  // vendor request: the device stalls
    EXPECT_EQ(ioctl(fd, USBDEVFS_CONTROL, &ct), -1);
    EXPECT_EQ(errno, EPIPE);
}

TEST_F(RawUsbfs, AClosedFdGivesUpItsClaim) {
    unsigned iface = 0;
    ASSERT_EQ(ioctl(fd, USBDEVFS_CLAIMINTERFACE, &iface), 0);
    int fd2 = ::open(node->devnode().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd2, 0);
    // Both descriptors belong to this process, yet the second is refused: the claim is tied to the
    // open file.
    EXPECT_EQ(ioctl(fd2, USBDEVFS_CLAIMINTERFACE, &iface), -1);
    EXPECT_EQ(errno, EBUSY);
    ::close(fd);
    // Keeps TearDown from closing the number again, which by then could belong to another file.
    fd = -1;
    // close() is noticed asynchronously; the claim waits for it instead of failing
    EXPECT_EQ(ioctl(fd2, USBDEVFS_CLAIMINTERFACE, &iface), 0) << std::strerror(errno);
    ::close(fd2);
}

TEST_F(RawUsbfs, AfterUnplugEveryRequestFailsWithNoDevice) {
    unsigned iface = 0;
    ASSERT_EQ(ioctl(fd, USBDEVFS_CLAIMINTERFACE, &iface), 0);
    std::uint8_t in[64];
    usbdevfs_urb u = bulk_urb(0x82, in, sizeof in);
    ASSERT_EQ(ioctl(fd, USBDEVFS_SUBMITURB, &u), 0);
    bed.unplug(*node);
    void* reaped = nullptr;
    ASSERT_EQ(ioctl(fd, USBDEVFS_REAPURBNDELAY, &reaped), 0) << "completed URBs survive the unplug";
    EXPECT_EQ(reaped, &u);
    // The unplug itself completes the pending read with this status, so the non-blocking reap
    // above finds it immediately.
    EXPECT_EQ(u.status, -ESHUTDOWN);
    usbdevfs_bulktransfer bt{0x01, 4, 100, in};
    EXPECT_EQ(ioctl(fd, USBDEVFS_BULK, &bt), -1);
    EXPECT_EQ(errno, ENODEV);
    // With the one finished URB collected, the same request now reports ENODEV; on a device still
    // plugged in, an empty queue gives EAGAIN.
    EXPECT_EQ(ioctl(fd, USBDEVFS_REAPURBNDELAY, &reaped), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(::open(node->devnode().c_str(), O_RDWR), -1) << "the node is gone";
}

// A device that NAKs every IN until the host gives up (the model's timeout fault).
class DeafFunction : public usbemu::UsbFunction {
  public:
    // Reports all bytes as accepted, so only the IN direction goes unanswered.
    ssize_t bulk_out(std::uint8_t, std::span<const std::uint8_t> data) override {
        return static_cast<ssize_t>(data.size());
    }
    ssize_t bulk_in(std::uint8_t, std::span<std::uint8_t>) override {
        ++in_calls;
        return -ETIMEDOUT;
    }
    // Atomic so that the test can read it whichever thread makes the calls.
    std::atomic<int> in_calls{0};
};

// Uses its own Testbed because the Emulated fixture would plug in an echo device. The call counter
// runs through the whole test and goes up by one for each transfer: 1 after the synchronous read,
// 2 after the URB, 3 after libusb's read. A step added in between shifts the later numbers.
TEST(TimeoutNak, TheTransferWaitsForTheHostsTimeoutWithoutAskingTheDeviceAgain) {
    usbemu::Testbed bed;
    auto deaf = std::make_shared<DeafFunction>();
    auto node = bed.plug(1, 1, usbemu::allwinner_identity(), deaf);
    ASSERT_TRUE(node) << node.error();
    int fd = ::open((*node)->devnode().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    unsigned iface = 0;
    ASSERT_EQ(ioctl(fd, USBDEVFS_CLAIMINTERFACE, &iface), 0);

    std::uint8_t in[64];
    usbdevfs_bulktransfer bt{0x82, sizeof in, 120, in};
    auto t0 = Clock::now();
    EXPECT_EQ(ioctl(fd, USBDEVFS_BULK, &bt), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(Clock::now() - t0, 120ms);
    EXPECT_EQ(deaf->in_calls.load(), 1);

    // an URB stays pending until the host discards it
    usbdevfs_urb u = bulk_urb(0x82, in, sizeof in);
    ASSERT_EQ(ioctl(fd, USBDEVFS_SUBMITURB, &u), 0);
    void* reaped = nullptr;
    // None of these polls may reach the device again, so the counter goes up by one for the
    // submission and not by five.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(ioctl(fd, USBDEVFS_REAPURBNDELAY, &reaped), -1);
    EXPECT_EQ(deaf->in_calls.load(), 2);
    ASSERT_EQ(ioctl(fd, USBDEVFS_DISCARDURB, &u), 0);
    ASSERT_EQ(ioctl(fd, USBDEVFS_REAPURBNDELAY, &reaped), 0);
    EXPECT_EQ(u.status, -ENOENT);
    ::close(fd);

    // libusb: its own timer ends the transfer
    libusb_context* ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    libusb_device_handle* h = open_at(ctx, (*node)->devnum());
    ASSERT_NE(h, nullptr);
    // This claim depends on fd having been closed above, as its claim on interface 0 would
    // otherwise stand in the way.
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    int done = 0;
    t0 = Clock::now();
    EXPECT_EQ(libusb_bulk_transfer(h, 0x82, in, sizeof in, &done, 100), LIBUSB_ERROR_TIMEOUT);
    EXPECT_GE(Clock::now() - t0, 95ms);
    EXPECT_EQ(deaf->in_calls.load(), 3);
    libusb_close(h);
    libusb_exit(ctx);
}

}  // namespace

int main(int argc, char** argv) {
    // This runs ahead of InitGoogleTest, which removes the flags it recognises from argv, so it
    // still sees the full command line. A failure here or in the next step returns 2 before any
    // test has run, whereas failed tests give 1.
    if (auto pre = usbemu::ensure_preloaded(argv); !pre) {
        std::fprintf(stderr, "%s\n", pre.error().c_str());
        return 2;
    }
    // dir stays in scope until main returns, so the run directory object outlives all the tests.
    auto dir = usbemu::RunDir::create();
    if (!dir) {
        std::fprintf(stderr, "%s\n", dir.error().c_str());
        return 2;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
