/*
 * Works out how much storage a partition image takes, whether that fits, and whether partitions
 * collide. Sizes are in bytes, while extents are in 512-byte sectors, with the conversion done in
 * extent_end.
 */
#include "firmware/partition_image.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <vector>

#include <fmt/format.h>

#include "firmware/sparse_format.hpp"

namespace kaldur {

tl::expected<std::uint64_t, PackerError> partition_data_size(const ImageReader& package,
                                                             std::uint64_t offset,
                                                             std::uint64_t length) {
    // The caller knows the image by its range, not its name, so a bare entry carries that range to
    // read_entry_head.
    ImageEntry entry;
    entry.offset = offset;
    entry.length = length;
    auto head = read_entry_head(package, entry, kSparseHeaderSize);
    if (!head) return tl::unexpected(head.error());
    // An image shorter than the sparse header fails this probe too and counts with its own length.
    if (!is_sparse_image(*head)) return length;
    auto header = parse_sparse_header(*head);
    if (!header) return length;  // cannot happen: the probe makes the same checks
    // Widened before multiplying: 4096 × 2,000,000 is 8,192,000,000, which 32 bits cannot hold.
    return static_cast<std::uint64_t>(header->blk_sz) * header->total_blks;
}

tl::expected<void, std::string> check_partition_fits(std::string_view name, std::uint64_t data_size,
                                                     std::uint64_t capacity) {
    if (data_size <= capacity) return {};
    return tl::unexpected(fmt::format("Partition {} data size {} exceeds partition size {}", name,
                                      data_size, capacity));
}

namespace {

// One past the last sector the partition's bytes may occupy.
std::uint64_t extent_end(const PartitionExtent& p) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // Rounds up without adding to data_size first, which could overflow: 1000 bytes give 1 + 1 = 2
    // sectors.
    const std::uint64_t sectors =
        p.sectors != 0 ? p.sectors : p.data_size / 512 + (p.data_size % 512 != 0);
    // A sum past the 64-bit range stops at the maximum; wrapping round would give a small end and
    // hide an overlap.
    return p.start_sector > kMax - sectors ? kMax : p.start_sector + sectors;
}

}  // namespace

tl::expected<void, std::string> check_partitions_disjoint(std::span<const PartitionExtent> parts) {
    // Sorts indices, so the caller's table stays as it is, and stably, so equal starts keep table
    // order.
    std::vector<std::size_t> order(parts.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return parts[a].start_sector < parts[b].start_sector;
    });
    // Sorted by start, a partition overlaps an earlier one exactly when it starts
    // before the furthest end seen so far.
    const PartitionExtent* reaching = nullptr;
    std::uint64_t reach = 0;
    for (const std::size_t i : order) {
        const PartitionExtent& p = parts[i];
        const std::uint64_t end = extent_end(p);
        if (end == p.start_sector) continue;  // nothing written
        // The end is exclusive: after start 100 with 50 sectors, reach is 150, so a start at 150
        // passes and one at 149 is refused. The message shows inclusive sectors, here 100-149.
        if (reaching != nullptr && p.start_sector < reach) {
            return tl::unexpected(
                fmt::format("Partition {} (sectors {}-{}) overlaps partition {} (sectors {}-{})",
                            reaching->name, reaching->start_sector, reach - 1, p.name,
                            p.start_sector, end - 1));
        }
        if (reaching == nullptr || end > reach) {
            reaching = &p;
            reach = end;
        }
    }
    return {};
}

}  // namespace kaldur
