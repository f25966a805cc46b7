/*
 * Keeps a byte total that runs across downloads and a 32-bit sum that runs across chunks. A
 * callback adds its own download's count to the total it found when it was made, so it must be
 * made after the previous download has ended.
 */
#include "flash/fes_handler/partition/progress.hpp"

#include <algorithm>
#include <cstring>

#include "firmware/sparse_format.hpp"

namespace kaldur {

std::function<void(std::uint64_t)> PartitionProgress::download_callback() const {
    const std::uint64_t base = counters_->bytes_done.load();
    // The lambda shares ownership of the counters but holds a plain pointer to the reporter, which
    // must outlive it.
    return [counters = counters_, reporter = reporter_, base](std::uint64_t sent) {
        const std::uint64_t total = base + sent;
        counters->bytes_done.store(total);
        const std::uint64_t reported = counters->bytes_reported.load();
        if (total > reported && total - reported > kProgressReportStep) {
            counters->bytes_reported.store(total);
            reporter->add_progress(total);
        }
    };
}

void Sum32Accumulator::update(std::span<const std::uint8_t> data) {
    // Completes a word split between chunks: after 6 bytes, 2 wait here for the first 2 of the
    // next chunk.
    if (pending_count_ > 0) {
        const std::size_t take = std::min(data.size(), 4 - pending_count_);
        if (take > 0) std::memcpy(pending_ + pending_count_, data.data(), take);
        pending_count_ += take;
        data = data.subspan(take);
        if (pending_count_ < 4) return;
        sum_ = sparse_add_sum(std::span<const std::uint8_t>(pending_, 4), sum_);
        pending_count_ = 0;
    }
    const std::size_t whole = data.size() & ~std::size_t{3};
    sum_ = sparse_add_sum(data.first(whole), sum_);
    pending_count_ = data.size() - whole;
    if (pending_count_ > 0) std::memcpy(pending_, data.data() + whole, pending_count_);
}

std::uint32_t Sum32Accumulator::finish() const {
    if (pending_count_ == 0) return sum_;
    return sparse_add_sum(std::span<const std::uint8_t>(pending_, pending_count_), sum_);
}

}  // namespace kaldur
