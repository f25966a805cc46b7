// Where the pieces of a converted image land: byte ranges of the output, their
// overlaps, and the bytes a partition table's checksums cover there, so that a
// piece written over them can be named instead of breaking the table in silence.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kaldur {

// Half-open [begin, end) of the output.
struct ByteRange {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;

    bool empty() const { return end <= begin; }
    std::uint64_t size() const { return empty() ? 0 : end - begin; }
};

// [offset, offset + length), the end saturated at 2^64 - 1.
ByteRange byte_range(std::uint64_t offset, std::uint64_t length);
std::optional<ByteRange> overlap(ByteRange a, ByteRange b);

// A partition table in the output and the bytes its checksums cover.
struct ChecksummedTable {
    enum class Kind {
        GptHeader,   // the header, under the header CRC
        GptEntries,  // the entry array as the header declares it, under the entry CRC
        Block,       // the whole table (sunxi MBR: each 16 KiB copy carries its CRC)
    };
    struct Span {
        Kind kind;
        ByteRange range;
    };

    std::string name;   // as messages name it: "primary GPT", "MBR", ...
    ByteRange written;  // the table's own bytes
    std::vector<Span> spans;
    std::uint32_t entry_size = 0;  // GPT entries are named by number
};

// A GPT whose first `length` bytes were written at `offset`; `head` holds at
// least its header. None when the header cannot be read: then nothing is known
// about its checksums.
std::optional<ChecksummedTable> gpt_checksummed(std::string name, std::uint64_t offset,
                                                std::uint64_t length,
                                                std::span<const std::uint8_t> head);
// A sunxi MBR block of `length` bytes at `offset`.
ChecksummedTable sunxi_mbr_checksummed(std::string name, std::uint64_t offset,
                                       std::uint64_t length);
// The same table copied, layout and all, to `offset`.
ChecksummedTable moved_checksummed(ChecksummedTable table, std::string name, std::uint64_t offset);

// What `piece` covers of the bytes the table's checksums cover, one text per
// checksum, such as "entries 57 to 128 of the primary GPT, which its entry
// array checksum covers". With `beside_own_bytes` the table's own bytes do
// not count: for a piece written before the table, which overwrote it there.
std::vector<std::string> covered_checksummed(const ChecksummedTable& table, ByteRange piece,
                                             bool beside_own_bytes = false);

}  // namespace kaldur
