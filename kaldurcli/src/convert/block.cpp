/*
 * Lays out a block-storage image in one output file: table first, then the two boot components at
 * fixed offsets, then the partitions one after another from the logical offset plus a gap.
 * convert_block computes and checks all sizes before it creates the file, then passes the same
 * OutputFile to each placing function. The tables already written are kept in TableBytes, so that
 * each later piece can be compared with them and a warning logged where it covers them. Absent
 * pieces are left out with a log message, while read, write and size errors end the conversion
 * before the file takes its final name.
 */
#include "convert/block.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "convert/convert_internal.hpp"
#include "convert/gpt.hpp"
#include "convert/sparse_expand.hpp"
#include "firmware/partition_image.hpp"
#include "process/logging.hpp"

namespace kaldur {

using namespace convert_detail;

namespace {

constexpr std::string_view kGptSubType = "1234567890___GPT";
constexpr std::string_view kMbrSubType = "1234567890___MBR";

// Non-zero table bytes under [offset, offset + length).
std::uint64_t covered_table_bytes(const PlacedTable& table, std::uint64_t offset,
                                  std::uint64_t length) {
    // Intersects the two ranges. With a 16384-byte table at 0 and a piece of 40000 bytes at 8192,
    // begin is 8192 and end 16384, so the second half of the table is scanned.
    const std::uint64_t begin = std::max(offset, table.offset);
    const std::uint64_t end = std::min(offset + length, table.offset + table.bytes.size());
    if (begin >= end) return 0;
    // Positions are in the output file, so the table's own offset is subtracted to index its
    // bytes.
    const auto part = table.bytes.subspan(static_cast<std::size_t>(begin - table.offset),
                                          static_cast<std::size_t>(end - begin));
    return static_cast<std::uint64_t>(
        std::count_if(part.begin(), part.end(), [](std::uint8_t b) { return b != 0; }));
}

// Zero bytes count too where a checksum covers them: the table no longer
// verifies, whatever the piece replaced.
void warn_covered_tables(std::span<const PlacedTable> tables, std::string_view label,
                         std::uint64_t offset, std::uint64_t length) {
    // The count looks at the table's bytes as they were placed, not at the file, so it stays right
    // even after an earlier piece has overwritten them. Covering a table only warns; the later
    // piece still wins.
    for (const PlacedTable& table : tables) {
        if (const std::uint64_t n = covered_table_bytes(table, offset, length); n > 0) {
            logging::warn(kLogBlock, "{} at sector {} overwrites {} non-zero bytes of the {}",
                          label, offset / 512, n, table.name);
        }
        if (!table.checksummed) continue;
        for (const std::string& covered :
             covered_checksummed(*table.checksummed, byte_range(offset, length))) {
            logging::warn(kLogBlock, "{} at sector {} overwrites {}", label, offset / 512, covered);
        }
    }
}

// Sends bytes in memory through the same writer as the package entries.
tl::expected<std::uint64_t, std::string> write_bytes(OutputFile& out, std::uint64_t offset,
                                                     std::span<const std::uint8_t> bytes) {
    return expand_sparse_into(out, offset, MemorySource(bytes));
}

// The partition table as placed, so that later placements can tell what they cover.
struct TableBytes {
    Bytes primary;
    Bytes backup;
    Bytes mbr;
    // The spans in here stay valid only while the three buffers above are neither resized nor
    // reassigned, so each buffer must have its final content before its entry is added.
    std::vector<PlacedTable> placed;  // refers to the bytes above
};

// Writes the partition table (GPT in both forms, or the sunxi MBR) into `placed`.
tl::expected<void, std::string> place_partition_table(const Package& package, OutputFile& out,
                                                      std::uint64_t logic,
                                                      std::uint64_t target_size,
                                                      TableBytes& placed) {
    const ImageReader& reader = package.reader();
    // A GPT takes precedence: the MBR is looked for only when the package has no GPT entry. The
    // GPT is written twice, at 0 and at `logic`, the MBR once, at `logic`.
    if (const ImageEntry* gpt = find_entry_by_subtype(reader, kGptSubType); gpt != nullptr) {
        auto bytes = read_entry_head(reader, *gpt, kGptTableLimit);
        if (!bytes)
            return tl::unexpected(
                fmt::format("Failed to extract GPT: {}", bytes.error().message()));
        Bytes table = std::move(*bytes);
        // A table that is too small or cannot be adjusted is still written; the conversion goes on
        // with a warning.
        if (table.size() < kGptMinimumBuffer) {
            logging::warn(kLogBlock, "GPT data is too small: {} bytes", table.size());
        } else if (auto last = adjust_primary_gpt(table, target_size); last) {
            logging::info(kLogBlock, "GPT last_usable_lba adjusted to {}", *last);
        } else {
            logging::warn(kLogBlock, "GPT modification failed: {}", last.error());
        }
        if (auto r = write_bytes(out, 0, table); !r) return tl::unexpected(r.error());
        // The backup is made from the primary after its adjustment, so both copies start from the
        // same last usable LBA.
        Bytes backup = table;
        if (auto r = make_backup_gpt(backup, target_size); !r) {
            logging::warn(kLogBlock, "Backup GPT modification failed: {}", r.error());
            // Goes back to the primary's bytes, so that a conversion that failed halfway does not
            // reach the output.
            backup = table;
        }
        if (auto r = write_bytes(out, logic, backup); !r) return tl::unexpected(r.error());
        // Both buffers move to their final place before any span to them is taken below.
        placed.primary = std::move(table);
        placed.backup = std::move(backup);
        // The backup copy keeps the primary's layout: its entries lie where the
        // primary header puts them, counted from the copy's start.
        auto sums = gpt_checksummed("primary GPT", 0, placed.primary.size(), placed.primary);
        placed.placed.push_back({"primary GPT", 0, placed.primary, sums});
        // Runs while only the primary is in the list; with the backup already added, it would be
        // reported as overwriting itself. It finds something when a small logical offset puts the
        // copy inside the primary, for example 16 sectors (byte 8192) with a 16384-byte table.
        warn_covered_tables(placed.placed, "Backup GPT", logic, placed.backup.size());
        // The checksummed ranges were worked out for a table starting at 0, and are shifted by
        // `logic` for the copy.
        if (sums) sums = moved_checksummed(std::move(*sums), "backup GPT", logic);
        placed.placed.push_back({"backup GPT", logic, placed.backup, std::move(sums)});
        return {};
    }
    if (const ImageEntry* mbr = find_entry_by_subtype(reader, kMbrSubType); mbr != nullptr) {
        auto bytes = read_entry_head(reader, *mbr, kMbrTableLimit);
        if (!bytes)
            return tl::unexpected(
                fmt::format("Failed to extract MBR: {}", bytes.error().message()));
        if (auto r = write_bytes(out, logic, *bytes); !r) return tl::unexpected(r.error());
        placed.mbr = std::move(*bytes);
        placed.placed.push_back(
            {"MBR", logic, placed.mbr, sunxi_mbr_checksummed("MBR", logic, placed.mbr.size())});
        return {};
    }
    logging::warn(kLogBlock, "GPT/MBR not found in firmware");
    return {};
}

// A partition without a download file, or whose file is not in the package, is no error: its range
// is simply not written. The caller advances by the partition's size either way, so the ones after
// it keep their positions.
tl::expected<void, std::string> place_partition(const Package& package, OutputFile& out,
                                                const PartitionLayout& part, std::uint64_t offset,
                                                std::span<const PlacedTable> tables) {
    if (part.download_file.empty()) {
        logging::debug(kLogBlock, "Partition {} has no download file", part.name);
        return {};
    }
    const std::string sub_type = download_file_subtype(part.download_file);
    const ImageEntry* entry = find_entry_by_subtype(package.reader(), sub_type);
    if (entry == nullptr) {
        logging::warn(kLogBlock, "Partition file not found: {} -> {} ({})", part.name,
                      part.download_file, sub_type);
        return {};
    }
    EntrySource source(package, *entry, "partition " + part.name);
    if (auto r = source.check(); !r) return r;
    // The size held against the partition comes from partition_data_size, not from the stored
    // entry length, and it is checked before the first byte is written, because the next partition
    // begins right at this one's end.
    auto data_size = partition_data_size(package.reader(), entry->offset, entry->length);
    if (!data_size) {
        return tl::unexpected(fmt::format("Failed to extract partition {}: {}", part.name,
                                          data_size.error().message()));
    }
    if (auto r = check_partition_fits(part.name, *data_size, part.size_bytes); !r) return r;
    auto written = expand_sparse_into(out, offset, source);
    if (!written) return tl::unexpected(written.error());
    // Uses the count actually written, which is what can have covered a table.
    warn_covered_tables(tables, "Partition " + part.name, offset, *written);
    logging::info(kLogBlock, "Partition {} loaded: {} bytes at sector {}", part.name, *written,
                  offset / 512);
    return {};
}

}  // namespace

// Sdnand shares the name "emmc" here, unlike in to_string; the result goes into the log message of
// convert_block.
std::string_view block_target_name(ConvertTarget target) {
    switch (target) {
        case ConvertTarget::Sdcard:
            return "sdcard";
        case ConvertTarget::Ufs:
            return "ufs";
        case ConvertTarget::Emmc:
        case ConvertTarget::Sdnand:
        case ConvertTarget::Spinor:
            break;
    }
    return "emmc";
}

// UFS changes only the first component's sub type; the second depends on `secure` alone. The
// labels are used in messages, the sub types for the lookup in the package.
BootComponents boot_components(ConvertTarget target, bool secure) {
    const bool ufs = target == ConvertTarget::Ufs;
    if (secure) {
        return {{"TOC0", ufs ? "TOC0_UFS00000000" : "TOC0_SDCARD00000"},
                {"TOC1", "TOC1_00000000000"}};
    }
    return {{"Boot0", ufs ? "1234567890BUFS_0" : "1234567890BOOT_0"},
            {"BOOTPKG", "BOOTPKG-00000000"}};
}

// The same source is expanded twice, once for each offset, and each copy is checked against the
// tables on its own, since a table may lie under only one of them. With the default empty `tables`
// no such warning is given. If the second write fails, the first copy is already in the file, so
// the caller must give up the output.
tl::expected<void, std::string> place_boot_component(const Package& package, OutputFile& out,
                                                     std::string_view label,
                                                     std::string_view sub_type,
                                                     std::uint64_t offset1, std::uint64_t offset2,
                                                     std::span<const PlacedTable> tables) {
    const ImageEntry* entry = find_entry_by_subtype(package.reader(), sub_type);
    if (entry == nullptr) {
        logging::warn(kLogBlock, "{} not found in firmware (subtype: {})", label, sub_type);
        return {};
    }
    EntrySource source(package, *entry, std::string(label));
    if (auto r = source.check(); !r) return r;
    auto first = expand_sparse_into(out, offset1, source);
    if (!first) return tl::unexpected(first.error());
    warn_covered_tables(tables, label, offset1, *first);
    auto second = expand_sparse_into(out, offset2, source);
    if (!second) return tl::unexpected(second.error());
    warn_covered_tables(tables, label, offset2, *second);
    logging::info(kLogBlock, "{} loaded: {} bytes at sectors {} and {}", label, *first,
                  offset1 / 512, offset2 / 512);
    return {};
}

tl::expected<std::uint64_t, std::string> convert_block(const Package& package,
                                                       const std::vector<PartitionLayout>& layout,
                                                       const std::optional<FlashMap>& flash_map,
                                                       const ConvertOptions& options,
                                                       const std::filesystem::path& output,
                                                       bool secure) {
    // The caller's option wins over the flash map, and the flash map over the default. All three
    // are in sectors; the default 40960 becomes 20971520 bytes.
    std::uint64_t sectors = kDefaultSdmmcLogicOffset;
    if (options.logic_offset) {
        sectors = *options.logic_offset;
    } else if (flash_map && flash_map->sdmmc_logic_offset) {
        sectors = *flash_map->sdmmc_logic_offset;
    }
    auto logic = mul_or(sectors, 512, "Logic offset");
    if (!logic) return tl::unexpected(logic.error());
    const std::uint64_t L = *logic;

    auto storage = parse_storage_size(options.storage_size);
    if (!storage) return tl::unexpected(storage.error());

    logging::info(kLog, "Converting {} image: logic_offset={} sectors, secure={}",
                  block_target_name(options.target), sectors, secure ? "true" : "false");

    // Partitions start one gap after the table: with the default offset 20971520 + 65536 =
    // 21037056, sector 41088. The sum of all sizes is checked here, before any file exists, which
    // lets the placing loop add without checks.
    auto start = checked_add(L, kBlockPartitionsGap);
    if (!start) return tl::unexpected(std::string("Partition start offset overflows u64"));
    std::uint64_t firmware_size = *start;
    for (const PartitionLayout& part : layout) {
        auto end = checked_add(firmware_size, part.size_bytes);
        if (!end) return tl::unexpected(fmt::format("Partition {} range overflows u64", part.name));
        firmware_size = *end;
    }
    // Rounds up to a whole sector: 1025 + 511 = 1536, which is 3 sectors, while 1024 stays 1024.
    auto aligned = checked_add(firmware_size, 511);
    if (!aligned) return tl::unexpected(std::string("Aligned firmware size overflows u64"));
    firmware_size = *aligned / 512 * 512;

    // The target size only goes into the partition table, as the size of the medium. The file
    // itself is sized by the firmware, so a large storage size does not make the output larger.
    std::uint64_t target_size = firmware_size;
    // The outer value is the parse result, the inner one is empty for "auto" or no text; then the
    // firmware size is used.
    if (*storage) {
        if (**storage < firmware_size) {
            logging::warn(kLogBlock,
                          "Specified storage size {} is smaller than the firmware; using {}",
                          **storage, firmware_size);
        } else {
            target_size = **storage;
        }
    }

    // Built beside the output and renamed over it only when complete.
    const std::filesystem::path destination = output_destination(output);
    PendingOutput pending;
    auto out = pending.create(destination);
    if (!out) {
        return tl::unexpected(fmt::format("Failed to create output file {}: {}", output.string(),
                                          out.error().message()));
    }
    if (auto r = out->set_length(firmware_size); !r) {
        return tl::unexpected(fmt::format("Failed to size output file: {}", r.error().message()));
    }

    // The table goes first, so that Boot0 (sector 16) wins over a GPT longer
    // than 8 KiB instead of being cut by it.
    TableBytes tables;
    if (auto r = place_partition_table(package, *out, L, target_size, tables); !r)
        return tl::unexpected(r.error());
    // Both boot components and every partition are compared with these tables. With a logical
    // offset of 24576 sectors, for instance, the table starts at 0xC00000, exactly where the boot
    // package goes, and is overwritten with a warning.
    const std::vector<PlacedTable>& placed = tables.placed;

    const BootComponents boot = boot_components(options.target, secure);
    if (auto r = place_boot_component(package, *out, boot.boot0.label, boot.boot0.sub_type,
                                      kBoot0Offset, kBoot0BackupOffset, placed);
        !r) {
        return tl::unexpected(r.error());
    }
    if (auto r =
            place_boot_component(package, *out, boot.boot_package.label, boot.boot_package.sub_type,
                                 kBootPackageOffset, kBootPackageBackupOffset, placed);
        !r) {
        return tl::unexpected(r.error());
    }

    // Walks the layout in the same order and with the same sizes as the sum above, so the last
    // partition ends within firmware_size.
    std::uint64_t offset = *start;
    for (const PartitionLayout& part : layout) {
        if (auto r = place_partition(package, *out, part, offset, placed); !r)
            return tl::unexpected(r.error());
        offset += part.size_bytes;  // cannot overflow: checked with the firmware size
    }

    // The file can have grown past firmware_size: the boot components have fixed offsets, up to
    // 0x1004000, and a short layout with a small logical offset ends before them. Taking the
    // larger length keeps them from being cut off.
    auto length = out->current_length();
    if (!length)
        return tl::unexpected(
            fmt::format("Failed to read output size: {}", length.error().message()));
    auto final_size = checked_add(std::max(*length, firmware_size), 511);
    if (!final_size) return tl::unexpected(std::string("Output size alignment overflows u64"));
    const std::uint64_t size = *final_size / 512 * 512;
    if (auto r = out->set_length(size); !r) {
        return tl::unexpected(
            fmt::format("Failed to finalize output size: {}", r.error().message()));
    }
    // Closing comes before the rename, so that a write error showing up only at close still keeps
    // the file from taking the output's name.
    if (auto r = out->close(); !r) {
        return tl::unexpected(fmt::format("Failed to write output file: {}", r.error().message()));
    }
    if (auto r = pending.commit(destination); !r) {
        return tl::unexpected(fmt::format("Failed to create output file {}: {}", output.string(),
                                          r.error().message()));
    }
    return size;
}

}  // namespace kaldur
