// Streamed download of an Android sparse partition image: the image is read in
// 256 KiB blocks and its chunks are written as they arrive, so memory stays at
// one block plus a few carried-over kilobytes whatever the image's size.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <tl/expected.hpp>

#include "firmware/image_reader.hpp"
#include "flash/fes_handler/partition/partition_sink.hpp"
#include "flash/fes_handler/partition/selection.hpp"
#include "flash/flash_error.hpp"
#include "process/progress_reporter.hpp"

namespace kaldur {

inline constexpr std::size_t kSparseInputBlock = 0x40000;
inline constexpr std::size_t kRawWriteAlign = 4096;
inline constexpr std::size_t kRawWriteMinInput = 8192;
inline constexpr std::size_t kFillBufferSize = 0x10000;
// Bytes a block can leave behind for the next one (a partial RAW body under
// 8192 bytes, or a header cut in two).
inline constexpr std::size_t kSparseCarryRoom = kRawWriteMinInput;

enum class SparseParseState : std::uint8_t {
    FileHeader,
    ChunkHeader,
    RawData,
    FillValue,
    Crc32Value
};
enum class SparseChunkKind : std::uint8_t { None, Raw, Fill, Other };

// State of one streamed sparse partition.
class SparseStream {
  public:
    SparseStream(std::uint32_t block_size, std::uint32_t start_sector, bool verify);

    // Where the next input block (at most kSparseInputBlock bytes) is read to
    // before `sparse_feed_input`; the carried-over bytes sit right in front of it.
    std::span<std::uint8_t> input_area() {
        return {buffer_.get() + kSparseCarryRoom, kSparseInputBlock};
    }

    std::size_t pending() const { return pending_; }
    std::uint64_t chunk_bytes_left() const { return chunk_left_; }
    std::uint64_t run_bytes() const { return run_bytes_; }
    std::uint64_t bytes_written() const { return bytes_written_; }
    std::uint64_t blocks_seen() const { return blocks_seen_; }
    std::uint32_t chunks_seen() const { return chunks_seen_; }
    std::uint32_t block_size() const { return block_size_; }
    std::uint32_t current_sector() const { return current_sector_; }
    std::uint32_t run_sector() const { return run_sector_; }
    std::uint32_t run_sum() const { return run_sum_; }
    bool verify() const { return verify_; }
    SparseChunkKind last_chunk_kind() const { return last_kind_; }

    // The blocks the image's header promises. A chunk that would take the image
    // past them is refused before any of it is written, so a lying chunk table
    // cannot write beyond the space the image was checked against.
    void limit_blocks(std::uint64_t total) { block_limit_ = total; }
    SparseParseState state() const { return state_; }

  private:
    friend class SparseFeeder;

    std::unique_ptr<std::uint8_t[]> buffer_;  // carry room, then one input block
    std::unique_ptr<std::uint8_t[]> fill_;    // FILL pattern, built on first use
    std::uint32_t fill_value_ = 0;
    bool fill_ready_ = false;

    std::size_t pending_ = 0;
    std::uint64_t chunk_left_ = 0;
    std::uint64_t run_bytes_ = 0;
    std::uint64_t bytes_written_ = 0;
    std::uint64_t blocks_seen_ = 0;
    std::uint64_t block_limit_ = UINT64_MAX;
    std::uint32_t block_size_;
    std::uint32_t current_sector_;
    std::uint32_t run_sector_;
    std::uint32_t run_sum_ = 0;
    std::uint32_t chunks_seen_ = 0;
    bool verify_;
    SparseChunkKind last_kind_ = SparseChunkKind::None;
    SparseParseState state_ = SparseParseState::FileHeader;
};

inline SparseStream sparse_stream_new(std::uint32_t block_size, std::uint32_t start_sector,
                                      bool verify) {
    return SparseStream(block_size, start_sector, verify);
}

// Feeds the `length` bytes that were read into `stream.input_area()`.
tl::expected<void, FlashError> sparse_feed_input(SparseStream& stream, PartitionSink& sink,
                                                 const ProgressReporter& reporter,
                                                 std::size_t length);
// Feeds one block given elsewhere (copied into the stream's input area, 256 KiB at a time).
tl::expected<void, FlashError> download_sparse_partition(SparseStream& stream, PartitionSink& sink,
                                                         const ProgressReporter& reporter,
                                                         std::span<const std::uint8_t> block);
// The image must end cleanly between chunks, with the counts its header promised.
tl::expected<void, FlashError> sparse_stream_finish(const SparseStream& stream,
                                                    std::uint32_t expected_chunks,
                                                    std::uint32_t expected_blocks);
// A RAW run is written but not yet verified.
bool sparse_run_pending(const SparseStream& stream);

// One package partition image, read as a seekable stream of its bytes.
class SparseEntryReader {
  public:
    enum class Whence { Start, Current, End };

    SparseEntryReader(const ImageReader& package, const FlashPartition& partition)
        : package_(package), partition_(partition) {}

    tl::expected<std::uint64_t, std::string> seek(Whence whence, std::int64_t offset);
    // Up to out.size() bytes; 0 at the end.
    tl::expected<std::size_t, std::string> read(std::span<std::uint8_t> out);
    // Exactly out.size() bytes, or an error text.
    tl::expected<void, std::string> read_exact(std::span<std::uint8_t> out);

    std::uint64_t position() const { return position_; }
    std::uint64_t length() const { return partition_.size; }

  private:
    const ImageReader& package_;
    const FlashPartition& partition_;
    std::uint64_t position_ = 0;
};

// The whole sparse partition: header, every block, the closing checks, the final
// verification and the closing lines. A final checksum the device does not confirm
// fails the partition (VerificationFailed) after its warning.
tl::expected<void, FlashError> download_sparse_image(const ProgressReporter& reporter,
                                                     PartitionSink& sink,
                                                     const ImageReader& package,
                                                     const FlashPartition& partition, bool verify);

}  // namespace kaldur
