// The libusb function table of libtrelk, served by an EmulatedBus.
//
//   auto bus = std::make_shared<EmulatedBus>(clock);
//   FakeLibusb usb(bus);          // installed while it lives (trelk_usb_seam_install)
//   trelk_set_backend(1);         // libusb transport
//
// Devices, handles, contexts and configuration descriptors are objects of the
// fake; live_objects() counts what the library has not released yet. A bulk
// transfer that times out advances the bus clock by the transfer's time-out,
// like a real wait would. Only one FakeLibusb may be installed at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <set>

#include "q880/emu/emulated_bus.h"

struct TrelkUsbSeam;

namespace q880::emu {

class FakeLibusb {
  public:
    explicit FakeLibusb(std::shared_ptr<EmulatedBus> bus);
    ~FakeLibusb();  // restores the table installed before
    FakeLibusb(const FakeLibusb&) = delete;
    FakeLibusb& operator=(const FakeLibusb&) = delete;

    const TrelkUsbSeam* table() const;
    EmulatedBus& bus() const { return *bus_; }

    // Library-level failures (libusb error codes; 0 switches the failure off).
    void fail_init(int libusb_code) { fail_init_ = libusb_code; }
    void fail_device_list(int libusb_code) { fail_list_ = libusb_code; }
    void fail_config_descriptor(int libusb_code) { fail_config_ = libusb_code; }
    // The device descriptor of this device can't be read (LIBUSB_ERROR_IO).
    void fail_descriptor_of(const std::shared_ptr<EmulatedDevice>& device) {
        bad_descriptor_.insert(device.get());
    }

    struct Live {
        std::size_t contexts = 0;
        std::size_t device_lists = 0;
        std::size_t device_refs = 0;  // devices still referenced (by lists or handles)
        std::size_t handles = 0;
        std::size_t configs = 0;
        std::size_t total() const {
            return contexts + device_lists + device_refs + handles + configs;
        }
    };
    Live live_objects() const;
    std::size_t timeouts() const { return timeouts_; }

    struct Impl;  // the table's functions reach the fake through it

  private:
    friend struct Impl;
    std::shared_ptr<EmulatedBus> bus_;
    const TrelkUsbSeam* previous_ = nullptr;
    int fail_init_ = 0;
    int fail_list_ = 0;
    int fail_config_ = 0;
    std::set<const EmulatedDevice*> bad_descriptor_;
    Live live_;
    std::size_t timeouts_ = 0;
};

}  // namespace q880::emu
