/*
 * Keeps the bytes written to the OUT endpoint in one queue and hands them out on the IN endpoint,
 * with a mutex around each access. Transfer boundaries are not kept.
 */
#include "usb_emulator/echo_function.hpp"

#include <algorithm>
#include <cerrno>

namespace usbemu {

ssize_t EchoFunction::bulk_out(std::uint8_t ep, std::span<const std::uint8_t> data) {
    std::lock_guard lk(mu_);
    if (gone_) return -ENODEV;
    if (ep != out_) return -EPIPE;
    fifo_.insert(fifo_.end(), data.begin(), data.end());
    return static_cast<ssize_t>(data.size());
}

ssize_t EchoFunction::bulk_in(std::uint8_t ep, std::span<std::uint8_t> buf) {
    std::lock_guard lk(mu_);
    if (gone_) return -ENODEV;
    if (ep != in_) return -EPIPE;
    // Returning 0 instead would complete the transfer as an empty one.
    if (fifo_.empty()) return -EAGAIN;
    // With 5 bytes queued and room for 3, 3 leave and 2 stay.
    std::size_t n = std::min(buf.size(), fifo_.size());
    std::copy_n(fifo_.begin(), n, buf.begin());
    fifo_.erase(fifo_.begin(), fifo_.begin() + static_cast<std::ptrdiff_t>(n));
    return static_cast<ssize_t>(n);
}

void EchoFunction::pull_plug() {
    std::lock_guard lk(mu_);
    gone_ = true;
}

std::size_t EchoFunction::queued() const {
    std::lock_guard lk(mu_);
    return fifo_.size();
}

}  // namespace usbemu
