/*
 * Writes a source into the output at an offset, expanding it when it is an Android sparse image
 * and copying it unchanged otherwise. For a sparse image, one loop walks the chunks with two
 * positions: pos in the input and total in the expanded output. Each chunk is checked against the
 * input, its type's size rules, the header's promised size and the largest file offset before it
 * is written. Chunk headers and small payloads come through Window, while large raw payloads go
 * through the source's own copy_to. An error leaves the chunks written before it in the output.
 */
#include "convert/sparse_expand.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "firmware/sparse_format.hpp"

namespace kaldur {

namespace {

// File offsets are passed as the signed off_t, so the upper part of the 64-bit range cannot be
// used as a position.
constexpr std::uint64_t kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
// Chunk headers and small payloads come from one read-ahead window, so an image
// of many small chunks costs few reads.
constexpr std::size_t kWindow = 128 * 1024;
// Must not exceed kWindow, because payloads up to this size are requested from the window in one
// piece.
constexpr std::uint64_t kSmallPayload = 64 * 1024;

// Keeps one contiguous stretch of the source. A returned span points into the buffer, so its bytes
// must be used or copied before the next get, which may refill it.
class Window {
  public:
    explicit Window(const ByteSource& source) : source_(source) {}

    // [pos, pos + n) of the source, n <= kWindow, the range inside the source.
    tl::expected<std::span<const std::uint8_t>, std::string> get(std::uint64_t pos, std::size_t n) {
        // A range that is only partly buffered also counts as a miss, and the refill starts at
        // pos, so reading forward suits it best.
        if (pos < start_ || pos + n > start_ + filled_) {
            if (buf_.empty()) buf_.resize(kWindow);
            // Near the end of the source the window is shorter than kWindow, yet still holds n
            // bytes, given the preconditions above.
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, source_.size() - pos));
            if (auto r = source_.read(pos, std::span(buf_.data(), want)); !r) {
                // The failed read may have overwritten part of the buffer, so the old contents
                // must no longer count as a hit.
                filled_ = 0;
                return tl::unexpected(r.error());
            }
            start_ = pos;
            filled_ = want;
        }
        return std::span<const std::uint8_t>(buf_.data() + (pos - start_), n);
    }

  private:
    const ByteSource& source_;
    std::vector<std::uint8_t> buf_;
    std::uint64_t start_ = 0;
    std::size_t filled_ = 0;
};

std::string io_text(int err) {
    return IoError::from_errno(err).message();
}

}  // namespace

