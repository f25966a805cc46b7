/*
 * Prints a readable report on a firmware package and supplies the path check that the flash
 * command shares. run_inspect loads the summary, then prints the header, the embedded file table
 * and the MBR partition table. A missing path or a failed load ends the command with an error,
 * whereas an MBR problem only leaves a note in the report. Sparse detection reads just the leading
 * header bytes of an entry.
 */
#include "commands/inspect.hpp"

#include <array>
#include <system_error>

#include <fmt/format.h>

#include "commands/console_out.hpp"
#include "firmware/sparse_format.hpp"
#include "firmware/text.hpp"

namespace kaldur {

using report::pad_left;
using report::pad_right;
using term::Colour;

std::string format_size(std::uint64_t bytes) {
    constexpr std::uint64_t kKiB = 1024;
    constexpr std::uint64_t kMiB = kKiB * 1024;
    constexpr std::uint64_t kGiB = kMiB * 1024;
    const double b = static_cast<double>(bytes);
    if (bytes < kKiB) return fmt::format("{} B", bytes);
    if (bytes < kMiB) return fmt::format("{:.1f} KB", b / static_cast<double>(kKiB));
    if (bytes < kGiB) return fmt::format("{:.2f} MB", b / static_cast<double>(kMiB));
    return fmt::format("{:.2f} GB", b / static_cast<double>(kGiB));
}

// The ellipsis counts towards the width, so "abcdef" at width 4 becomes "abc…". Text that fits is
// returned unchanged, and width 0 gives an empty string because there is no room even for the
// ellipsis.
std::string truncate_with_ellipsis(std::string_view text, std::size_t width) {
    if (width == 0) return {};
    if (report::char_count(text) <= width) return std::string(text);
    // Cut after width - 1 scalar values.
    std::size_t chars = 0;
    std::size_t cut = 0;
    while (cut < text.size()) {
        // The loop can stop only at the first byte of a character, so a multi-byte character is
        // never split; its continuation bytes are passed over without counting.
        if ((static_cast<unsigned char>(text[cut]) & 0xC0) != 0x80) {
            if (chars == width - 1) break;
            ++chars;
        }
        ++cut;
    }
    return std::string(text.substr(0, cut)) + "\u2026";
}

// Finds the entry by its type pair rather than by an offset. A failed read also answers false, so
// false does not prove that the entry exists.
bool is_sparse_entry(const ImageReader& image, std::string_view main_type,
                     std::string_view sub_type) {
    std::array<std::uint8_t, kSparseHeaderSize> head{};
    if (!read_entry_range_into(image, main_type, sub_type, 0, head)) return false;
    return is_sparse_image(head);
}

bool is_sparse_at(const ImageReader& image, const ImageEntryInfo& entry) {
    std::array<std::uint8_t, kSparseHeaderSize> head{};
    // The length test comes first so that an entry shorter than a sparse header is never judged by
    // bytes lying beyond its end.
    if (entry.length < head.size() || !read_range_into(image, entry.offset, head)) return false;
    return is_sparse_image(head);
}

bool firmware_exists(const std::filesystem::path& path) {
    std::error_code ec;
    // The error_code overload reports a failed lookup without throwing; the code itself is
    // dropped, so callers get a plain yes or no.
    return std::filesystem::exists(path, ec);
}

// Prints the red line with the full path itself and returns a shorter error without it for the
// caller to pass on.
ProgramError firmware_not_found(const std::filesystem::path& path) {
    report::err(
        report::paint_err(fmt::format("Firmware file not found: {}", path.string()), Colour::Red));
    return ProgramError("Firmware file not found");
}

namespace {

// Returns nothing on purpose of its callers' result: an unreadable or unparsable MBR prints a
// yellow note and the inspection still succeeds.
void print_mbr_section(const ImageReader& image) {
    report::out("");
    report::out(report::paint_out("MBR Partitions", Colour::Cyan));
    auto data = read_item_head(image, "mbr", kSunxiMbrSize);
    if (!data) {
        report::out("  " +
                    report::paint_out(fmt::format("No MBR in firmware: {}", data.error().message()),
                                      Colour::Yellow));
        return;
    }
    auto mbr = parse_sunxi_mbr(*data);
    if (!mbr) {
        report::out("  " + report::paint_out(fmt::format("Failed to parse MBR: {}", mbr.error()),
                                             Colour::Yellow));
        return;
    }
    report::out(
        fmt::format("  Partitions: {}, magic: {}", mbr->count, report::display_text(mbr->magic)));
    report::out(fmt::format("  {:<16} {:<12} {:>14} {:>14} {:<4}", "name", "class", "address",
                            "length", "ro"));
    for (const SunxiMbrPartition& p : mbr->partitions) {
        // The order matters: control characters are replaced first, then the text is cut, then
        // padded, so the name cell is always 16 characters and the class cell 12.
        report::out(fmt::format(
            "  {} {} {:>14} {:>14} {}",
            pad_right(truncate_with_ellipsis(report::display_text(p.name), 16), 16),
            pad_right(truncate_with_ellipsis(report::display_text(p.classname), 12), 12),
            p.address(), p.sectors(), p.ro != 0 ? "ro" : "rw"));
    }
}

}  // namespace

CommandResult run_inspect(const std::filesystem::path& firmware) {
    if (!firmware_exists(firmware)) return tl::unexpected(firmware_not_found(firmware));
    report::out(fmt::format("{} {}", report::paint_out("Inspecting firmware:", Colour::Cyan),
                            firmware.string()));

    auto summary = load_firmware_summary(firmware);
    if (!summary) return tl::unexpected(program_error(summary.error()));
    // This reference points into summary, which must stay alive and unmoved while the report is
    // printed.
    const ImageHeader& h = summary->header;

    report::out("");
    report::out(report::paint_out("Image Header", Colour::Cyan));
    report::out(
        fmt::format("  Magic           : {}", report::display_text(decode_utf8_lossy(h.magic))));
    report::out(fmt::format("  Header version  : 0x{:08x}", h.header_version));
    report::out(
        fmt::format("  Image size      : {} ({} bytes)", format_size(h.image_size), h.image_size));
    report::out(fmt::format("  Embedded files  : {}", h.file_count));
    report::out(fmt::format("  Attr            : 0x{:08x}", h.attr));
    report::out(fmt::format("  Version         : 0x{:08x}", h.version));
    report::out(fmt::format("  Encrypted       : {}", h.encrypted));

    report::out("");
    report::out(fmt::format("{} ({} entries)", report::paint_out("Embedded Files", Colour::Cyan),
                            h.entries.size()));
    report::out(fmt::format("  {:<34} {:<10} {:>12} {:>12}", "filename", "type", "size", "offset"));
    for (const ImageEntryInfo& e : h.entries) {
        // The mark goes after the last column, since its colour codes would otherwise be counted
        // as characters by the padding.
        const std::string mark = is_sparse_at(summary->image, e)
                                     ? report::paint_out(" [sparse]", Colour::Yellow)
                                     : std::string();
        report::out(fmt::format(
            "  {} {} {} {:>12}{}",
            pad_right(truncate_with_ellipsis(report::display_text(e.filename), 34), 34),
            pad_right(truncate_with_ellipsis(report::display_text(e.main_type), 10), 10),
            pad_left(format_size(e.length), 12), e.offset, mark));
    }

    print_mbr_section(summary->image);
    return {};
}

}  // namespace kaldur
