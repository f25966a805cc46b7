#include "firmware/partition_image.hpp"

#include <fmt/format.h>

#include "firmware/sparse_format.hpp"

namespace kaldur {

tl::expected<std::uint64_t, PackerError> partition_data_size(const ImageReader& package,
                                                             std::uint64_t offset,
                                                             std::uint64_t length) {
    ImageEntry entry;
    entry.offset = offset;
    entry.length = length;
    auto head = read_entry_head(package, entry, kSparseHeaderSize);
    if (!head) return tl::unexpected(head.error());
    if (!is_sparse_image(*head)) return length;
    auto header = parse_sparse_header(*head);
    if (!header) return length;  // cannot happen: the probe makes the same checks
    return static_cast<std::uint64_t>(header->blk_sz) * header->total_blks;
}

tl::expected<void, std::string> check_partition_fits(std::string_view name, std::uint64_t data_size,
                                                     std::uint64_t capacity) {
    if (data_size <= capacity) return {};
    return tl::unexpected(fmt::format("Partition {} data size {} exceeds partition size {}", name,
                                      data_size, capacity));
}

}  // namespace kaldur
