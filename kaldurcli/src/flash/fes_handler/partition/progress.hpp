// Byte counters shared by every partition download of stage 7, and the running
// checksum of a raw partition.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "process/progress_reporter.hpp"

namespace kaldur {

// Progress is reported when the total has grown by more than this since the last report.
inline constexpr std::uint64_t kProgressReportStep = 0xFFFF;

class PartitionProgress {
  public:
    explicit PartitionProgress(const ProgressReporter& reporter) : reporter_(&reporter) {}

    std::uint64_t bytes_done() const { return counters_->bytes_done.load(); }
    std::uint64_t bytes_reported() const { return counters_->bytes_reported.load(); }
    void reset() {
        counters_->bytes_done.store(0);
        counters_->bytes_reported.store(0);
    }
    void reset_reported() { counters_->bytes_reported.store(0); }

    // The callback of one download: the total becomes base + bytes sent, base being
    // bytes_done now; add_progress runs whenever the total has moved on enough.
    std::function<void(std::uint64_t)> download_callback() const;

  private:
    struct Counters {
        std::atomic<std::uint64_t> bytes_done{0};
        std::atomic<std::uint64_t> bytes_reported{0};
    };
    const ProgressReporter* reporter_;
    std::shared_ptr<Counters> counters_ = std::make_shared<Counters>();
};

inline PartitionProgress partition_progress_new(const ProgressReporter& reporter) {
    return PartitionProgress(reporter);
}

// Streaming add-sum: the wrapping sum of little-endian u32 words over all data
// fed in, a last partial word completed with zero bytes.
class Sum32Accumulator {
  public:
    void update(std::span<const std::uint8_t> data);
    std::uint32_t finish() const;

  private:
    std::uint32_t sum_ = 0;
    std::uint8_t pending_[4] = {};
    std::size_t pending_count_ = 0;
};

}  // namespace kaldur