// Returns the number of output bytes covered, which for a sparse image is the expanded size and
// not the input's size.
tl::expected<std::uint64_t, std::string> expand_sparse_into(OutputFile& out, std::uint64_t offset,
                                                            const ByteSource& data) {
    if (offset > kMaxOffset) {
        return tl::unexpected(
            fmt::format("Failed to seek to offset {}: {}", offset, io_text(EINVAL)));
    }
    const std::uint64_t size = data.size();
    std::array<std::uint8_t, kSparseHeaderSize> head{};
    // An input shorter than a sparse header is still read, and the format test below sees only the
    // bytes that exist.
    const std::size_t head_len =
        static_cast<std::size_t>(std::min<std::uint64_t>(size, head.size()));
    if (auto r = data.read(0, std::span(head.data(), head_len)); !r)
        return tl::unexpected(r.error());

    if (!is_sparse_image(std::span(head.data(), head_len))) {
        if (auto r = data.copy_to(out, offset, 0, size,
                                  fmt::format("Failed to write at offset {}: ", offset));
            !r) {
            return tl::unexpected(r.error());
        }
        return size;
    }

    auto header = parse_sparse_header(head);
    if (!header) return tl::unexpected(fmt::format("Invalid firmware format: {}", header.error()));
    const std::uint64_t block = header->blk_sz;
    // block is 64 bits wide, so the product is too: 4096 * 2,000,000 is 8,192,000,000, beyond 32
    // bits.
    const std::uint64_t expected = block * header->total_blks;

    Window window(data);
    std::uint64_t pos = kSparseHeaderSize;
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < header->total_chunks; ++i) {
        // pos > size is tested first because size - pos would wrap otherwise.
        if (pos > size || size - pos < kSparseChunkHeaderSize) {
            return tl::unexpected(fmt::format("Sparse chunk {} header exceeds input", i));
        }
        auto raw_header = window.get(pos, kSparseChunkHeaderSize);
        if (!raw_header) return tl::unexpected(raw_header.error());
        const auto chunk = read_sparse_chunk_header(*raw_header);
        // The total size includes the chunk header; a smaller value would make the subtraction for
        // body_len wrap.
        if (chunk->total_sz < kSparseChunkHeaderSize) {
            return tl::unexpected(fmt::format("Sparse chunk {} total size is invalid", i));
        }
        const std::uint64_t body = pos + kSparseChunkHeaderSize;
        const std::uint64_t body_len = chunk->total_sz - kSparseChunkHeaderSize;
        // The header check above ensures body <= size, so this subtraction cannot wrap, as body +
        // body_len compared with size might.
        if (body_len > size - body) {
            return tl::unexpected(fmt::format("Sparse chunk {} payload exceeds input", i));
        }
        // chunk_sz counts output blocks, not input bytes: 3 blocks of 4096 give 12288 bytes, which
        // a raw chunk must carry in full and a fill chunk makes from four.
        const std::uint64_t out_len = static_cast<std::uint64_t>(chunk->chunk_sz) * block;

        // This first switch only validates, so a malformed chunk is refused before any of it is
        // written. Unknown types end here, which leaves CRC32 as the sole case for the default of
        // the second switch.
        switch (chunk->chunk_type) {
            case static_cast<std::uint16_t>(SparseChunkType::Raw):
                if (body_len != out_len) {
                    return tl::unexpected(
                        fmt::format("Sparse raw chunk {} has an invalid payload size", i));
                }
                break;
            case static_cast<std::uint16_t>(SparseChunkType::Fill):
                if (body_len != 4)
                    return tl::unexpected(
                        fmt::format("Sparse fill chunk {} must contain four bytes", i));
                break;
            case static_cast<std::uint16_t>(SparseChunkType::DontCare):
                if (body_len != 0) {
                    return tl::unexpected(
                        fmt::format("Sparse skip chunk {} has unexpected payload data", i));
                }
                break;
            case static_cast<std::uint16_t>(SparseChunkType::Crc32):
                // With no blocks, a CRC chunk adds nothing to total and moves only the input
                // position.
                if (chunk->chunk_sz != 0 || body_len != 4) {
                    return tl::unexpected(fmt::format("Sparse CRC chunk {} is invalid", i));
                }
                break;
            default:
                return tl::unexpected(
                    fmt::format("Unsupported sparse chunk type: 0x{:04x}", chunk->chunk_type));
        }
        // Guards the sum total + out_len used just below, which could otherwise wrap and look
        // small enough.
        if (out_len > std::numeric_limits<std::uint64_t>::max() - total) {
            return tl::unexpected(std::string("Sparse output size overflows u64"));
        }
        // Checked before writing: a chunk must not reach past what the header
        // promised, since the caller sized the destination from that promise.
        if (total + out_len > expected) {
            return tl::unexpected(fmt::format("Sparse output size mismatch: expected {}, wrote {}",
                                              expected, total + out_len));
        }
        const std::uint64_t at = offset + total;
        // at < offset catches a wrapped sum, and at > kMaxOffset must precede the subtraction.
        // Chunks without output skip the test, since they write nothing at that position.
        if (out_len > 0 && (at < offset || at > kMaxOffset || out_len > kMaxOffset - at)) {
            return tl::unexpected(
                fmt::format("Failed to seek to offset {}: {}", at, io_text(EFBIG)));
        }

        switch (chunk->chunk_type) {
            case static_cast<std::uint16_t>(SparseChunkType::Raw): {
                constexpr std::string_view prefix = "Failed to write sparse raw chunk: ";
                // A small payload has often been read ahead together with its header. A larger one
                // goes through copy_to, which for a package entry can copy in the kernel.
                if (out_len <= kSmallPayload) {
                    auto bytes = window.get(body, static_cast<std::size_t>(out_len));
                    if (!bytes) return tl::unexpected(bytes.error());
                    if (auto w = out.write_at(at, *bytes); !w) {
                        return tl::unexpected(fmt::format("{}{}", prefix, w.error().message()));
                    }
                } else if (auto r = data.copy_to(out, at, body, out_len, prefix); !r) {
                    return tl::unexpected(r.error());
                }
                break;
            }
            case static_cast<std::uint16_t>(SparseChunkType::Fill): {
                auto value = window.get(body, 4);
                if (!value) return tl::unexpected(value.error());
                const std::array<std::uint8_t, 4> pattern{(*value)[0], (*value)[1], (*value)[2],
                                                          (*value)[3]};
                if (auto w = out.fill(at, out_len, pattern); !w) {
                    return tl::unexpected(
                        fmt::format("Failed to write sparse fill block: {}", w.error().message()));
                }
                break;
            }
            case static_cast<std::uint16_t>(SparseChunkType::DontCare):
                // Overwritten with zeros, not skipped: the area may hold earlier data.
                if (auto w = out.zero(at, out_len); !w) {
                    return tl::unexpected(fmt::format(
                        "Failed to write zero-filled sparse block: {}", w.error().message()));
                }
                break;
            default:  // CRC32: carried, not compared
                break;
        }
        total += out_len;
        // Input and output advance by different amounts: a fill chunk moves pos past four payload
        // bytes but total by out_len.
        pos = body + body_len;
    }
    // Too much output was refused inside the loop, so what is left to catch is too little: a
    // header promising 100 blocks of 4096 expects 409600, and chunks for 90 blocks end at 368640.
    if (total != expected) {
        return tl::unexpected(
            fmt::format("Sparse output size mismatch: expected {}, wrote {}", expected, total));
    }
    return total;
}

}  // namespace kaldur
