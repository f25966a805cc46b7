// An opened package with its header summary and MBR partitions: what `inspect`, `flash`,
// `unpack` and the terminal interface load before they work on a package.
#pragma once

#include <filesystem>
#include <vector>

#include <tl/expected.hpp>

#include "firmware/image_reader.hpp"
#include "firmware/sunxi_mbr.hpp"

namespace kaldur {

struct FirmwareSummary {
    ImageReader image;
    ImageHeader header;
    // Empty when the package has no MBR or it does not parse.
    std::vector<SunxiMbrPartition> partitions;
};

tl::expected<FirmwareSummary, PackerError> load_firmware_summary(const std::filesystem::path& path);

}  // namespace kaldur
