// A plain echo device: what the host sends on bulk OUT comes back on bulk IN,
// in order; an IN with nothing queued NAKs. The emulator's own tests use it.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>

#include "usb_emulator/usb_function.hpp"

namespace usbemu {

class EchoFunction : public UsbFunction {
  public:
    EchoFunction(std::uint8_t ep_out = 0x01, std::uint8_t ep_in = 0x82)
        : out_(ep_out), in_(ep_in) {}

    ssize_t bulk_out(std::uint8_t ep, std::span<const std::uint8_t> data) override;
    ssize_t bulk_in(std::uint8_t ep, std::span<std::uint8_t> buf) override;

    // Makes the next bulk transfers fail: -ENODEV from now on (the device left the bus).
    void pull_plug();
    std::size_t queued() const;

  private:
    std::uint8_t out_;
    std::uint8_t in_;
    mutable std::mutex mu_;
    std::deque<std::uint8_t> fifo_;
    bool gone_ = false;
};

}  // namespace usbemu
