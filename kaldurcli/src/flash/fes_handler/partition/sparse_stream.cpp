/*
 * Writes an Android sparse image to storage through a PartitionSink while the image is still being
 * read, one input block at a time. download_sparse_image drives the work: it parses the header,
 * builds a SparseStream, reads blocks into the stream's input area and hands each to a short-lived
 * SparseFeeder. The feeder is a state machine, but its state, chunk progress and running checksum
 * live in the stream, so a header or chunk may span blocks. Adjacent RAW chunks form a run, which
 * is checked against the device, if verification is on, when another chunk kind follows or after
 * the image ends.
 */
#include "flash/fes_handler/partition/sparse_stream.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include <fmt/format.h>

#include "firmware/sparse_format.hpp"
#include "utils/le_bytes.hpp"

namespace kaldur {

namespace {

// Also the highest end position accepted: a write may leave the next sector at 0xFFFFFFFF, but not
// beyond, since current_sector_ is 32-bit.
constexpr std::uint64_t kMaxSector = 0xFFFFFFFF;
constexpr std::uint64_t kSectorSize = 512;

tl::unexpected<FlashError> invalid(std::string text) {
    return tl::unexpected(FlashError::invalid_firmware(std::move(text)));
}

}  // namespace

// Carry room and input block share one allocation, so a header or RAW body cut by a block boundary
// can be parsed as contiguous bytes. The memory starts uninitialised; only bytes counted by
// pending_ or the fed length are read.
SparseStream::SparseStream(std::uint32_t block_size, std::uint32_t start_sector, bool verify)
    : buffer_(new std::uint8_t[kSparseCarryRoom + kSparseInputBlock]),
      block_size_(block_size),
      current_sector_(start_sector),
      run_sector_(start_sector),
      verify_(verify) {}

// The parser for one input: the carried-over bytes followed by a fresh block.
class SparseFeeder {
  public:
    SparseFeeder(SparseStream& s, PartitionSink& sink, const ProgressReporter& reporter,
                 std::size_t length)
        : s_(s),
          sink_(sink),
          reporter_(reporter),
          input_(s.buffer_.get() + kSparseCarryRoom - s.pending_),
          available_(s.pending_ + length) {
        // Cleared only after the initialisers have used it. With 100 carried bytes and a full
        // block, input_ starts 100 bytes before the input area and available_ is 262244.
        s_.pending_ = 0;
    }

    // Handles one state per pass until the input is used up or keep() sets the remainder aside.
    // Running out in the middle of a RAW chunk is normal: the state stays RawData and the next
    // feeder goes on from chunk_left_.
    tl::expected<void, FlashError> run() {
        while (available_ > 0) {
            switch (s_.state_) {
                case SparseParseState::FileHeader:
                    if (available_ < kSparseHeaderSize) return keep();
                    consume(kSparseHeaderSize);  // parsed before the stream began
                    s_.state_ = SparseParseState::ChunkHeader;
                    break;
                case SparseParseState::ChunkHeader:
                    if (available_ < kSparseChunkHeaderSize) return keep();
                    if (auto r = chunk_header(); !r) return r;
                    break;
                case SparseParseState::RawData:
                    if (auto r = raw_data(); !r) return r;
                    // raw_data() succeeds without taking everything when the chunk continues in a
                    // later block. What it leaves is too short for another write, so without this
                    // exit the loop would spin on the same bytes.
                    if (s_.state_ == SparseParseState::RawData && available_ > 0) return keep();
                    break;
                case SparseParseState::FillValue: {
                    if (available_ < 4) return keep();
                    const std::uint32_t value = le32(input_ + position_);
                    consume(4);
                    reporter_.report_debug(fmt::format(
                        "Downloading FILL chunk at sector 0x{:x}, size {} bytes, fill value 0x{:x}",
                        s_.current_sector_, s_.chunk_left_, value));
                    if (auto r = fill(value); !r) return r;
                    // fill() reads chunk_left_ without reducing it. It has to be zero here because
                    // sparse_stream_finish() takes a remainder as a truncated image.
                    s_.chunk_left_ = 0;
                    s_.state_ = SparseParseState::ChunkHeader;
                    break;
                }
                case SparseParseState::Crc32Value:
                    if (available_ < 4) return keep();
                    consume(4);  // not checked
                    s_.state_ = SparseParseState::ChunkHeader;
                    break;
            }
        }
        return {};
    }

