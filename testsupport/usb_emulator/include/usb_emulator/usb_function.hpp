// What an emulated USB device does with the traffic the host sends it.
//
// The usbfs emulation (UsbfsNode) calls these from umockdev's worker thread,
// one call at a time per node. A function shared by several nodes (one
// physical device that re-enumerates) must lock for itself.
#pragma once

#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <span>

namespace usbemu {

// A SETUP packet of a control transfer, in host order.
struct ControlSetup {
    std::uint8_t request_type = 0;
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::uint16_t length = 0;
};

class UsbFunction {
  public:
    virtual ~UsbFunction() = default;

    // Results of both bulk calls: the bytes moved (fewer than offered ends an
    // IN transfer short, or accepts only part of an OUT transfer), or
    //   -EAGAIN     NAK for now: the request stays pending and is offered again;
    //   -ETIMEDOUT  NAK until the host gives up (its timeout or a discard);
    //   -EPIPE      stall;
    //   -ENODEV     the device has left the bus;
    //   another negative errno: the transfer fails with it.

    // The host sends `data` on OUT endpoint `ep`.
    virtual ssize_t bulk_out(std::uint8_t ep, std::span<const std::uint8_t> data) = 0;

    // The host asks for up to buf.size() bytes on IN endpoint `ep`.
    virtual ssize_t bulk_in(std::uint8_t ep, std::span<std::uint8_t> buf) = 0;

    // A control request that is not a standard one the emulation answers itself
    // (descriptors, configuration, status). Returns the data-stage bytes
    // (written into `data` for IN requests) or -EPIPE to stall.
    virtual ssize_t control(const ControlSetup& setup, std::span<std::uint8_t> data) {
        (void)setup;
        (void)data;
        return -32;  // EPIPE
    }
};

}  // namespace usbemu
