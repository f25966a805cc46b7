// One emulated bus served through libtrelk's libusb table and device-interface shim;
// the test is run once per backend value (0 auto, 1 libusb, 2 winusb).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "q880/emu/emulated_bus.h"
#include "q880/emu/fake_devif.h"
#include "q880/emu/fake_libusb.h"
#include "q880/emu/wire_frames.h"
#include "trelk/trelk.hpp"

namespace trelk_emulated {

using namespace q880::emu;
using Bytes = std::vector<std::uint8_t>;
using trelk::TrelkDevice;
using trelk::TrelkError;
using K = trelk::TrelkError::Kind;

// Gives the emulated tests their common ground: a virtual clock, a bus built on it, and two fakes
// that serve that same bus to the library. A test plugs a device, and open() looks up where the
// chosen backend finds it, then runs the opening steps and hands back an OpenDevice that closes
// itself. The backend is picked from the test parameter before each test and set back to 0
// afterwards, once both fakes have been checked for leftover objects.
inline Bytes pattern(std::size_t n, std::uint8_t seed = 3) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The shifted term makes bytes 256 apart differ, as i * 13 alone repeats there: with seed
        // 3, index 0 gives 3 and index 256 gives 4.
        b[i] = static_cast<std::uint8_t>(seed + i * 13 + (i >> 8));
    }
    return b;
}

// An open, claimed and verified device that is closed on every way out.
class OpenDevice {
  public:
    OpenDevice() = default;
    explicit OpenDevice(TrelkDevice d) : dev_(std::move(d)), open_(true) {}
    // Clearing the source's flag leaves one owner, so the handle is closed once.
    OpenDevice(OpenDevice&& o) noexcept
        : dev_(std::move(o.dev_)), open_(std::exchange(o.open_, false)) {}
    OpenDevice& operator=(OpenDevice&& o) noexcept {
        // The device held so far is closed first; overwriting it would leave it open.
        close();
        dev_ = std::move(o.dev_);
        open_ = std::exchange(o.open_, false);
        return *this;
    }
    ~OpenDevice() { close(); }
    void close() {
        if (open_) {
            trelk::device_close(dev_);
            open_ = false;
        }
    }
    TrelkDevice& operator*() { return dev_; }
    TrelkDevice* operator->() { return &dev_; }

  private:
    TrelkDevice dev_;
    bool open_ = false;
};

class Emulated : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        // A fatal failure here makes gtest skip the test body, so no test runs on the wrong
        // backend.
        ASSERT_TRUE(trelk::set_usb_backend(static_cast<std::uint8_t>(GetParam())));
    }
    void TearDown() override {
        expect_all_released();  // the test's devices are closed by now
        (void)trelk::set_usb_backend(0);
    }

    // Auto (0) counts as the device interface here, so tests expect the same of 0 and 2.
    bool libusb() const { return GetParam() == 1; }

    std::shared_ptr<EmulatedDevice> plug(DeviceConfig cfg = {}, std::uint8_t busnum = 1,
                                         std::uint8_t port = 3) {
        auto d = std::make_shared<EmulatedDevice>(cfg);
        bus->plug(d, busnum, port);
        return d;
    }

    // Bus and port under which the chosen transport finds `d`: libusb's bus and hub port,
    // or bus 0 and the device interface's enumeration index + 1.
    std::pair<std::uint8_t, std::uint8_t> where(const std::shared_ptr<EmulatedDevice>& d) {
        const auto present = bus->present();
        for (std::size_t i = 0; i < present.size(); ++i) {
            if (present[i].device == d) {
                return libusb() ? std::pair{present[i].bus, present[i].port}
                                : std::pair{std::uint8_t{0}, static_cast<std::uint8_t>(i + 1)};
            }
        }
        ADD_FAILURE() << "device not on the bus";
        return {0, 0};
    }

    // The binding's opening sequence; the device is closed after a failed step.
    trelk::Result<OpenDevice> open(std::uint8_t busnum, std::uint8_t port) {
        TrelkDevice d = trelk::device_new();
        auto step = trelk::device_open(d, busnum, port);
        if (step) {
            step = trelk::device_claim(d);
        }
        if (step) {
            step = trelk::device_init(d);
        }
        if (!step) {
            // Reached from any of the three steps, even a failed device_open; the caller gets the
            // error of the first step that failed.
            trelk::device_close(d);
            return tl::unexpected(step.error());
        }
        return OpenDevice(std::move(d));
    }
    trelk::Result<OpenDevice> open(const std::shared_ptr<EmulatedDevice>& d) {
        const auto [b, p] = where(d);
        return open(b, p);
    }

    void expect_all_released() {
        EXPECT_EQ(usb.live_objects().total(), 0u) << "libusb objects left open";
        EXPECT_EQ(devif.live_objects().total(), 0u) << "device-interface objects left open";
    }

    // Members are built in this order and destroyed in reverse: the bus needs the clock, and both
    // fakes need the bus.
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    std::shared_ptr<EmulatedBus> bus = std::make_shared<EmulatedBus>(clock);
    FakeLibusb usb{bus};
    FakeDevif devif{bus};
};

inline std::string backend_name(const ::testing::TestParamInfo<int>& info) {
    switch (info.param) {
        case 0:
            return "auto";
        case 1:
            return "libusb";
        default:
            return "winusb";
    }
}

#define TRELK_EMULATED_BACKENDS(Suite)                                    \
    INSTANTIATE_TEST_SUITE_P(Backends, Suite, ::testing::Values(0, 1, 2), \
                             ::trelk_emulated::backend_name)

}  // namespace trelk_emulated