    // Mid-stream check of the RAW run that just ended; a failure ends the partition.
    tl::expected<void, FlashError> verify_run() {
        reporter_.report_debug(fmt::format("Verifying chunk at sector 0x{:x}, size {} bytes",
                                           s_.run_sector_, s_.run_bytes_));
        auto reply = sink_.verify(s_.run_sector_, s_.run_bytes_);
        if (!reply) return tl::unexpected(FlashError::usb_transfer(reply.error()));
        if (!reply->valid())
            return invalid("Verification timeout: device did not return valid CRC");
        reporter_.report_debug(fmt::format("Checksum: local=0x{:08x}, device=0x{:08x}", s_.run_sum_,
                                           reply->media_crc));
        // Compares the sum of the RAW bytes handed to the sink with what the device computed over
        // the same sector and length. FILL data never enters run_sum_, so it is not covered.
        if (reply->media_crc != s_.run_sum_) {
            return invalid(fmt::format("Checksum mismatch: local=0x{:08x}, device=0x{:08x}",
                                       s_.run_sum_, reply->media_crc));
        }
        reporter_.report_debug("Verification passed");
        // Zero run_bytes_ marks the run as settled; chunk_header() and sparse_run_pending() both
        // read it as nothing left to verify.
        s_.run_sum_ = 0;
        s_.run_bytes_ = 0;
        return {};
    }

  private:
    void consume(std::size_t n) {
        position_ += n;
        available_ -= n;
    }

    // The rest of the input waits in front of the next block.
    tl::expected<void, FlashError> keep() {
        // Keeps dest from landing before the start of the buffer. The parser's own states stay
        // below the limit: a RAW remainder is under 8192 bytes, and partial headers and values are
        // shorter still.
        if (available_ > kSparseCarryRoom) return invalid("Sparse stream carry-over overflow");
        std::uint8_t* dest = s_.buffer_.get() + kSparseCarryRoom - available_;
        // The ranges can overlap, hence memmove. If 1000 carried bytes and 6000 new ones are all
        // kept, they move back by 6000 bytes and the last 1000 of the destination cover the first
        // 1000 of the source.
        std::memmove(dest, input_ + position_, available_);
        s_.pending_ = available_;
        available_ = 0;
        return {};
    }

