/*
 * Decides from the package and the options alone whether a flash run can go ahead.
 * check_flash_package() loads the partition table through load_run_mbr() and then takes one of two
 * paths: with a custom table it checks the partitions whose contents come from files, otherwise
 * those that select_partitions() picks from the package. Either path checks each partition by
 * itself and collects its extent, and the extents are compared with each other last. The first
 * failure ends the check and is returned as a FlashError.
 */
#include "flash/package_check.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "config/partition.hpp"
#include "firmware/partition_image.hpp"
#include "flash/fes_handler/fes_stage.hpp"
#include "flash/fes_handler/partition/download.hpp"
#include "flash/fes_handler/partition/selection.hpp"
#include "process/global_progress.hpp"

namespace kaldur {

namespace {

tl::unexpected<FlashError> invalid(std::string text) {
    return tl::unexpected(FlashError::invalid_firmware(std::move(text)));
}

// Names asked for with --partitions (partition mode) that the table does not have.
std::vector<std::string> unknown_names(const FlashOptions& options,
                                       std::span<const SunxiMbrPartition> table) {
    // Stays empty outside partition mode or when no names were given, so a leftover name list has
    // no effect in the other modes. Names come back in the order they were asked for.
    std::vector<std::string> unknown;
    if (options.mode != FlashMode::Partition || !options.partitions) return unknown;
    for (const std::string& name : *options.partitions) {
        const bool known = std::any_of(table.begin(), table.end(),
                                       [&](const SunxiMbrPartition& p) { return p.name == name; });
        // A wrong name given twice is listed once: asking for "foo,foo" against a table without it
        // reports a single foo.
        if (!known && std::find(unknown.begin(), unknown.end(), name) == unknown.end())
            unknown.push_back(name);
    }
    return unknown;
}

// The table entry a chosen partition came from (same name and start).
const SunxiMbrPartition* table_entry(std::span<const SunxiMbrPartition> table,
                                     const FlashPartition& partition) {
    // The name alone is not enough of a key when a table repeats it, so the start has to match
    // too. The pointer refers into the caller's table and is valid only as long as that table is.
    for (const SunxiMbrPartition& p : table) {
        if (p.name == partition.name && p.address() == partition.start_sector) return &p;
    }
    return nullptr;
}

// Where a chosen partition lies: its table entry's sectors and the bytes of its image.
PartitionExtent extent_of(const FlashPartition& p, const SunxiMbrPartition* entry,
                          std::uint64_t data_size) {
    // The sector count is 0 both for an entry without a fixed length and when no entry matched;
    // the byte size is passed along in either case.
    return PartitionExtent{p.name, p.start_sector, entry != nullptr ? entry->sectors() : 0,
                           data_size};
}

// The bytes the partition puts on the storage, after the checks that they can be
// read and fit their partition and the FES sector range.
tl::expected<std::uint64_t, FlashError> check_package_partition(
    const ImageReader& package, std::span<const SunxiMbrPartition> table, const FlashPartition& p) {
    auto start = check_start_sector(p);
    if (!start) return tl::unexpected(start.error());
    // Works out the size without handing the data back; the result, not p.size, is what the checks
    // below use and what the caller records in the extent.
    auto data_size = partition_data_size(package, p.image_offset, p.size);
    if (!data_size) {
        const auto* range = data_size.error().get<PackerError::InvalidRange>();
        if (range != nullptr) {
            return invalid(fmt::format(
                "Partition {} image runs past the end of the package ({} bytes at offset {}, "
                "package {} bytes)",
                p.name, p.size, p.image_offset, range->available));
        }
        return invalid(
            fmt::format("Failed to read partition {}: {}", p.name, data_size.error().message()));
    }
    // A length of 0 is the partition that takes the rest of the storage.
    const SunxiMbrPartition* entry = table_entry(table, p);
    // Without a matching entry, or with a length of 0, there is no fixed size to compare with, and
    // the sector range check below is the remaining limit.
    if (entry != nullptr && entry->sectors() != 0) {
        // Clamped so that the multiplication by 512 cannot wrap around to a small limit. An
        // ordinary entry of 2048 sectors gives 1048576 bytes; the largest clamped value gives 2^64
        // - 512.
        const std::uint64_t sectors = std::min<std::uint64_t>(entry->sectors(), UINT64_MAX / 512);
        if (auto r = check_partition_fits(p.name, *data_size, sectors * 512); !r)
            return invalid(r.error());
    }
    // Offset 0 with the full size treats the whole image as one piece, so its entire sector span
    // is tested at once.
    if (auto r = piece_sector(p, *start, 0, *data_size); !r) return tl::unexpected(r.error());
    return *data_size;
}

tl::expected<void, FlashError> check_disjoint(const std::vector<PartitionExtent>& extents) {
    if (auto r = check_partitions_disjoint(extents); !r) return invalid(r.error());
    return {};
}

}  // namespace

std::string joined_names(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names) {
        if (!out.empty()) out += ", ";
        // An empty name is written as two quote characters, so {"boot", ""} gives: boot, "". This
        // also keeps out non-empty after a leading empty name, which the separator test relies on.
        out += name.empty() ? "\"\"" : name;
    }
    return out;
}

