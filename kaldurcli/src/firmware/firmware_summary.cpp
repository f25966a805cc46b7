#include "firmware/firmware_summary.hpp"

#include "firmware/sunxi_mbr.hpp"

namespace kaldur {

tl::expected<FirmwareSummary, PackerError> load_firmware_summary(
    const std::filesystem::path& path) {
    FirmwareSummary summary;
    if (auto opened = open_image(summary.image, path.string()); !opened) {
        return tl::unexpected(opened.error());
    }
    summary.header = summarize_header(summary.image);
    // The table is the first 16 KiB; further copies are never needed here.
    if (auto mbr = read_item_head(summary.image, "mbr", kSunxiMbrSize)) {
        if (auto parsed = parse_sunxi_mbr(*mbr)) summary.partitions = std::move(parsed->partitions);
    }
    return summary;
}

}  // namespace kaldur
