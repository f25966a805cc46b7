/*
 * Turns partition table entries into the list of partitions to write, each with its start sector
 * and the place and size of its data. select_partitions takes package images and leaves out what
 * it cannot match, while check_external_partitions takes files and fails on the first mismatch.
 * The package entries then feed read_partition_slice, which turns offsets within a partition into
 * package offsets and is also how configure_ubifs looks at an image's first bytes. The boot
 * functions are plain lookups from the device's boot file type and storage type to package entry
 * names.
 */
#include "flash/fes_handler/partition/selection.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "config/partition.hpp"
#include "firmware/text.hpp"
#include "flash/device_access.hpp"

namespace kaldur {

namespace {

// Each list must stay in the case its check folds names to: lower for this one, upper for the
// next. The lists also differ in content: "reserve" is only here and "SYSRECOVERY" only there.
constexpr std::array<std::string_view, 3> kUserDataNames = {"udisk", "private", "reserve"};
constexpr std::array<std::string_view, 3> kProtectedNames = {"UDISK", "SYSRECOVERY", "PRIVATE"};
constexpr std::string_view kBootMain = "12345678";

std::string to_lower_unicode(std::string_view utf8) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

// The package image of a partition: by sub type under either main type, then by file name.
std::optional<EntryLocation> locate_image(const ImageReader& package, const std::string& sub_type,
                                          const std::string& download_file) {
    // The order decides between duplicates: an entry under the first main type hides one with the
    // same sub type under the second, and the file name counts only when neither exists.
    if (auto at = entry_location(package, kPartitionMainType, sub_type)) return at;
    if (auto at = entry_location(package, kPartitionMainTypeAlt, sub_type)) return at;
    return entry_location_by_filename(package, download_file);
}

}  // namespace

bool is_user_data_partition(std::string_view name) {
    const std::string lower = to_lower_unicode(name);
    return std::find(kUserDataNames.begin(), kUserDataNames.end(), lower) != kUserDataNames.end();
}

bool is_protected_partition(std::string_view name) {
    const std::string upper = to_upper_unicode(name);
    return std::find(kProtectedNames.begin(), kProtectedNames.end(), upper) !=
           kProtectedNames.end();
}

std::vector<FlashPartition> select_partitions(const ProgressReporter& reporter,
                                              const ImageReader& package,
                                              std::span<const SunxiMbrPartition> mbr_partitions,
                                              const FlashOptions& options) {
    std::vector<PartitionConfig> configs;
    // A config that cannot be read is not an error here. The list stays empty, so each partition
    // that passes the mode filter is then skipped for having no download file.
    if (auto parsed = read_partition_config(package)) configs = std::move(*parsed);

    // A list that is present but empty is not the same as no list: in Partition mode it selects
    // nothing, while a missing list selects everything.
    const bool take_all = options.mode != FlashMode::Partition || !options.partitions.has_value();
    std::vector<FlashPartition> chosen;
    for (const SunxiMbrPartition& part : mbr_partitions) {
        // This mode looks only at the name, so a partition list given along with it has no effect.
        if (options.mode == FlashMode::KeepData) {
            if (is_user_data_partition(part.name)) {
                reporter.report_info(fmt::format("Skipping user data partition: {}", part.name));
                continue;
            }
        } else if (!take_all) {
            const auto& list = *options.partitions;
            // Names are compared exactly, case included, unlike the user data check above.
            if (std::find(list.begin(), list.end(), part.name) == list.end()) {
                reporter.report_info(fmt::format("Skipping partition not in list: {}", part.name));
                continue;
            }
        }
        auto config = std::find_if(configs.begin(), configs.end(),
                                   [&](const PartitionConfig& c) { return c.name == part.name; });
        if (config == configs.end() || config->downloadfile.empty()) {
            reporter.report_debug(
                fmt::format("Partition {} has no download file, skipping", part.name));
            continue;
        }
        std::string sub_type = download_file_subtype(config->downloadfile);
        const std::optional<EntryLocation> image =
            locate_image(package, sub_type, config->downloadfile);
        if (!image) {
            reporter.report_warn(
                fmt::format("Partition image not found: {} ({})", part.name, config->downloadfile));
            continue;
        }
        // Entries keep the order of the partition table. `wrap` is false because
        // check_start_sector refuses wrapping for a partition without an external path.
        chosen.push_back(FlashPartition{
            .name = part.name,
            .download_file = config->downloadfile,
            .sub_type = std::move(sub_type),
            .external_path = std::nullopt,
            .start_sector = part.address(),
            .image_offset = image->offset,
            .size = image->length,
            .wrap = false,
        });
    }
    return chosen;
}

tl::expected<std::vector<FlashPartition>, FlashError> check_external_partitions(
    std::span<const SunxiMbrPartition> mbr_partitions,
    std::span<const ExternalPartition> external) {
    std::vector<FlashPartition> chosen;
    for (const ExternalPartition& ext : external) {
        // The first table entry with the name is used. An error on any external partition discards
        // those already accepted, so the caller gets the full list or none of it.
        auto entry = std::find_if(mbr_partitions.begin(), mbr_partitions.end(),
                                  [&](const SunxiMbrPartition& p) { return p.name == ext.name; });
        if (entry == mbr_partitions.end()) {
            return tl::unexpected(FlashError::invalid_firmware(
                fmt::format("External partition {} is missing from the custom MBR", ext.name)));
        }
        if (entry->address() != ext.start_sector) {
            return tl::unexpected(FlashError::invalid_firmware(fmt::format(
                "External partition {} address does not match the custom MBR", ext.name)));
        }
        // Keeps the capacity in bytes (sectors × 512) inside 64 bits.
        if (entry->lenhi >= 0x800000) {
            return tl::unexpected(FlashError::invalid_firmware(
                fmt::format("External partition {} capacity is too large", ext.name)));
        }
        // Relies on the check above: with lenhi as the upper 32 bits, 0x800000 would mean 2^55
        // sectors or 2^64 bytes, and the product would wrap to a small capacity. Data that fills
        // the partition exactly is accepted.
        if (ext.size > entry->sectors() * 512) {
            return tl::unexpected(FlashError::invalid_firmware(
                fmt::format("External partition {} data exceeds its MBR capacity", ext.name)));
        }
        chosen.push_back(FlashPartition{
            .name = ext.name,
            .download_file = ext.path.string(),
            .sub_type = {},
            .external_path = ext.path,
            .start_sector = ext.start_sector,
            .image_offset = 0,
            .size = ext.size,
            .wrap = ext.wrap,
        });
    }
    return chosen;
}

tl::expected<void, PackerError> read_partition_slice(const ImageReader& package,
                                                     const FlashPartition& partition,
                                                     std::uint64_t start,
                                                     std::span<std::uint8_t> out) {
    const std::uint64_t length = out.size();
    // The order matters: `start` is compared first so that the subtraction cannot go below zero.
    // With a size of 100 and a start of 90, a length of 10 passes and 20 is refused. The last test
    // keeps the sum in the read below from wrapping past 64 bits.
    if (start > partition.size || length > partition.size - start ||
        partition.image_offset > std::numeric_limits<std::uint64_t>::max() - start) {
        return tl::unexpected(PackerError::InvalidRange{start, length, partition.size});
    }
    return read_range_into(package, partition.image_offset + start, out);
}

bool is_ubifs_image(const ImageReader& package, const FlashPartition& partition) {
    std::array<std::uint8_t, 4> head{};
    // An image shorter than four bytes fails the range check and so ends here too.
    if (!read_partition_slice(package, partition, 0, head)) return false;
    // Each byte is widened before its shift; otherwise it would be promoted to a signed int, and a
    // top byte of 0x80 or more would land in the sign bit. Building the word by hand gives the
    // same value on any host byte order.
    const std::uint32_t word =
        static_cast<std::uint32_t>(head[0]) | static_cast<std::uint32_t>(head[1]) << 8 |
        static_cast<std::uint32_t>(head[2]) << 16 | static_cast<std::uint32_t>(head[3]) << 24;
    return word == kUbifsMagic;
}

tl::expected<UbifsResult, FlashError> configure_ubifs(const ProgressReporter& reporter,
                                                      trelk::TrelkDevice& device,
                                                      const ImageReader& package,
                                                      std::span<const FlashPartition> chosen,
                                                      std::uint32_t storage_type) {
    // Decided from the storage type alone, before an image is read.
    if (storage_type == kStorageSdCard || storage_type == kStorageSd1) {
        reporter.report_info("Skipping UBIFS config for SD card storage");
        return UbifsResult{UbifsOutcome::Skipped, {}};
    }
    if (chosen.empty()) {
        reporter.report_info("No partitions to check for UBIFS");
        return UbifsResult{UbifsOutcome::Skipped, {}};
    }
    for (const FlashPartition& part : chosen) {
        // An external partition has no image in the package, so its zero image_offset would make
        // the test read unrelated package bytes.
        if (part.external_path || is_protected_partition(part.name)) continue;
        reporter.report_debug(fmt::format("Checking partition {} for UBIFS", part.name));
        if (!is_ubifs_image(package, part)) continue;
        reporter.report_info(fmt::format("Found UBIFS partition: {}", part.name));
        // The block sent is the same whichever partition matched. One match is enough: the loop
        // returns after the first download, and later partitions are not tested.
        const std::vector<std::uint8_t> config(kUbifsConfigSize, 0);
        if (auto r = dev_download(device, config, 0, trelk::FesDataType::UbifsConfig); !r) {
            return tl::unexpected(FlashError::usb_transfer(r.error()));
        }
        reporter.report_info(fmt::format("UBIFS config set for partition {}", part.name));
        return UbifsResult{UbifsOutcome::Configured, part.name};
    }
    reporter.report_info("No UBIFS partitions found");
    return UbifsResult{UbifsOutcome::NotFound, {}};
}

// The views returned here and by the boot item functions point at string literals, so they stay
// valid for the whole run.
std::optional<std::string_view> preboot_subtype(std::uint32_t boot_file_type) {
    switch (boot_file_type) {
        case 0:
        case 4:
            return "1234567890PREB_0";
        case 1:
            return "TOC0_PREBOOT0000";
        default:
            return std::nullopt;
    }
}

std::optional<BootItem> boot1_item(std::uint32_t boot_file_type, std::uint32_t storage_type) {
    switch (boot_file_type) {
        case 0:
            return BootItem{kBootMain, "UBOOT_0000000000"};
        case 1:
            return BootItem{kBootMain, "TOC1_00000000000"};
        case 4:
            // Only boot file type 4 depends on the storage type; types 0 and 1 have one entry
            // each.
            return storage_type == kStorageSpiNor ? BootItem{kBootMain, "BOOTPKG-NOR00000"}
                                                  : BootItem{kBootMain, "BOOTPKG-00000000"};
        default:
            return std::nullopt;
    }
}

// Always gives an entry, even for a boot file type that boot1_item answers with nothing: whatever
// is not 0 or 4 takes the TOC0 names below. For types 0 and 4, storage types 0 and 5 are the one
// case whose main type is "BOOT".
BootItem boot0_item(std::uint32_t boot_file_type, std::uint32_t storage_type) {
    if (boot_file_type == 0 || boot_file_type == 4) {
        switch (storage_type) {
            case 0:
            case 5:
                return BootItem{"BOOT", "BOOT0_0000000000"};
            case 3:
                return BootItem{kBootMain, "1234567890BNOR_0"};
            case 8:
                return BootItem{kBootMain, "1234567890BUFS_0"};
            default:
                return BootItem{kBootMain, "1234567890BOOT_0"};
        }
    }
    switch (storage_type) {
        case 0:
        case 5:
            return BootItem{kBootMain, "TOC0_NAND0000000"};
        case 1:
        case 6:
            return BootItem{kBootMain, "TOC0_SDCARD00000"};
        case 3:
            return BootItem{kBootMain, "TOC0_SPINOR00000"};
        case 8:
            return BootItem{kBootMain, "TOC0_UFS00000000"};
        default:
            return BootItem{kBootMain, "TOC0_00000000000"};
    }
}

// Gives the same entry as the default branches of boot0_item. For type 0 on storage type 3 it
// offers "1234567890BOOT_0" after "1234567890BNOR_0"; on storage type 1 both are equal, so a
// second lookup would gain nothing.
std::optional<BootItem> boot0_fallback(std::uint32_t boot_file_type) {
    switch (boot_file_type) {
        case 0:
        case 4:
            return BootItem{kBootMain, "1234567890BOOT_0"};
        case 1:
            return BootItem{kBootMain, "TOC0_00000000000"};
        default:
            return std::nullopt;
    }
}

// Adds the sizes as stored, so a sparse image counts with its length in the package. An empty list
// gives 0.
std::uint64_t partitions_total_size(std::span<const FlashPartition> chosen) {
    std::uint64_t total = 0;
    for (const FlashPartition& p : chosen) total += p.size;
    return total;
}

}  // namespace kaldur
