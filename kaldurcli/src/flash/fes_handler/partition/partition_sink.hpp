// Where partition data goes: sector-addressed downloads and checksum requests.
// The device-backed sink counts every byte into the stage's progress; tests and
// tools may put something else behind the same two calls.
#pragma once

#include <cstdint>
#include <span>

#include <trelk/trelk.hpp>

#include "flash/device_access.hpp"
#include "flash/fes_handler/partition/progress.hpp"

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
};

class DevicePartitionSink final : public PartitionSink {
  public:
    DevicePartitionSink(trelk::TrelkDevice& device, const PartitionProgress& progress)
        : device_(device), progress_(progress) {}

    DevResult<std::uint64_t> write(std::span<const std::uint8_t> data,
                                   std::uint32_t sector) override {
        return dev_download_with_progress(device_, data, sector, trelk::FesDataType::PartitionData,
                                          progress_.download_callback());
    }
    DevResult<std::uint64_t> write_from(std::uint64_t length, std::uint32_t sector,
                                        const trelk::DownloadSource& source) override {
        return dev_download_from_source(device_, length, sector, trelk::FesDataType::PartitionData,
                                        source, progress_.download_callback());
    }
    DevResult<VerifyResult> verify(std::uint32_t sector, std::uint64_t length) override {
        return dev_verify_value(device_, sector, length);
    }

  private:
    trelk::TrelkDevice& device_;
    const PartitionProgress& progress_;
};

}  // namespace kaldur