    // Reads the little-endian type, the size in blocks and the total size in bytes, which includes
    // the header itself. The chunk is counted and held to the block limit before its type is
    // examined, so every kind adds to both totals. Each accepted case then sets last_kind_ and the
    // next state.
    tl::expected<void, FlashError> chunk_header() {
        const std::uint8_t* h = input_ + position_;
        const std::uint16_t type = static_cast<std::uint16_t>(h[0] | h[1] << 8);
        const std::uint32_t chunk_sz = le32(h + 4);
        const std::uint32_t total_sz = le32(h + 8);
        consume(kSparseChunkHeaderSize);

        if (s_.chunks_seen_ == std::numeric_limits<std::uint32_t>::max())
            return invalid("Sparse chunk count overflow");
        ++s_.chunks_seen_;
        // Written as a subtraction because the sum itself could wrap and slip under the limit.
        if (s_.blocks_seen_ > std::numeric_limits<std::uint64_t>::max() - chunk_sz) {
            return invalid("Sparse logical block count overflow");
        }
        s_.blocks_seen_ += chunk_sz;
        if (s_.blocks_seen_ > s_.block_limit_) {
            return invalid(fmt::format("Sparse block count mismatch: expected {}, got {}",
                                       s_.block_limit_, s_.blocks_seen_));
        }
        // Both factors are 32-bit, so the product always fits in 64 bits.
        s_.chunk_left_ = static_cast<std::uint64_t>(s_.block_size_) * chunk_sz;

        const bool is_raw = type == static_cast<std::uint16_t>(SparseChunkType::Raw);
        // Must come before the switch, which overwrites last_kind_. A RAW chunk after a RAW chunk
        // skips this and extends the run, so one device check covers them both.
        if (s_.verify_ && s_.last_kind_ == SparseChunkKind::Raw && !is_raw && s_.run_bytes_ > 0) {
            reporter_.report_info(
                fmt::format("Verifying previous RAW chunk at sector 0x{:x}, size {} bytes",
                            s_.run_sector_, s_.run_bytes_));
            if (auto r = verify_run(); !r) return r;
        }

        switch (static_cast<SparseChunkType>(type)) {
            case SparseChunkType::Raw:
                // With 4096-byte blocks and chunk_sz 3, the body is 12288 bytes and total_sz must
                // be 12300. The comparison is 64-bit because the body size can exceed 32 bits.
                if (static_cast<std::uint64_t>(total_sz) !=
                    s_.chunk_left_ + kSparseChunkHeaderSize) {
                    return invalid("Invalid RAW chunk size");
                }
                // Starts a new run at the current sector. The clearing matters with verification
                // off too, since verify_run() is then not there to do it.
                if (s_.last_kind_ != SparseChunkKind::Raw) {
                    s_.run_sum_ = 0;
                    s_.run_bytes_ = 0;
                    s_.run_sector_ = s_.current_sector_;
                }
                reporter_.report_debug(
                    fmt::format("Downloading RAW chunk at sector 0x{:x}, size {} bytes",
                                s_.current_sector_, s_.chunk_left_));
                // Runs while chunk_left_ still holds the whole body, so the entire chunk is judged
                // before its first write.
                if (auto r = check_chunk_range(); !r) return r;
                s_.last_kind_ = SparseChunkKind::Raw;
                // An empty body has nothing to wait for, also at the very end of the image.
                s_.state_ =
                    s_.chunk_left_ > 0 ? SparseParseState::RawData : SparseParseState::ChunkHeader;
                return {};
            case SparseChunkType::Fill:
                // The 12-byte header plus one 4-byte value, however many blocks the chunk covers.
                // Its sector range is checked later, in fill().
                if (total_sz != 16) return invalid("Invalid FILL chunk size");
                s_.last_kind_ = SparseChunkKind::Fill;
                s_.state_ = SparseParseState::FillValue;
                return {};
            case SparseChunkType::DontCare: {
                if (total_sz != kSparseChunkHeaderSize)
                    return invalid("Invalid DONT_CARE chunk size");
                reporter_.report_debug(
                    fmt::format("DONT_CARE chunk at sector 0x{:x}, size {} bytes",
                                s_.current_sector_, s_.chunk_left_));
                // Skips the area without writing: 10 blocks of 4096 bytes move current_sector_ on
                // by 80.
                const std::uint64_t sectors = s_.chunk_left_ / kSectorSize;
                if (sectors > kMaxSector)
                    return invalid("DONT_CARE chunk exceeds FES sector range");
                // `sectors` is 64-bit, so the sum is too and cannot wrap before the comparison;
                // the cast below is then lossless.
                if (s_.current_sector_ + sectors > kMaxSector)
                    return invalid("DONT_CARE address exceeds FES sector range");
                s_.current_sector_ = static_cast<std::uint32_t>(s_.current_sector_ + sectors);
                s_.chunk_left_ = 0;
                s_.last_kind_ = SparseChunkKind::Other;
                s_.state_ = SparseParseState::ChunkHeader;
                return {};
            }
            case SparseChunkType::Crc32:
                // A zero block count also means chunk_left_ is already 0, so only the 4-byte value
                // remains to be consumed.
                if (total_sz != 16 || chunk_sz != 0) return invalid("Invalid CRC32 chunk size");
                s_.last_kind_ = SparseChunkKind::Other;
                s_.state_ = SparseParseState::Crc32Value;
                return {};
        }
        // Reached for a type that matches no case, as the cast from the raw number does not
        // validate it.
        return invalid(fmt::format("Unknown chunk type: 0x{:x}", type));
    }

