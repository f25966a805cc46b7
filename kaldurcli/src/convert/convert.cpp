/*
 * Checks a conversion request, gathers what both image layouts need and hands over to
 * convert_spinor or convert_block. convert_firmware compares the paths before it opens the
 * package, then derives the partition layout, the flash map and the secure setting from it. The
 * remaining functions are its steps, plus the conversions between option texts and enum values.
 * Failures come back as message texts. An absent or unreadable optional item, such as the MBR or
 * the secure flag, falls back to a default instead.
 */
#include "convert/convert.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <system_error>

#include <fmt/format.h>

#include "config/partition.hpp"
#include "convert/block.hpp"
#include "convert/convert_internal.hpp"
#include "convert/flashmap.hpp"
#include "convert/output_file.hpp"
#include "convert/package_source.hpp"
#include "convert/spinor.hpp"
#include "firmware/partition_image.hpp"
#include "firmware/sunxi_mbr.hpp"
#include "process/logging.hpp"

namespace kaldur {

using namespace convert_detail;

namespace {

constexpr std::uint64_t kUbootSecureMinimum = 1296;
// The offset is within the item whenever its length reaches kUbootSecureMinimum, which
// uboot_secure_flag tests first.
constexpr std::uint64_t kUbootSecureByte = 1286;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

std::string io_text(const std::error_code& ec) {
    return IoError::from_code(ec).message();
}

}  // namespace

// parse_convert_target compares against these names, so changing one also changes the text that is
// accepted.
std::string_view to_string(ConvertTarget target) {
    switch (target) {
        case ConvertTarget::Spinor:
            return "spinor";
        case ConvertTarget::Sdcard:
            return "sdcard";
        case ConvertTarget::Emmc:
            return "emmc";
        case ConvertTarget::Sdnand:
            return "sdnand";
        case ConvertTarget::Ufs:
            return "ufs";
    }
    return "emmc";
}

// The match is exact and case matters: "emmc" is found, "eMMC" is not. A new target must be added
// to this list as well as to to_string, or its name will not parse.
std::optional<ConvertTarget> parse_convert_target(std::string_view text) {
    for (auto t : {ConvertTarget::Spinor, ConvertTarget::Sdcard, ConvertTarget::Emmc,
                   ConvertTarget::Sdnand, ConvertTarget::Ufs}) {
        if (to_string(t) == text) return t;
    }
    return std::nullopt;
}

std::string_view to_string(SecureMode mode) {
    switch (mode) {
        case SecureMode::Auto:
            return "auto";
        case SecureMode::Enabled:
            return "enabled";
        case SecureMode::Disabled:
            return "disabled";
    }
    return "auto";
}

// Works like parse_convert_target, with the names from to_string; unknown text gives nothing, not
// Auto.
std::optional<SecureMode> parse_secure_mode(std::string_view text) {
    for (auto m : {SecureMode::Auto, SecureMode::Enabled, SecureMode::Disabled}) {
        if (to_string(m) == text) return m;
    }
    return std::nullopt;
}

// Stays in the firmware's folder and drops only the last extension: "a/fw.1.img" becomes
// "a/fw.1_programmer.bin", or "a/fw.1_full_img.bin" for Spinor.
std::filesystem::path default_output_path(const std::filesystem::path& firmware,
                                          ConvertTarget target) {
    std::filesystem::path out = firmware;
    const std::string suffix =
        target == ConvertTarget::Spinor ? "_full_img.bin" : "_programmer.bin";
    out.replace_filename(firmware.stem().string() + suffix);
    return out;
}

tl::expected<void, std::string> check_output_differs(const std::filesystem::path& firmware,
                                                     const std::filesystem::path& output) {
    constexpr std::string_view kSame = "Output path must differ from the input firmware path";
    if (firmware == output) return tl::unexpected(std::string(kSame));
    std::error_code ec;
    // canonical needs an existing path, and an output that does not exist yet cannot be the input.
    if (!std::filesystem::exists(output, ec)) return {};
    // Resolves relative parts and symbolic links, so that "./fw.img" and a link to the package are
    // recognised as the same file.
    const auto input = std::filesystem::canonical(firmware, ec);
    if (ec) return tl::unexpected(fmt::format("Failed to resolve input path: {}", io_text(ec)));
    const auto resolved = std::filesystem::canonical(output, ec);
    if (ec) return tl::unexpected(fmt::format("Failed to resolve output path: {}", io_text(ec)));
    if (input == resolved) return tl::unexpected(std::string(kSame));
    // A second hard link to the package is the package too: truncating it would destroy the input.
    if (std::filesystem::equivalent(input, resolved, ec) && !ec)
        return tl::unexpected(std::string(kSame));
    return {};
}

tl::expected<std::optional<std::uint64_t>, std::string> parse_storage_size(std::string_view text) {
    std::string s(trim(text));
    std::transform(s.begin(), s.end(), s.begin(), [](char c) {
        return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
    // The empty optional means that no size was asked for; it is a success, unlike the error for
    // malformed text.
    if (s.empty() || s == "auto") return std::optional<std::uint64_t>{};

    // Units are powers of 1024, with or without the "b". A lone "b" is no unit, so "512b" is
    // invalid while "512" means bytes.
    constexpr std::array<std::pair<std::string_view, std::uint64_t>, 6> kUnits = {{
        {"gb", 1ULL << 30},
        {"mb", 1ULL << 20},
        {"kb", 1ULL << 10},
        {"g", 1ULL << 30},
        {"m", 1ULL << 20},
        {"k", 1ULL << 10},
    }};
    std::string_view number = s;
    std::uint64_t unit = 1;
    for (const auto& [suffix, factor] : kUnits) {
        if (number.ends_with(suffix)) {
            number.remove_suffix(suffix.size());
            unit = factor;
            break;
        }
    }
    // Allows space before the unit: "8 GB" is lowercased, loses "gb", becomes "8" and gives 8 *
    // 2^30 = 8589934592.
    number = trim(number);
    const auto invalid = [&] {
        return tl::unexpected(fmt::format("Invalid storage size: {}", text));
    };
    if (!number.empty() && number.front() == '+') number.remove_prefix(1);
    // Catches a unit or a sign with no digits, such as "g" or "+".
    if (number.empty()) return invalid();
    std::uint64_t value = 0;
    for (char c : number) {
        if (c < '0' || c > '9') return invalid();
        // Digits that exceed 64 bits count as invalid text; a number that fits but overflows once
        // multiplied by its unit gets the separate overflow message below.
        auto next = checked_mul(value, 10);
        if (next) next = checked_add(*next, static_cast<std::uint64_t>(c - '0'));
        if (!next) return invalid();
        value = *next;
    }
    auto bytes = checked_mul(value, unit);
    if (!bytes) return tl::unexpected(fmt::format("Storage size overflows u64: {}", text));
    return std::optional<std::uint64_t>(*bytes);
}

// Every doubt reads as not secure: no such item, a package that is not loaded, an entry out of
// range or too short, or a failed read.
bool uboot_secure_flag(const ImageReader& package) {
    const auto types = lookup_item("uboot");
    if (!types || !package.loaded()) return false;
    const ImageEntry* uboot = find_entry(package, types->main_type, types->sub_type);
    // Only one byte is needed; the rest of the item is not read.
    if (uboot == nullptr || !entry_in_range(package, *uboot) || uboot->length < kUbootSecureMinimum)
        return false;
    std::array<std::uint8_t, 1> flag{};
    if (!read_range_into(package, uboot->offset + kUbootSecureByte, flag)) return false;
    return flag[0] != 0;
}

tl::expected<std::vector<PartitionLayout>, std::string> partition_layout(
    const ImageReader& package) {
    auto parts = read_partition_config(package);
    if (!parts) {
        // One too long to be real is refused rather than silently left out.
        if (parts.error().is<PackerError::ParseError>()) {
            return tl::unexpected(
                fmt::format("Failed to load firmware: {}", parts.error().message()));
        }
        // Any other error ends up here with an empty layout, which still succeeds and leaves the
        // image with table and boot components.
        logging::warn(kLog, "sys_partition was not found; converting boot components only");
        return std::vector<PartitionLayout>{};
    }
    std::vector<PartitionLayout> layout;
    for (PartitionConfig& part : *parts) {
        // Sizes in the text are sectors: 32768 becomes 16777216 bytes. The label uses the name, so
        // this must stay before the move below.
        auto bytes = mul_or(part.size, 512, fmt::format("Partition {} size", part.name));
        if (!bytes) return tl::unexpected(bytes.error());
        layout.push_back({std::move(part.name), std::move(part.downloadfile), *bytes});
    }
    return layout;
}

// Compares the images by the addresses in the sunxi MBR, not by the positions convert_block will
// give them. Without an MBR that can be read and parsed there is nothing to compare, and the check
// passes. Only partitions that have an image in the package and a record of the same name in the
// MBR take part.
tl::expected<void, std::string> check_layout_overlaps(const ImageReader& package,
                                                      const std::vector<PartitionLayout>& layout) {
    const ImageEntry* mbr_entry = find_item(package, "mbr");
    if (mbr_entry == nullptr) return {};
    auto bytes = read_entry_head(package, *mbr_entry, kSunxiMbrSize);
    if (!bytes) return {};
    auto mbr = parse_sunxi_mbr(*bytes);
    if (!mbr) return {};
    std::vector<PartitionExtent> extents;
    for (const PartitionLayout& part : layout) {
        if (part.download_file.empty()) continue;
        const ImageEntry* image =
            find_entry_by_subtype(package, download_file_subtype(part.download_file));
        if (image == nullptr) continue;  // left out with a warning
        const auto entry =
            std::find_if(mbr->partitions.begin(), mbr->partitions.end(),
                         [&](const SunxiMbrPartition& p) { return p.name == part.name; });
        if (entry == mbr->partitions.end()) continue;
        // An image that cannot be sized fails later, where it is placed.
        const std::uint64_t data_size =
            partition_data_size(package, image->offset, image->length).value_or(image->length);
        extents.push_back(
            PartitionExtent{part.name, entry->address(), entry->sectors(), data_size});
    }
    return check_partitions_disjoint(extents);
}

tl::expected<ConvertResult, std::string> convert_firmware(const ConvertOptions& options) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(options.firmware, ec)) {
        return tl::unexpected(
            fmt::format("Firmware file not found: {}", options.firmware.string()));
    }
    const std::filesystem::path output =
        options.output ? *options.output : default_output_path(options.firmware, options.target);
    // These checks come before the package is opened, and well before any output is created.
    if (auto r = check_output_differs(options.firmware, output); !r)
        return tl::unexpected(r.error());
    if (auto r = check_output_target(output); !r) return tl::unexpected(r.error());

    auto package = Package::open(options.firmware);
    if (!package) return tl::unexpected(package.error());

    auto layout = partition_layout(package->reader());
    if (!layout) return tl::unexpected(layout.error());
    if (auto r = check_layout_overlaps(package->reader(), *layout); !r)
        return tl::unexpected(r.error());
    const std::optional<FlashMap> flash_map = find_flashmap(package->reader());

    // Decides which boot components convert_block picks. Auto asks the package, the other modes
    // override it; convert_spinor is not given the result.
    bool secure = false;
    switch (options.secure) {
        case SecureMode::Enabled:
            secure = true;
            break;
        case SecureMode::Disabled:
            secure = false;
            break;
        case SecureMode::Auto:
            secure = uboot_secure_flag(package->reader());
            break;
    }

    auto size = options.target == ConvertTarget::Spinor
                    ? convert_spinor(*package, *layout, flash_map, options, output)
                    : convert_block(*package, *layout, flash_map, options, output, secure);
    if (!size) return tl::unexpected(size.error());
    return ConvertResult{output, *size};
}

}  // namespace kaldur
