// Programmer images for block storage (SD card, eMMC, SD NAND, UFS): boot
// components at fixed sectors, the partition table, the partitions from the
// logical offset on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "convert/convert.hpp"
#include "convert/flashmap.hpp"
#include "convert/output_file.hpp"
#include "convert/package_source.hpp"
#include "convert/placement.hpp"

namespace kaldur {

inline constexpr std::uint64_t kBoot0Offset = 0x2000;
inline constexpr std::uint64_t kBoot0BackupOffset = 0x20000;
inline constexpr std::uint64_t kBootPackageOffset = 0xC00000;
inline constexpr std::uint64_t kBootPackageBackupOffset = 0x1004000;
inline constexpr std::uint64_t kGptTableLimit = 16384;
inline constexpr std::uint64_t kMbrTableLimit = 65536;
inline constexpr std::uint64_t kBlockPartitionsGap = 0x10000;
inline constexpr std::uint64_t kDefaultSdmmcLogicOffset = 40960;  // sectors, 20 MiB

// "sdcard", "emmc" (also for sdnand), "ufs".
std::string_view block_target_name(ConvertTarget target);

struct BootComponent {
    std::string_view label;
    std::string_view sub_type;
};
struct BootComponents {
    BootComponent boot0;
    BootComponent boot_package;
};
BootComponents boot_components(ConvertTarget target, bool secure);

// A partition table already in the output, kept to tell whether a piece
// placed later covers any of its bytes, or any the table's checksums cover.
struct PlacedTable {
    std::string_view name;  // "primary GPT", "backup GPT", "MBR"
    std::uint64_t offset = 0;
    std::span<const std::uint8_t> bytes;
    std::optional<ChecksummedTable> checksummed;
};

// Writes one boot component at both offsets, or warns and leaves it out.
tl::expected<void, std::string> place_boot_component(const Package& package, OutputFile& out,
                                                     std::string_view label,
                                                     std::string_view sub_type,
                                                     std::uint64_t offset1, std::uint64_t offset2,
                                                     std::span<const PlacedTable> tables = {});

// The block layout into `output`; returns the final output size.
tl::expected<std::uint64_t, std::string> convert_block(const Package& package,
                                                       const std::vector<PartitionLayout>& layout,
                                                       const std::optional<FlashMap>& flash_map,
                                                       const ConvertOptions& options,
                                                       const std::filesystem::path& output,
                                                       bool secure);

}  // namespace kaldur