    // Sends as much of the current RAW body as the input allows. If the body ends here it goes out
    // in one write and the state returns to ChunkHeader; otherwise the state stays RawData and
    // run() carries the unsent tail over.
    tl::expected<void, FlashError> raw_data() {
        if (s_.chunk_left_ <= available_) {
            const std::size_t n = static_cast<std::size_t>(s_.chunk_left_);
            if (auto r = write(input_ + position_, n, true); !r) return r;
            consume(n);
            s_.chunk_left_ = 0;
            s_.state_ = SparseParseState::ChunkHeader;
            return {};
        }
        // The chunk goes on in a later block: send what is here in 4 KiB multiples,
        // keeping at least 4 KiB for the chunk's last write.
        if (available_ < kRawWriteMinInput) return {};
        std::size_t n = available_ / kRawWriteAlign * kRawWriteAlign;
        // Fewer than 4 KiB of the chunk lie beyond this input, so part of it is held back. With
        // 12288 bytes here and 12800 left, rounding would send 12288 and leave a 512-byte end;
        // this sends 8704 and leaves exactly 4096. Since chunk_left_ exceeds available_, fewer
        // than 4096 bytes are carried over.
        if (s_.chunk_left_ - available_ < kRawWriteAlign)
            n = static_cast<std::size_t>(s_.chunk_left_ - kRawWriteAlign);
        if (auto r = write(input_ + position_, n, true); !r) return r;
        consume(n);
        s_.chunk_left_ -= n;
        return {};
    }

