/*
 * Builds a full SPI NOR image from a package: it turns sector and MiB settings into byte offsets,
 * checks that the partition layout fits the chip, fills the output with 0xFF, then copies in
 * Boot0, U-Boot, the GPT and the partitions. Pieces go straight into a pending output file, which
 * is moved to its destination only after it has been closed without error. A NorPieces object is
 * told of each piece after it is written and warns about overlaps and damage to the GPT. Write
 * order matters, because a later piece replaces the bytes of an earlier one.
 */
#include "convert/spinor.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "convert/convert_internal.hpp"
#include "convert/gpt.hpp"
#include "convert/placement.hpp"
#include "process/logging.hpp"

namespace kaldur {

using namespace convert_detail;

namespace {

// Lookups compare sub types exactly, so these must match the package's text to the character.
// lookup_item lists the same three under boot0_nor, bootpkg_nor and gpt, and the two places have
// to stay in step.
constexpr std::string_view kBoot0SubType = "1234567890BNOR_0";
constexpr std::string_view kBootPackageSubType = "BOOTPKG-NOR00000";
constexpr std::string_view kGptSubType = "1234567890___GPT";
constexpr std::string_view kWriteFailed = "Failed to write output file: ";

// The pieces in the order they are written. Later pieces overwrite earlier
// ones where they overlap, and any piece in the bytes the GPT's checksums
// cover breaks the table; neither stops the conversion, but both are said.
class NorPieces {
  public:
    // `label` as it stands inside a sentence ("U-Boot", "partition boot").
    void place(std::string label, std::uint64_t offset, std::uint64_t length) {
        const ByteRange range = byte_range(offset, length);
        for (const Piece& earlier : pieces_) {
            // Ranges are half-open, so the last shared offset is end - 1. If Boot0 covers 0 to
            // 32768 and a U-Boot placed at 24576 reaches beyond that, the message says 8192 bytes,
            // offsets 24576 to 32767.
            if (auto hit = overlap(range, earlier.range)) {
                logging::warn(
                    kLogSpinor, "{} at offset {} overwrites {} bytes of {} (offsets {} to {})",
                    leading(label), offset, hit->size(), earlier.label, hit->begin, hit->end - 1);
            }
        }
        // The label must be used here before the next line moves it into the list. The flag is
        // false because this piece is written after the GPT and can damage the table's own bytes
        // too.
        if (gpt_) warn_checksummed(*gpt_, label, range, false);
        pieces_.push_back({std::move(label), range});
    }

    // The GPT just placed: pieces written before it may lie in its entry
    // array beyond its own bytes.
    void set_gpt(ChecksummedTable gpt) {
        // Whatever these pieces left under the GPT's own bytes has already been replaced by the
        // GPT, so only checksummed bytes outside them still matter; the true flag says so.
        for (const Piece& earlier : pieces_)
            warn_checksummed(gpt, earlier.label, earlier.range, true);
        gpt_ = std::move(gpt);
    }

  private:
    struct Piece {
        std::string label;
        ByteRange range;
    };

    // Works on its own copy, so the stored label keeps its form: "partition boot" opens a message
    // as "Partition boot" but stays lower case inside one. Only ASCII a to z is changed.
    static std::string leading(std::string label) {
        if (!label.empty() && label[0] >= 'a' && label[0] <= 'z')
            label[0] = static_cast<char>(label[0] - 'a' + 'A');
        return label;
    }

    static void warn_checksummed(const ChecksummedTable& table, const std::string& label,
                                 ByteRange range, bool beside_own_bytes) {
        for (const std::string& covered : covered_checksummed(table, range, beside_own_bytes)) {
            logging::warn(kLogSpinor, "{} at offset {} overwrites {}", leading(label), range.begin,
                          covered);
        }
    }

