#include "convert/spinor.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "convert/convert_internal.hpp"
#include "process/logging.hpp"

namespace kaldur {

using namespace convert_detail;

namespace {

constexpr std::string_view kBoot0SubType = "1234567890BNOR_0";
constexpr std::string_view kBootPackageSubType = "BOOTPKG-NOR00000";
constexpr std::string_view kGptSubType = "1234567890___GPT";
constexpr std::string_view kWriteFailed = "Failed to write output file: ";

tl::expected<void, std::string> place_nor_partition(OutputFile& out, const Package& package,
                                                    const PartitionLayout& part,
                                                    std::uint64_t offset) {
    if (part.download_file.empty()) {
        logging::debug(kLogSpinor, "Partition {} has no download file", part.name);
        return {};
    }
    const std::string sub_type = download_file_subtype(part.download_file);
    const ImageEntry* entry = find_entry_by_subtype(package.reader(), sub_type);
    if (entry == nullptr) {
        logging::warn(kLogSpinor, "Partition file not found: {} -> {} ({})", part.name,
                      part.download_file, sub_type);
        return {};
    }
    EntrySource source(package, *entry, "partition " + part.name);
    if (auto r = source.check(); !r) return r;
    if (entry->length > part.size_bytes) {
        return tl::unexpected(
            fmt::format("Partition {} file size exceeds partition size", part.name));
    }
    if (auto r = source.copy_to(out, offset, 0, entry->length, kWriteFailed); !r) return r;
    logging::info(kLogSpinor, "Partition {} loaded: {} bytes at offset {}", part.name,
                  entry->length, offset);
    return {};
}

}  // namespace

tl::expected<void, std::string> place_nor_component(OutputFile& out, std::uint64_t nor_size,
                                                    const Package& package, std::string_view label,
                                                    std::string_view sub_type,
                                                    std::uint64_t offset) {
    const ImageEntry* entry = find_entry_by_subtype(package.reader(), sub_type);
    if (entry == nullptr) {
        logging::warn(kLogSpinor, "{} not found in firmware (subtype: {})", label, sub_type);
        return {};
    }
    EntrySource source(package, *entry, std::string(label));
    if (auto r = source.check(); !r) return r;
    auto end = checked_add(offset, entry->length);
    if (!end) return tl::unexpected(fmt::format("{} range overflows u64", label));
    if (*end > nor_size) return tl::unexpected(fmt::format("{} exceeds NOR size", label));
    if (auto r = source.copy_to(out, offset, 0, entry->length, kWriteFailed); !r) return r;
    logging::info(kLogSpinor, "{} loaded: {} bytes at offset {}", label, entry->length, offset);
    return {};
}

tl::expected<std::uint64_t, std::string> convert_spinor(const Package& package,
                                                        const std::vector<PartitionLayout>& layout,
                                                        const std::optional<FlashMap>& flash_map,
                                                        const ConvertOptions& options,
                                                        const std::filesystem::path& output) {
    std::uint64_t logic_sectors = kDefaultNorLogicOffset;
    if (options.logic_offset) {
        logic_sectors = *options.logic_offset;
    } else if (flash_map && flash_map->nor_logic_offset) {
        logic_sectors = *flash_map->nor_logic_offset;
    }
    auto logic = mul_or(logic_sectors, 512, "Logic offset");
    if (!logic) return tl::unexpected(logic.error());

    std::uint64_t uboot_sectors = kDefaultNorUbootStart;
    if (options.uboot_start) {
        uboot_sectors = *options.uboot_start;
    } else if (flash_map && flash_map->nor_uboot_start) {
        uboot_sectors = *flash_map->nor_uboot_start;
    }
    auto uboot = mul_or(uboot_sectors, 512, "U-Boot offset");
    if (!uboot) return tl::unexpected(uboot.error());

    auto nor = mul_or(options.nor_size, 1048576, "NOR size");
    if (!nor) return tl::unexpected(nor.error());
    const std::uint64_t N = *nor;

    logging::info(kLog, "Converting SPI NOR image: logic_offset={} sectors, uboot_start={} sectors",
                  logic_sectors, uboot_sectors);
    if (N == 0) return tl::unexpected(std::string("NOR size must be greater than zero"));

    // The whole layout must fit before anything is reserved or read.
    auto start = checked_add(*logic, kNorPartitionsGap);
    if (!start) return tl::unexpected(std::string("Partition start offset overflows u64"));
    for (std::uint64_t at = *start; const PartitionLayout& part : layout) {
        auto end = checked_add(at, part.size_bytes);
        if (!end) return tl::unexpected(fmt::format("Partition {} range overflows u64", part.name));
        if (*end > N)
            return tl::unexpected(fmt::format("Partition {} exceeds NOR size", part.name));
        at = *end;
    }

    const std::filesystem::path destination = output_destination(output);
    PendingOutput pending;
    auto out = pending.create(destination);
    if (!out) {
        return tl::unexpected(fmt::format("Failed to create output file {}: {}", output.string(),
                                          out.error().message()));
    }
    // The image lives on disk, not in memory: the chip's size is reserved there
    // up front, so a size that cannot be met fails before anything is written.
    if (auto r = out->reserve(N); !r) {
        return tl::unexpected(
            fmt::format("Failed to allocate NOR output buffer: {}", r.error().message()));
    }
    if (auto r = out->fill(0, N, {0xFF, 0xFF, 0xFF, 0xFF}); !r) {
        return tl::unexpected(fmt::format("{}{}", kWriteFailed, r.error().message()));
    }

    if (auto r = place_nor_component(*out, N, package, "Boot0", kBoot0SubType, 0); !r)
        return tl::unexpected(r.error());
    if (auto r = place_nor_component(*out, N, package, "U-Boot", kBootPackageSubType, *uboot); !r)
        return tl::unexpected(r.error());
    if (auto r = place_nor_component(*out, N, package, "GPT", kGptSubType, *logic); !r)
        return tl::unexpected(r.error());

    std::uint64_t offset = *start;
    for (const PartitionLayout& part : layout) {
        if (auto r = place_nor_partition(*out, package, part, offset); !r)
            return tl::unexpected(r.error());
        offset += part.size_bytes;
    }

    if (auto r = out->close(); !r)
        return tl::unexpected(fmt::format("{}{}", kWriteFailed, r.error().message()));
    if (auto r = pending.commit(destination); !r) {
        return tl::unexpected(fmt::format("Failed to create output file {}: {}", output.string(),
                                          r.error().message()));
    }
    return N;
}

}  // namespace kaldur