    // Expands the 4-byte value into a 64 KiB pattern and writes it repeatedly. A 163840-byte chunk
    // becomes two writes of 65536 bytes and one of 32768. An empty chunk writes nothing, though
    // its value has already been consumed.
    tl::expected<void, FlashError> fill(std::uint32_t value) {
        if (s_.chunk_left_ == 0) return {};
        if (s_.chunk_left_ % kSectorSize != 0) return invalid("Fill data is not sector aligned");
        reporter_.report_debug(fmt::format("Processing FILL chunk: value=0x{:08x}, length={} bytes",
                                           value, s_.chunk_left_));
        if (auto r = check_chunk_range(); !r) return r;
        if (!s_.fill_) s_.fill_.reset(new std::uint8_t[kFillBufferSize]);
        // The pattern is reused while the value stays the same. fill_ready_ is needed because
        // fill_value_ starts at 0, and a first fill with 0 would otherwise send uninitialised
        // memory.
        if (!s_.fill_ready_ || s_.fill_value_ != value) {
            // Low byte first, as in the image, whatever the host's byte order: 0x11223344 is laid
            // out as 44 33 22 11.
            const std::uint8_t word[4] = {
                static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
            for (std::size_t i = 0; i < kFillBufferSize; i += 4)
                std::memcpy(s_.fill_.get() + i, word, 4);
            s_.fill_value_ = value;
            s_.fill_ready_ = true;
        }
        const std::uint64_t whole = s_.chunk_left_ / kFillBufferSize;
        for (std::uint64_t i = 0; i < whole; ++i) {
            if (auto r = write(s_.fill_.get(), kFillBufferSize, false); !r) return r;
        }
        const std::size_t rest = static_cast<std::size_t>(s_.chunk_left_ % kFillBufferSize);
        if (rest != 0) return write(s_.fill_.get(), rest, false);
        return {};
    }

    // A chunk that cannot end inside the 32-bit sector range is refused before any
    // of it is written, rather than filling the storage up to the range's end first.
    tl::expected<void, FlashError> check_chunk_range() const {
        const std::uint64_t sectors = s_.chunk_left_ / kSectorSize;
        if (sectors > kMaxSector) return invalid("Sparse write exceeds FES sector range");
        if (s_.current_sector_ + sectors > kMaxSector)
            return invalid("Sparse write address exceeds FES sector range");
        return {};
    }

    // The single path to the sink for both RAW and FILL data. Counters and sector move only after
    // the sink reports the full count, so a failed or short write leaves them at the last
    // completed write.
    tl::expected<void, FlashError> write(const std::uint8_t* data, std::size_t count, bool raw) {
        if (count == 0) return {};
        const std::uint64_t sectors = count / kSectorSize;
        if (sectors > kMaxSector) return invalid("Sparse write exceeds FES sector range");
        if (s_.current_sector_ + sectors > kMaxSector)
            return invalid("Sparse write address exceeds FES sector range");
        const std::span<const std::uint8_t> bytes(data, count);
        auto sent = sink_.write(bytes, s_.current_sector_);
        if (!sent) return tl::unexpected(sink_failure(sink_, sent.error()));
        if (*sent != count) {
            return tl::unexpected(FlashError::partition_download_failed(
                fmt::format("Short sparse write: expected {} bytes, wrote {}", count, *sent)));
        }
        // Only RAW bytes join the run, which keeps the local sum and length in step with the range
        // later sent to verify().
        if (raw) {
            s_.run_sum_ = sparse_add_sum(bytes, s_.run_sum_);
            s_.run_bytes_ += count;
        }
        s_.bytes_written_ += count;
        s_.current_sector_ = static_cast<std::uint32_t>(s_.current_sector_ + sectors);
        return {};
    }

    SparseStream& s_;
    PartitionSink& sink_;
    const ProgressReporter& reporter_;
    const std::uint8_t* input_;
    std::size_t position_ = 0;
    std::size_t available_;
};

// The bytes must already be in input_area(); a length above one block is clamped. After an error
// the unconsumed input is not kept, so the stream cannot be resumed.
tl::expected<void, FlashError> sparse_feed_input(SparseStream& stream, PartitionSink& sink,
                                                 const ProgressReporter& reporter,
                                                 std::size_t length) {
    return SparseFeeder(stream, sink, reporter, std::min(length, kSparseInputBlock)).run();
}

// A 600000-byte block is fed as 262144, 262144 and 75712 bytes. An empty block still makes one
// pass, which leaves any carried bytes waiting.
tl::expected<void, FlashError> download_sparse_partition(SparseStream& stream, PartitionSink& sink,
                                                         const ProgressReporter& reporter,
                                                         std::span<const std::uint8_t> block) {
    do {
        const std::size_t n = std::min(block.size(), kSparseInputBlock);
        if (n > 0) std::memcpy(stream.input_area().data(), block.data(), n);
        if (auto r = sparse_feed_input(stream, sink, reporter, n); !r) return r;
        block = block.subspan(n);
    } while (!block.empty());
    return {};
}

// Call after the last feed. Leftover bytes, an unfinished chunk, or a stream still expecting the
// file header count as truncation, and this is tested before the totals.
tl::expected<void, FlashError> sparse_stream_finish(const SparseStream& stream,
                                                    std::uint32_t expected_chunks,
                                                    std::uint32_t expected_blocks) {
    if (stream.pending() != 0 || stream.state() != SparseParseState::ChunkHeader ||
        stream.chunk_bytes_left() != 0) {
        return invalid("Truncated sparse chunk data");
    }
    if (stream.chunks_seen() != expected_chunks) {
        return invalid(fmt::format("Sparse chunk count mismatch: expected {}, got {}",
                                   expected_chunks, stream.chunks_seen()));
    }
    // With limit_blocks() set to the same total, chunk_header() has already refused an excess, so
    // this catches images with too few blocks.
    if (stream.blocks_seen() != expected_blocks) {
        return invalid(fmt::format("Sparse block count mismatch: expected {}, got {}",
                                   expected_blocks, stream.blocks_seen()));
    }
    return {};
}

// True when the image ends in a RAW run, because no later chunk arrives to trigger verify_run().
bool sparse_run_pending(const SparseStream& stream) {
    return stream.verify() && stream.last_chunk_kind() == SparseChunkKind::Raw &&
           stream.run_bytes() > 0;
}

// Moves the position without reading. Going below zero or past the 64-bit range fails and leaves
// the position as it was; a target beyond the end is accepted, and read() then returns 0.
tl::expected<std::uint64_t, std::string> SparseEntryReader::seek(Whence whence,
                                                                 std::int64_t offset) {
    std::uint64_t base = 0;
    switch (whence) {
        case Whence::Start:
            base = 0;
            break;
        case Whence::Current:
            base = position_;
            break;
        case Whence::End:
            base = partition_.size;
            break;
    }
    std::uint64_t target = 0;
    if (offset >= 0) {
        const auto step = static_cast<std::uint64_t>(offset);
        if (base > std::numeric_limits<std::uint64_t>::max() - step)
            return tl::unexpected(std::string("invalid sparse entry seek"));
        target = base + step;
    } else {
        // Negates in unsigned arithmetic, so even the smallest int64 value yields its magnitude;
        // negating it as signed would overflow. For -5 the step is 5.
        const std::uint64_t step = 0 - static_cast<std::uint64_t>(offset);
        if (step > base) return tl::unexpected(std::string("invalid sparse entry seek"));
        target = base - step;
    }
    position_ = target;
    return position_;
}

// Clips the request to what remains of the partition and advances only after the slice was read
// successfully.
tl::expected<std::size_t, std::string> SparseEntryReader::read(std::span<std::uint8_t> out) {
    if (out.empty() || position_ >= partition_.size) return 0;
    const std::size_t k =
        static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), partition_.size - position_));
    if (auto r = read_partition_slice(package_, partition_, position_, out.first(k)); !r) {
        return tl::unexpected(r.error().message());
    }
    position_ += k;
    return k;
}

