// What a partition image needs on the storage, and whether that fits its
// partition: the checks a flash run makes before touching a device and the
// conversion makes before placing an image.
#pragma once

#include <cstdint>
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

}  // namespace kaldur
