// What a partition image needs on the storage, and whether that fits its
// partition: the checks a flash run makes before touching a device and the
// conversion makes before placing an image.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "firmware/image_reader.hpp"

namespace kaldur {

// Bytes the image at [offset, offset + length) of the package puts on the
// storage: blk_sz × total_blks for an Android sparse image (whatever its chunks
// claim), its length for any other. The whole range must lie in the package.
tl::expected<std::uint64_t, PackerError> partition_data_size(const ImageReader& package,
                                                             std::uint64_t offset,
                                                             std::uint64_t length);

// "Partition {} data size {} exceeds partition size {}" when it does not fit.
tl::expected<void, std::string> check_partition_fits(std::string_view name, std::uint64_t data_size,
                                                     std::uint64_t capacity);

// Where a partition that will be written lies on the storage: its table entry's
// start and length in 512-byte sectors, and the bytes its image puts there. A
// length of 0 is the partition that takes the rest of the storage; only its image
// counts then, so the last partition of a table overlaps nothing.
struct PartitionExtent {
    std::string name;
    std::uint64_t start_sector = 0;
    std::uint64_t sectors = 0;
    std::uint64_t data_size = 0;
};

// "Partition {} (sectors {}-{}) overlaps partition {} (sectors {}-{})" for the first
// two that share a sector, the one starting first named first (table order when
// both start at the same sector). Writing both would leave only the later one.
tl::expected<void, std::string> check_partitions_disjoint(std::span<const PartitionExtent> parts);

}  // namespace kaldur