bool mbr_is_valid(std::span<const std::uint8_t> mbr) {
    // The length is tested first, so check_sunxi_mbr() is not called on a shorter buffer.
    return mbr.size() >= kMbrMinimumSize && check_sunxi_mbr(mbr).has_value();
}

tl::expected<RunMbr, FlashError> load_run_mbr(const ImageReader& package,
                                              const FlashOptions& options) {
    RunMbr run;
    if (options.custom_mbr) {
        run.bytes = options.custom_mbr->mbr;
    } else {
        const ImageEntry* entry = find_item(package, "mbr");
        // The size comes from the item's entry, before read_item() loads the data, so an oversized
        // item is refused without being read into memory. Exactly 1048576 bytes still passes.
        if (entry != nullptr && entry->length > kMaxMbrItemSize) {
            return invalid(fmt::format("MBR exceeds the {} byte limit ({} bytes)", kMaxMbrItemSize,
                                       entry->length));
        }
        auto item = read_item(package, "mbr");
        if (!item) return tl::unexpected(FlashError::of(FlashError::Kind::MbrNotFound));
        run.bytes = std::move(*item);
    }
    // The table is parsed from the very bytes kept in run.bytes, whichever source they came from,
    // so the two members describe the same table.
    auto table = parse_sunxi_mbr(run.bytes);
    if (!table) return invalid(table.error());
    run.table = std::move(*table);
    return run;
}

tl::expected<void, FlashError> check_flash_package(const ImageReader& package,
                                                   const FlashOptions& options) {
    auto mbr = load_run_mbr(package, options);
    if (!mbr) return tl::unexpected(mbr.error());
    // Parsing has succeeded by now, and its failures carry the parser's own text; this adds the
    // length and validity test that a table must pass to be sent.
    if (!mbr_is_valid(mbr->bytes)) return invalid("Invalid MBR");
    const std::vector<SunxiMbrPartition>& table = mbr->table.partitions;

    std::vector<PartitionExtent> extents;
    // This path returns on its own: the requested names, the package's partition config and its
    // images are not consulted. Sizes are those given with the external partitions.
    if (options.custom_mbr) {
        auto chosen = check_external_partitions(table, options.custom_mbr->external_partitions);
        if (!chosen) return tl::unexpected(chosen.error());
        for (const FlashPartition& p : *chosen) {
            auto start = check_start_sector(p);
            if (!start) return tl::unexpected(start.error());
            if (auto r = piece_sector(p, *start, 0, p.size); !r) return tl::unexpected(r.error());
            extents.push_back(extent_of(p, table_entry(table, p), p.size));
        }
        return check_disjoint(extents);
    }

    // Tested before the selection, so a misspelt name ends the run with an error naming it.
    if (const auto unknown = unknown_names(options, table); !unknown.empty())
        return tl::unexpected(FlashError::partition_not_found(joined_names(unknown)));
    // Missing is allowed (nothing is chosen then); present but unreadable is not.
    if (auto config = read_partition_config(package);
        !config && !config.error().is<PackerError::FileNotFound>()) {
        return invalid(config.error().message());
    }

    // The same choice the FES stage will make, without its lines.
    const ProgressReporter silent(nullptr, global_progress(), false, false);
    for (const FlashPartition& p : select_partitions(silent, package, table, options)) {
        auto data_size = check_package_partition(package, table, p);
        if (!data_size) return tl::unexpected(data_size.error());
        extents.push_back(extent_of(p, table_entry(table, p), *data_size));
    }
    // Needs the complete list, since an overlap shows only between two partitions; a run that
    // selects nothing passes an empty one.
    return check_disjoint(extents);
}

}  // namespace kaldur
