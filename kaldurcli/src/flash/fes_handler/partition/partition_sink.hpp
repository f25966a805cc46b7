// Where partition data goes: sector-addressed downloads and checksum requests.
// The device-backed sink counts every byte into the stage's progress; tests and
// tools may put something else behind the same two calls.
#pragma once

#include <cstdint>
#include <span>

#include <trelk/trelk.hpp>

#include "flash/cancel.hpp"
#include "flash/device_access.hpp"
#include "flash/fes_handler/partition/progress.hpp"
#include "flash/flash_clock.hpp"

namespace kaldur {

class PartitionSink {
  public:
    virtual ~PartitionSink() = default;
    // One download of partition data at `sector`; the bytes sent.
    virtual DevResult<std::uint64_t> write(std::span<const std::uint8_t> data,
                                           std::uint32_t sector) = 0;
    // One download of `length` bytes at `sector` whose chunks `source` supplies in order.
    virtual DevResult<std::uint64_t> write_from(std::uint64_t length, std::uint32_t sector,
                                                const trelk::DownloadSource& source) = 0;
    // The device's checksum of `length` bytes of storage from `sector`.
    virtual DevResult<VerifyResult> verify(std::uint32_t sector, std::uint64_t length) = 0;
    // A write was stopped between two chunks because the run was cancelled.
    virtual bool stopped() const { return false; }
};

class DevicePartitionSink final : public PartitionSink {
  public:
    DevicePartitionSink(trelk::TrelkDevice& device, const PartitionProgress& progress,
                        CancelFlag cancel = {}, FlashClock clock = real_flash_clock())
        : device_(device),
          progress_(progress),
          cancel_(std::move(cancel)),
          clock_(std::move(clock)),
          request_started_(clock_.now()) {}

    DevResult<std::uint64_t> write(std::span<const std::uint8_t> data,
                                   std::uint32_t sector) override {
        return write_from(data.size(), sector, [data](std::uint64_t at, std::size_t n) {
            return data.subspan(static_cast<std::size_t>(at), n);
        });
    }
    // A cancelled run gets no further chunk: the download ends before the next
    // transfer and stopped() tells why.
    DevResult<std::uint64_t> write_from(std::uint64_t length, std::uint32_t sector,
                                        const trelk::DownloadSource& source) override {
        const trelk::DownloadSource checked = [this, &source](std::uint64_t at, std::size_t n) {
            if (cancel_.requested()) {
                stopped_ = true;
                return std::span<const std::uint8_t>();
            }
            request_started_ = clock_.now();  // each chunk is one request
            return source(at, n);
        };
        return dev_download_from_source(device_, length, sector, trelk::FesDataType::PartitionData,
                                        checked, progress_.download_callback());
    }
    DevResult<VerifyResult> verify(std::uint32_t sector, std::uint64_t length) override {
        request_started_ = clock_.now();
        return dev_verify_value(device_, sector, length);
    }
    bool stopped() const override { return stopped_; }

    // How long the last request has taken (after a failure: how long it went
    // unanswered before it failed).
    FlashDuration last_request_time() const { return clock_.now() - request_started_; }

  private:
    trelk::TrelkDevice& device_;
    const PartitionProgress& progress_;
    CancelFlag cancel_;
    FlashClock clock_;
    SteadyTime request_started_;
    bool stopped_ = false;
};

// The error of a failed write: Cancelled when the sink stopped for it, else the transfer's.
inline FlashError sink_failure(const PartitionSink& sink, std::string text) {
    if (sink.stopped()) return FlashError::of(FlashError::Kind::Cancelled);
    return FlashError::usb_transfer(std::move(text));
}

}  // namespace kaldur
