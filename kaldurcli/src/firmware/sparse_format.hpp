// Android sparse image format: header layouts, the probe, the validating header
// parse and the 32-bit add-sum that the device's checksum is compared with.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <tl/expected.hpp>

namespace kaldur {

inline constexpr std::uint32_t kSparseMagic = 0xED26FF3A;
inline constexpr std::size_t kSparseHeaderSize = 28;
inline constexpr std::size_t kSparseChunkHeaderSize = 12;

enum class SparseChunkType : std::uint16_t {
    Raw = 0xCAC1,
    Fill = 0xCAC2,
    DontCare = 0xCAC3,
    Crc32 = 0xCAC4,
};

struct SparseHeader {
    std::uint32_t magic = 0;
    std::uint16_t major_version = 0;
    std::uint16_t minor_version = 0;
    std::uint16_t file_hdr_sz = 0;
    std::uint16_t chunk_hdr_sz = 0;
    std::uint32_t blk_sz = 0;
    std::uint32_t total_blks = 0;
    std::uint32_t total_chunks = 0;
    std::uint32_t image_checksum = 0;
    friend bool operator==(const SparseHeader&, const SparseHeader&) = default;
};

struct SparseChunkHeader {
    std::uint16_t chunk_type = 0;  // compare with SparseChunkType; unknown values are kept
    std::uint16_t reserved = 0;
    std::uint32_t chunk_sz = 0;  // blocks
    std::uint32_t total_sz = 0;  // header plus body, bytes
    friend bool operator==(const SparseChunkHeader&, const SparseChunkHeader&) = default;
};

// At least 28 bytes with magic, major version 1, header sizes 28/12 and a block
// size that is a non-zero multiple of 512.
bool is_sparse_image(std::span<const std::uint8_t> data);

// The first 28 bytes, or the text naming the first check that failed (the engine reports it as
// an invalid firmware).
tl::expected<SparseHeader, std::string> parse_sparse_header(std::span<const std::uint8_t> data);

// Field split of a 12-byte chunk header; nothing when fewer bytes are given.
std::optional<SparseChunkHeader> read_sparse_chunk_header(std::span<const std::uint8_t> data);

// `start` plus every little-endian u32 word, a trailing partial word zero-padded,
// modulo 2^32. Chaining calls over consecutive pieces whose lengths are multiples
// of 4 gives the sum over the whole.
std::uint32_t sparse_add_sum(std::span<const std::uint8_t> data, std::uint32_t start);

}  // namespace kaldur