    std::vector<Piece> pieces_;
    // Empty until set_gpt runs. While it is empty, place warns about overlaps only.
    std::optional<ChecksummedTable> gpt_;
};

// Writes one partition's file. Having no download file, or one that the package lacks, counts as
// success and leaves the space as it was. The caller has already checked that the partition ends
// within the chip, so only the file's size is tested here.
tl::expected<void, std::string> place_nor_partition(OutputFile& out, const Package& package,
                                                    const PartitionLayout& part,
                                                    std::uint64_t offset, NorPieces& pieces) {
    if (part.download_file.empty()) {
        logging::debug(kLogSpinor, "Partition {} has no download file", part.name);
        return {};
    }
    // The layout gives a file name while the package is searched by sub type: "boot.fex" is looked
    // up as "BOOT_FEX00000000".
    const std::string sub_type = download_file_subtype(part.download_file);
    const ImageEntry* entry = find_entry_by_subtype(package.reader(), sub_type);
    if (entry == nullptr) {
        logging::warn(kLogSpinor, "Partition file not found: {} -> {} ({})", part.name,
                      part.download_file, sub_type);
        return {};
    }
    EntrySource source(package, *entry, "partition " + part.name);
    if (auto r = source.check(); !r) return r;
    // An equal size is allowed: a 65536-byte partition takes a file of 65536 bytes but not one of
    // 65537. This keeps a file out of the next partition and, with the layout check in
    // convert_spinor, inside the chip.
    if (entry->length > part.size_bytes) {
        return tl::unexpected(
            fmt::format("Partition {} file size exceeds partition size", part.name));
    }
    if (auto r = source.copy_to(out, offset, 0, entry->length, kWriteFailed); !r) return r;
    logging::info(kLogSpinor, "Partition {} loaded: {} bytes at offset {}", part.name,
                  entry->length, offset);
    pieces.place("partition " + part.name, offset, entry->length);
    return {};
}

}  // namespace

tl::expected<std::uint64_t, std::string> place_nor_component(
    OutputFile& out, std::uint64_t nor_size, const Package& package, std::string_view label,
    std::string_view sub_type, std::uint64_t offset) {
    const ImageEntry* entry = find_entry_by_subtype(package.reader(), sub_type);
    if (entry == nullptr) {
        logging::warn(kLogSpinor, "{} not found in firmware (subtype: {})", label, sub_type);
        return 0;
    }
    EntrySource source(package, *entry, std::string(label));
    if (auto r = source.check(); !r) return tl::unexpected(r.error());
    // Checked before copying, as the offset comes from settings and the length from the package.
    // The end may equal nor_size, which puts the last byte of the piece on the last byte of the
    // chip.
    auto end = checked_add(offset, entry->length);
    if (!end) return tl::unexpected(fmt::format("{} range overflows u64", label));
    if (*end > nor_size) return tl::unexpected(fmt::format("{} exceeds NOR size", label));
    if (auto r = source.copy_to(out, offset, 0, entry->length, kWriteFailed); !r)
        return tl::unexpected(r.error());
    logging::info(kLogSpinor, "{} loaded: {} bytes at offset {}", label, entry->length, offset);
    return entry->length;
}

tl::expected<std::uint64_t, std::string> convert_spinor(const Package& package,
                                                        const std::vector<PartitionLayout>& layout,
                                                        const std::optional<FlashMap>& flash_map,
                                                        const ConvertOptions& options,
                                                        const std::filesystem::path& output) {
    // An option wins over the flash map, and the flash map over the default; a value of 0 still
    // counts as given. The default of 1024 sectors becomes byte 524288.
    std::uint64_t logic_sectors = kDefaultNorLogicOffset;
    if (options.logic_offset) {
        logic_sectors = *options.logic_offset;
    } else if (flash_map && flash_map->nor_logic_offset) {
        logic_sectors = *flash_map->nor_logic_offset;
    }
    auto logic = mul_or(logic_sectors, 512, "Logic offset");
    if (!logic) return tl::unexpected(logic.error());

    // Same precedence as the logic offset. The default of 48 sectors becomes byte 24576.
    std::uint64_t uboot_sectors = kDefaultNorUbootStart;
    if (options.uboot_start) {
        uboot_sectors = *options.uboot_start;
    } else if (flash_map && flash_map->nor_uboot_start) {
        uboot_sectors = *flash_map->nor_uboot_start;
    }
    auto uboot = mul_or(uboot_sectors, 512, "U-Boot offset");
    if (!uboot) return tl::unexpected(uboot.error());

    // The option counts MiB, so 16 gives 16777216 bytes.
    auto nor = mul_or(options.nor_size, 1048576, "NOR size");
    if (!nor) return tl::unexpected(nor.error());
    const std::uint64_t N = *nor;

    logging::info(kLog, "Converting SPI NOR image: logic_offset={} sectors, uboot_start={} sectors",
                  logic_sectors, uboot_sectors);
    if (N == 0) return tl::unexpected(std::string("NOR size must be greater than zero"));

    // The whole layout must fit before anything is reserved or read.
    auto start = checked_add(*logic, kNorPartitionsGap);
    if (!start) return tl::unexpected(std::string("Partition start offset overflows u64"));
    // Partitions lie back to back after the gap. With the default logic offset the first starts at
    // 524288 + 16384 = 540672, and if it is 65536 bytes long the next starts at 606208. The write
    // loop below must advance in the same way, or these checks no longer cover the offsets it
    // uses.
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
    // Has to come before the first piece, since it covers the whole chip and would wipe anything
    // already placed.
    if (auto r = out->fill(0, N, {0xFF, 0xFF, 0xFF, 0xFF}); !r) {
        return tl::unexpected(fmt::format("{}{}", kWriteFailed, r.error().message()));
    }

    NorPieces pieces;
    auto boot0 = place_nor_component(*out, N, package, "Boot0", kBoot0SubType, 0);
    if (!boot0) return tl::unexpected(boot0.error());
    pieces.place("Boot0", 0, *boot0);
    auto boot_package =
        place_nor_component(*out, N, package, "U-Boot", kBootPackageSubType, *uboot);
    if (!boot_package) return tl::unexpected(boot_package.error());
    pieces.place("U-Boot", *uboot, *boot_package);
    auto gpt = place_nor_component(*out, N, package, "GPT", kGptSubType, *logic);
    if (!gpt) return tl::unexpected(gpt.error());
    pieces.place("GPT", *logic, *gpt);
    // place_nor_component returns only a length, so the entry is looked up again; the same search
    // gives the same first match. A length of 0 means there is no table to watch.
    if (const ImageEntry* entry = find_entry_by_subtype(package.reader(), kGptSubType);
        *gpt > 0 && entry != nullptr) {
        // A head that cannot be read or used only costs the checksum warnings: the GPT is already
        // in the image and the conversion goes on.
        if (auto head = read_entry_head(package.reader(), *entry, kGptMinimumBuffer)) {
            if (auto sums = gpt_checksummed("GPT", *logic, *gpt, *head))
                pieces.set_gpt(std::move(*sums));
        }
    }

    std::uint64_t offset = *start;
    for (const PartitionLayout& part : layout) {
        if (auto r = place_nor_partition(*out, package, part, offset, pieces); !r)
            return tl::unexpected(r.error());
        // Advances by the partition's size, not the file's, and also when nothing was written, so
        // later partitions keep their places. The layout check has already made these same
        // additions without overflow.
        offset += part.size_bytes;
    }

    // Closing comes before the move so that an error reported only at close still prevents the
    // output from appearing.
    if (auto r = out->close(); !r)
        return tl::unexpected(fmt::format("{}{}", kWriteFailed, r.error().message()));
    if (auto r = pending.commit(destination); !r) {
        return tl::unexpected(fmt::format("Failed to create output file {}: {}", output.string(),
                                          r.error().message()));
    }
    return N;
}

}  // namespace kaldur
