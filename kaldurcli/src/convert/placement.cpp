/*
 * Works out which output bytes a partition table's checksums cover and puts into words where
 * another piece hits them. A table is described by gpt_checksummed or sunxi_mbr_checksummed, may
 * be rebased by moved_checksummed, and goes to covered_checksummed, which intersects the piece
 * with each span and has describe phrase the hits. Ranges are in output offsets, and additions
 * saturate, so a huge offset cannot wrap round to a small one.
 */
#include "convert/placement.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "convert/convert_internal.hpp"
#include "convert/gpt.hpp"

namespace kaldur {

namespace {

using convert_detail::saturating_add;

ByteRange shifted(ByteRange r, std::uint64_t by) {
    return {saturating_add(r.begin, by), saturating_add(r.end, by)};
}

std::string describe(const ChecksummedTable& table, const ChecksummedTable::Span& span,
                     ByteRange hit) {
    switch (span.kind) {
        case ChecksummedTable::Kind::GptHeader:
            return fmt::format("the header of the {}, which its header checksum covers",
                               table.name);
        case ChecksummedTable::Kind::GptEntries: {
            // Entries count from 1, and hit.end - 1 is the last byte hit. With 128-byte entries
            // from 1024, a hit on [8192, 17408) gives 7168 / 128 + 1 = 57 and 16383 / 128 + 1 =
            // 128. The divisor is not zero because gpt_checksummed adds this span only for a
            // positive entry size.
            const std::uint64_t first = (hit.begin - span.range.begin) / table.entry_size + 1;
            const std::uint64_t last = (hit.end - 1 - span.range.begin) / table.entry_size + 1;
            const std::string entries = first == last
                                            ? fmt::format("entry {}", first)
                                            : fmt::format("entries {} to {}", first, last);
            return fmt::format("{} of the {}, which its entry array checksum covers", entries,
                               table.name);
        }
        case ChecksummedTable::Kind::Block:
            break;
    }
    // Offsets here count from the table's start, and the last one is inclusive.
    return fmt::format("bytes {} to {} of the {}, which its checksum covers",
                       hit.begin - table.written.begin, hit.end - 1 - table.written.begin,
                       table.name);
}

}  // namespace

ByteRange byte_range(std::uint64_t offset, std::uint64_t length) {
    return {offset, saturating_add(offset, length)};
}

std::optional<ByteRange> overlap(ByteRange a, ByteRange b) {
    // Ranges that are apart or merely touch give begin >= end, which counts as empty.
    const ByteRange r{std::max(a.begin, b.begin), std::min(a.end, b.end)};
    if (r.empty()) return std::nullopt;
    return r;
}

std::optional<ChecksummedTable> gpt_checksummed(std::string name, std::uint64_t offset,
                                                std::uint64_t length,
                                                std::span<const std::uint8_t> head) {
    auto header = read_gpt_header(head);
    if (!header) return std::nullopt;
    const GptChecksummedBytes c = gpt_checksummed_bytes(*header);
    ChecksummedTable t;
    t.name = std::move(name);
    t.written = byte_range(offset, length);
    // The header's ranges count from the start of the GPT, so they are shifted to where it lies in
    // the output.
    t.spans.push_back(
        {ChecksummedTable::Kind::GptHeader, shifted({c.header_begin, c.header_end}, offset)});
    if (c.entry_size > 0) {
        t.spans.push_back({ChecksummedTable::Kind::GptEntries,
                           shifted({c.entries_begin, c.entries_end}, offset)});
    }
    t.entry_size = c.entry_size;
    return t;
}

ChecksummedTable sunxi_mbr_checksummed(std::string name, std::uint64_t offset,
                                       std::uint64_t length) {
    ChecksummedTable t;
    t.name = std::move(name);
    t.written = byte_range(offset, length);
    t.spans.push_back({ChecksummedTable::Kind::Block, t.written});
    return t;
}

ChecksummedTable moved_checksummed(ChecksummedTable table, std::string name, std::uint64_t offset) {
    const std::uint64_t from = table.written.begin;
    // Each range keeps its distance from the table's start: a span at 1024 in a table at 0 lands
    // at 9216 when the table moves to 8192. The old start is saved first because table.written
    // changes before the spans do.
    const auto move = [&](ByteRange r) { return shifted({r.begin - from, r.end - from}, offset); };
    table.name = std::move(name);
    table.written = move(table.written);
    for (ChecksummedTable::Span& span : table.spans) span.range = move(span.range);
    return table;
}

std::vector<std::string> covered_checksummed(const ChecksummedTable& table, ByteRange piece,
                                             bool beside_own_bytes) {
    std::vector<ByteRange> parts;
    if (beside_own_bytes) {
        // What remains of the piece before and after the table: [50, 250) around a table at [100,
        // 200) leaves [50, 100) and [200, 250). A side with nothing left comes out empty or
        // reversed, and overlap drops it.
        parts.push_back({piece.begin, std::min(piece.end, table.written.begin)});
        parts.push_back({std::max(piece.begin, table.written.end), piece.end});
    } else {
        parts.push_back(piece);
    }
    std::vector<std::string> out;
    for (const ChecksummedTable::Span& span : table.spans) {
        for (const ByteRange& part : parts) {
            if (auto hit = overlap(part, span.range)) out.push_back(describe(table, span, *hit));
        }
    }
    return out;
}

}  // namespace kaldur
