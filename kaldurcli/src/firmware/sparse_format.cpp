/*
 * Decodes the little-endian headers of Android sparse images and computes their additive checksum.
 * is_sparse_image and parse_sparse_header apply the same conditions, one answering yes or no and
 * the other naming the first that failed. They must change together, because partition_data_size
 * probes with the first and then parses with the second.
 */
#include "firmware/sparse_format.hpp"

#include <bit>
#include <cstring>

#include <fmt/format.h>
#include "utils/le_bytes.hpp"

namespace kaldur {

namespace {

// Reads bytes 0 to 27 with no bounds check, so callers compare the size with kSparseHeaderSize
// first.
SparseHeader split_header(const std::uint8_t* p) {
    SparseHeader h;
    h.magic = le32(p);
    h.major_version = le16(p + 4);
    h.minor_version = le16(p + 6);
    h.file_hdr_sz = le16(p + 8);
    h.chunk_hdr_sz = le16(p + 10);
    h.blk_sz = le32(p + 12);
    h.total_blks = le32(p + 16);
    h.total_chunks = le32(p + 20);
    h.image_checksum = le32(p + 24);
    return h;
}

bool block_size_ok(std::uint32_t blk_sz) {
    // Zero would pass the remainder test, so it is excluded separately; 4096 is accepted and 1000
    // is not.
    return blk_sz != 0 && blk_sz % 512 == 0;
}

}  // namespace

bool is_sparse_image(std::span<const std::uint8_t> data) {
    if (data.size() < kSparseHeaderSize) return false;
    const SparseHeader h = split_header(data.data());
    return h.magic == kSparseMagic && h.major_version == 1 && h.file_hdr_sz == kSparseHeaderSize &&
           h.chunk_hdr_sz == kSparseChunkHeaderSize && block_size_ok(h.blk_sz);
}

tl::expected<SparseHeader, std::string> parse_sparse_header(std::span<const std::uint8_t> data) {
    auto fail = [](std::string text) { return tl::unexpected(std::move(text)); };
    if (data.size() < kSparseHeaderSize)
        return fail("Failed to parse sparse header: insufficient data");
    const SparseHeader h = split_header(data.data());
    if (h.magic != kSparseMagic) {
        return fail(fmt::format("Invalid sparse magic: expected 0x{:08x}, got 0x{:08x}",
                                kSparseMagic, h.magic));
    }
    if (h.major_version != 1)
        return fail(fmt::format("Unsupported sparse version: {}", h.major_version));
    if (h.file_hdr_sz != kSparseHeaderSize) {
        return fail(fmt::format("Invalid file header size: expected {}, got {}", kSparseHeaderSize,
                                h.file_hdr_sz));
    }
    if (h.chunk_hdr_sz != kSparseChunkHeaderSize) {
        return fail(fmt::format("Invalid chunk header size: expected {}, got {}",
                                kSparseChunkHeaderSize, h.chunk_hdr_sz));
    }
    if (!block_size_ok(h.blk_sz))
        return fail(fmt::format("Invalid sparse block size: {}", h.blk_sz));
    // The minor version, block and chunk totals and checksum are returned as read, without a
    // check.
    return h;
}

// Checks only that enough bytes are there; judging the chunk's type and sizes is left to the
// caller.
std::optional<SparseChunkHeader> read_sparse_chunk_header(std::span<const std::uint8_t> data) {
    if (data.size() < kSparseChunkHeaderSize) return std::nullopt;
    const std::uint8_t* p = data.data();
    return SparseChunkHeader{le16(p), le16(p + 2), le32(p + 4), le32(p + 8)};
}

// Adds the data as little-endian 32-bit words, wrapping modulo 2^32; empty data returns start.
// Passing one result as the next start continues a sum over several pieces, provided each piece
// but the last is a multiple of 4 bytes long, since a short tail is padded.
std::uint32_t sparse_add_sum(std::span<const std::uint8_t> data, std::uint32_t start) {
    std::uint32_t sum = start;
    const std::size_t whole = data.size() / 4 * 4;
    const std::uint8_t* p = data.data();
    if constexpr (std::endian::native == std::endian::little) {
        for (std::size_t i = 0; i < whole; i += 4) {
            std::uint32_t w = 0;
            // Copied rather than read through a cast pointer, because the data need not be aligned
            // to 4 bytes.
            std::memcpy(&w, p + i, 4);
            sum += w;
        }
    } else {
        for (std::size_t i = 0; i < whole; i += 4) sum += le32(p + i);
    }
    if (whole < data.size()) {
        // Zeros fill the missing high bytes: a tail of 01 02 adds 0x0201, or 513.
        std::uint8_t last[4] = {0, 0, 0, 0};
        std::memcpy(last, p + whole, data.size() - whole);
        sum += le32(last);
    }
    return sum;
}

}  // namespace kaldur