// A zero from read() means the end here, because `out` is not empty inside the loop. On failure,
// earlier parts may already have been read and the position moved.
tl::expected<void, std::string> SparseEntryReader::read_exact(std::span<std::uint8_t> out) {
    while (!out.empty()) {
        auto n = read(out);
        if (!n) return tl::unexpected(n.error());
        if (*n == 0) return tl::unexpected(IoError::unexpected_eof().text);
        out = out.subspan(*n);
    }
    return {};
}

tl::expected<void, FlashError> download_sparse_image(const ProgressReporter& reporter,
                                                     PartitionSink& sink,
                                                     const ImageReader& package,
                                                     const FlashPartition& partition, bool verify) {
    reporter.report_info(fmt::format("Partition {} is in sparse format", partition.name));
    // Checked before the narrowing cast in the stream's construction, which would otherwise drop
    // the high bits and address a different sector.
    if (partition.start_sector > kMaxSector) {
        return invalid(fmt::format("Partition {} address exceeds FES sector range: {}",
                                   partition.name, partition.start_sector));
    }

    SparseEntryReader reader(package, partition);
    if (auto r = reader.seek(SparseEntryReader::Whence::Start, 0); !r) {
        return invalid(fmt::format("Failed to seek file offset: {}", r.error()));
    }
    // The header is read separately because the stream needs the block size and block limit before
    // any chunk is parsed.
    std::uint8_t head[kSparseHeaderSize];
    if (auto r = reader.read_exact(head); !r)
        return invalid(fmt::format("Failed to read sparse header: {}", r.error()));
    auto header = parse_sparse_header(head);
    if (!header) return tl::unexpected(FlashError::invalid_firmware(std::move(header.error())));
    reporter.report_info(
        fmt::format("Sparse image: block_size={}, total_blocks={}, total_chunks={}", header->blk_sz,
                    header->total_blks, header->total_chunks));

    SparseStream stream(header->blk_sz, static_cast<std::uint32_t>(partition.start_sector), verify);
    stream.limit_blocks(header->total_blks);

    // Back to the start: the stream begins in the FileHeader state and skips the header bytes
    // itself, so they must be part of the first block.
    if (auto r = reader.seek(SparseEntryReader::Whence::Start, 0); !r) {
        return invalid(fmt::format("Failed to seek file offset: {}", r.error()));
    }
    const std::uint64_t size = partition.size;
    const std::size_t first =
        static_cast<std::size_t>(std::min<std::uint64_t>(size, kSparseInputBlock));
    if (auto r = reader.read_exact(stream.input_area().first(first)); !r) {
        return invalid(fmt::format("Failed to read initial data: {}", r.error()));
    }
    if (auto r = sparse_feed_input(stream, sink, reporter, first); !r)
        return tl::unexpected(r.error());
    std::uint64_t consumed = first;
    // For a 600000-byte image the first read takes 262144, this loop one more block, and the code
    // below the last 75712. `consumed` never exceeds `size`, so the subtraction cannot wrap.
    while (size - consumed >= kSparseInputBlock) {
        if (auto r = reader.read_exact(stream.input_area()); !r) {
            return invalid(fmt::format("Failed to read data chunk: {}", r.error()));
        }
        if (auto r = sparse_feed_input(stream, sink, reporter, kSparseInputBlock); !r)
            return tl::unexpected(r.error());
        consumed += kSparseInputBlock;
    }
    if (size > consumed) {
        const std::size_t rest = static_cast<std::size_t>(size - consumed);
        if (auto r = reader.read_exact(stream.input_area().first(rest)); !r) {
            return invalid(fmt::format("Failed to read remaining data: {}", r.error()));
        }
        if (auto r = sparse_feed_input(stream, sink, reporter, rest); !r)
            return tl::unexpected(r.error());
    }

    // Structure comes first: a truncated image or wrong totals are reported before the device is
    // asked about the last run.
    if (auto r = sparse_stream_finish(stream, header->total_chunks, header->total_blks); !r)
        return tl::unexpected(r.error());

    // Same comparison as verify_run(), but a bad reply or mismatch here yields verification_failed
    // instead of an invalid-firmware error.
    if (sparse_run_pending(stream)) {
        reporter.report_info(fmt::format("Verifying final chunk for partition {}", partition.name));
        auto reply = sink.verify(stream.run_sector(), stream.run_bytes());
        if (!reply) return tl::unexpected(FlashError::usb_transfer(reply.error()));
        if (!reply->valid()) {
            reporter.report_warn(
                fmt::format("Partition {} verification failed: invalid CRC flag", partition.name));
            return tl::unexpected(FlashError::verification_failed(partition.name));
        }
        if (reply->media_crc != stream.run_sum()) {
            reporter.report_warn(
                fmt::format("Partition {} checksum mismatch: local=0x{:08x}, device=0x{:08x}",
                            partition.name, stream.run_sum(), reply->media_crc));
            return tl::unexpected(FlashError::verification_failed(partition.name));
        }
        reporter.report_info(fmt::format("Partition {} verification passed", partition.name));
    }
    reporter.report_info(fmt::format("Sparse partition {} download completed, {} bytes written",
                                     partition.name, stream.bytes_written()));
    reporter.report_success(fmt::format("Partition {} flashed (sparse)", partition.name));
    return {};
}

}  // namespace kaldur
