// Conversion of an IMAGEWTY package into one flat programmer image: a file that
// a programmer copies onto the storage from its first byte.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "firmware/image_reader.hpp"

namespace kaldur {

// Numeric values are the order in which the command line lists them.
enum class ConvertTarget : std::uint8_t { Spinor = 0, Sdcard = 1, Emmc = 2, Sdnand = 3, Ufs = 4 };
enum class SecureMode : std::uint8_t { Auto = 0, Enabled = 1, Disabled = 2 };

// The command-line value names ("spinor", "sdcard", "emmc", "sdnand", "ufs").
std::string_view to_string(ConvertTarget target);
std::optional<ConvertTarget> parse_convert_target(std::string_view text);
// "auto", "enabled", "disabled".
std::string_view to_string(SecureMode mode);
std::optional<SecureMode> parse_secure_mode(std::string_view text);

struct ConvertOptions {
    std::filesystem::path firmware;
    std::optional<std::filesystem::path> output;
    ConvertTarget target = ConvertTarget::Emmc;
    std::optional<std::uint64_t> logic_offset;  // 512-byte sectors
    std::optional<std::uint64_t> uboot_start;   // 512-byte sectors, SPI NOR only
    std::uint64_t nor_size = 16;                // MiB, SPI NOR only
    std::string storage_size = "auto";
    SecureMode secure = SecureMode::Auto;
};

struct ConvertResult {
    std::filesystem::path output;
    std::uint64_t size = 0;  // bytes
};

// One partition to place, from one section of the package's sys_partition text.
struct PartitionLayout {
    std::string name;
    std::string download_file;  // empty when the section names no file
    std::uint64_t size_bytes = 0;
};

// The whole conversion. Blocks on file input and output; run it off the caller's
// event loop. Errors are the user-facing texts.
tl::expected<ConvertResult, std::string> convert_firmware(const ConvertOptions& options);

// The output used when none is given: the firmware's stem with "_full_img.bin"
// (spinor) or "_programmer.bin" beside the firmware.
std::filesystem::path default_output_path(const std::filesystem::path& firmware,
                                          ConvertTarget target);

// Refuses an output that is the input file, whatever path spells it.
tl::expected<void, std::string> check_output_differs(const std::filesystem::path& firmware,
                                                     const std::filesystem::path& output);

// "--storage-size": bytes, or nothing for automatic ("", "auto").
tl::expected<std::optional<std::uint64_t>, std::string> parse_storage_size(std::string_view text);

// The secure-boot flag of the package's flashing U-Boot (byte 1286 of the uboot item).
bool uboot_secure_flag(const ImageReader& package);

// Partition sections of the package's sys_partition text, in text order.
tl::expected<std::vector<PartitionLayout>, std::string> partition_layout(
    const ImageReader& package);

// The flash run's refusal of overlapping partitions, for the partitions of `layout`
// that the conversion places: no two may share a sector in the package's sunxi MBR
// (the table the device reads them by). Nothing to check without a readable MBR.
tl::expected<void, std::string> check_layout_overlaps(const ImageReader& package,
                                                      const std::vector<PartitionLayout>& layout);

}  // namespace kaldur
