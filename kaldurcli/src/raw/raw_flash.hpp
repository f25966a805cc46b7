// Preparation of a raw-image flash: a one-partition sunxi MBR whose partition
// "raw" covers the image, and the image as an external partition, handed to the
// ordinary flash run together with the private boot package.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "firmware/image_reader.hpp"
#include "flash/flash_options.hpp"

namespace kaldur {

// Numeric values are the order in which the command line lists them.
enum class RawMode : std::uint8_t { Command = 0, LogicOffset = 1 };
enum class RawStorage : std::uint8_t { Sdmmc = 0, Ufs = 1, Nor = 2 };

// "command", "logic-offset".
std::string_view to_string(RawMode mode);
std::optional<RawMode> parse_raw_mode(std::string_view text);
// "sdmmc", "ufs", "nor".
std::string_view to_string(RawStorage storage);
std::optional<RawStorage> parse_raw_storage(std::string_view text);

struct RawOptions {
    std::filesystem::path firmware;  // the private boot package
    std::filesystem::path image;     // the plain disk image
    RawMode mode = RawMode::LogicOffset;
    RawStorage storage = RawStorage::Sdmmc;
    std::optional<std::uint64_t> logic_offset;  // 512-byte sectors
    std::optional<std::uint8_t> bus;
    std::optional<std::uint8_t> port;
};

inline constexpr std::uint64_t kRawSectorSpace = 4294967296ULL;  // 2^32 sectors
// The MBR copies must fit the MBR area that vendor layouts reserve (16 MiB);
// a copy count beyond that is refused before anything is reserved.
inline constexpr std::uint64_t kRawMbrMaxBytes = 16ULL << 20;

// C copies of the 16384-byte raw MBR block for a partition "raw" at `start_sector`
// of `length_sectors`, each with its index and CRC-32.
tl::expected<std::vector<std::uint8_t>, std::string> build_raw_mbr(std::uint32_t copies,
                                                                   std::uint64_t start_sector,
                                                                   std::uint64_t length_sectors);

struct RawFlashPlan {
    ImageReader package;
    FlashOptions options;
};

// Reads files only; talks to no device.
tl::expected<RawFlashPlan, std::string> run_raw_flash(const RawOptions& options);

}  // namespace kaldur
