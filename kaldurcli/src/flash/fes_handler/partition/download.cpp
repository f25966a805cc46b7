/*
 * Writes one partition to the device and, when asked, confirms it by checksum. download_partition
 * probes a package partition's first bytes and hands a sparse image to download_sparse_image;
 * everything else goes through download_raw. That path checks the start and the sectors of each
 * piece, opens the file of an external partition, then sends the pieces in ascending order through
 * the sink. One chunk buffer and one running sum serve all pieces, so the sum compared at the end
 * covers the whole partition.
 */
#include "flash/fes_handler/partition/download.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "firmware/input_file.hpp"
#include "firmware/io_error.hpp"
#include "firmware/sparse_format.hpp"
#include "flash/fes_handler/partition/sparse_stream.hpp"

namespace kaldur {

namespace {

constexpr std::uint64_t kMaxSector = 0xFFFFFFFF;
constexpr std::uint64_t kSectorSize = 512;
// The binding's download chunk: the most a source is ever asked for at once.
constexpr std::size_t kStreamChunk = 65536;

tl::unexpected<FlashError> invalid(std::string text) {
    return tl::unexpected(FlashError::invalid_firmware(std::move(text)));
}
tl::unexpected<FlashError> download_failed(std::string text) {
    return tl::unexpected(FlashError::partition_download_failed(std::move(text)));
}

// A read-only file descriptor closed on every way out.
class InputFile {
  public:
    explicit InputFile(int fd) : fd_(fd) {}
    ~InputFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor a second time, perhaps after its number had been
    // reused for another file.
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

// Exactly out.size() bytes from the file's current position.
tl::expected<void, IoError> read_exact(int fd, std::span<std::uint8_t> out) {
    while (!out.empty()) {
        // read may return fewer bytes than asked, so each pass shrinks `out` to the part still
        // missing. An interrupted call is retried, while end of file with bytes still owed is an
        // error.
        const ssize_t n = ::read(fd, out.data(), out.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return tl::unexpected(IoError::from_errno(errno));
        }
        if (n == 0) return tl::unexpected(IoError::unexpected_eof());
        out = out.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

bool is_sparse_partition(const ImageReader& package, const FlashPartition& partition) {
    // External files skip the probe and go out raw. A failed read also counts as not sparse, which
    // leaves download_raw to read the same bytes again and report the error.
    if (partition.external_path || partition.size < kSparseProbeSize) return false;
    std::array<std::uint8_t, kSparseProbeSize> probe{};
    if (!read_partition_slice(package, partition, 0, probe)) return false;
    return is_sparse_image(probe);
}

tl::expected<void, FlashError> download_raw(PartitionDownloadContext& ctx,
                                            const FlashPartition& p) {
    auto start = check_start_sector(p);
    if (!start) return tl::unexpected(start.error());
    // Comes after the start check, so an empty partition with a bad address still fails, and
    // before a file is opened or a byte sent.
    if (p.size == 0) {
        ctx.reporter.report_success(fmt::format("Partition {} is empty", p.name));
        return {};
    }
    const bool external = p.external_path.has_value();
    const std::uint64_t piece_size = external ? kExternalRawPieceSize : kRawPieceSize;
    // Rounds up so that a short tail gets its own piece: an external file of 25 MiB in 10 MiB
    // pieces gives 3, the last of 5 MiB.
    const std::uint64_t pieces = (p.size + piece_size - 1) / piece_size;

    // Every piece's sectors are checked before the first byte goes out, so a
    // partition that does not fit leaves the storage untouched.
    for (std::uint64_t i = 0; i < pieces; ++i) {
        const std::uint64_t offset = i * piece_size;
        if (auto r = piece_sector(p, *start, offset, std::min(p.size - offset, piece_size)); !r) {
            return tl::unexpected(r.error());
        }
    }

    std::unique_ptr<InputFile> file;
    if (external) {
        const std::string path = p.external_path->string();
        // Checked as a regular file when the run was prepared; the open must not
        // wait on whatever the path may name now.
        auto fd = open_input_file(path);
        if (!fd)
            return download_failed(fmt::format("Failed to open {}: {}", path, fd.error().text));
        file = std::make_unique<InputFile>(*fd);
        // Measured on the open descriptor, so the size checked belongs to the file that is read
        // even if the path is replaced meanwhile. The piece count above rests on p.size.
        struct stat st {};
        if (::fstat(file->fd(), &st) != 0) {
            return download_failed(
                fmt::format("Failed to inspect {}: {}", path, IoError::from_errno(errno).text));
        }
        const auto length = static_cast<std::uint64_t>(st.st_size);
        if (length != p.size) {
            return download_failed(
                fmt::format("Raw image size changed before flashing: expected {}, found {} bytes",
                            p.size, length));
        }
    }

    // Each piece is one download on the wire, but its bytes are read chunk by chunk
    // as they go out, so memory stays at one chunk however large the partition is.
    std::vector<std::uint8_t> buffer(kStreamChunk);
    const std::string& label = external ? p.download_file : p.name;

    Sum32Accumulator sum;
    for (std::uint64_t i = 0; i < pieces; ++i) {
        const std::uint64_t offset = i * piece_size;
        const std::uint64_t length = std::min(p.size - offset, piece_size);
        auto sector = piece_sector(p, *start, offset, length);
        if (!sector) return tl::unexpected(sector.error());

        std::optional<std::string> read_error;
        // `at` counts from the start of the piece. Package reads add the piece's offset to it;
        // file reads ignore it and go on from the file position, so they are right only while
        // chunks are asked for in order and once each. The span returned points into `buffer`,
        // which the next call overwrites.
        const trelk::DownloadSource source = [&](std::uint64_t at,
                                                 std::size_t n) -> std::span<const std::uint8_t> {
            const std::span<std::uint8_t> chunk(buffer.data(), std::min(n, kStreamChunk));
            if (external) {
                if (auto r = read_exact(file->fd(), chunk); !r) {
                    read_error = r.error().text;
                    return {};
                }
            } else if (auto r = read_partition_slice(ctx.package, p, offset + at, chunk); !r) {
                read_error = r.error().message();
                return {};
            }
            if (ctx.verify) sum.update(chunk);
            return chunk;
        };
        auto sent = ctx.sink.write_from(length, *sector, source);
        // Looked at before `sent`, since the empty chunk can make the write itself fail, and that
        // error would hide the cause.
        if (read_error) {
            return download_failed(
                fmt::format("Failed to read {} at offset {}: {}", label, offset, *read_error));
        }
        if (!sent) return tl::unexpected(sink_failure(ctx.sink, sent.error()));
    }

    if (!ctx.verify) {
        ctx.reporter.report_success(fmt::format("Partition {} flashed", p.name));
        return {};
    }
    ctx.reporter.report_info(fmt::format("Verifying partition {}...", p.name));
    const std::uint32_t local = sum.finish();
    // One request from the first sector over the full size, to match the sum. A failed request is
    // a USB error; an invalid reply or a different sum is a verification failure.
    auto reply = ctx.sink.verify(*start, p.size);
    if (!reply) return tl::unexpected(FlashError::usb_transfer(reply.error()));
    if (!reply->valid()) {
        ctx.reporter.report_warn(fmt::format("Partition {} verification failed", p.name));
        return tl::unexpected(FlashError::verification_failed(p.name));
    }
    if (reply->media_crc != local) {
        ctx.reporter.report_warn(
            fmt::format("Partition {} checksum mismatch: local=0x{:x}, device=0x{:x}", p.name,
                        local, reply->media_crc));
        return tl::unexpected(FlashError::verification_failed(p.name));
    }
    ctx.reporter.report_success(fmt::format("Partition {} verified", p.name));
    return {};
}

}  // namespace

tl::expected<std::uint32_t, FlashError> check_start_sector(const FlashPartition& partition) {
    const bool external = partition.external_path.has_value();
    if (partition.wrap && !external)
        return invalid("Address wrapping is only supported for external partitions");
    const std::uint64_t limit = partition.wrap ? kMaxSector + 1 : kMaxSector;
    // Compared at 64 bits, before the cast below could cut a larger address down to a plausible
    // sector.
    if (partition.start_sector > limit) {
        return invalid(fmt::format("Partition {} address exceeds FES sector range: {}",
                                   partition.name, partition.start_sector));
    }
    return static_cast<std::uint32_t>(partition.start_sector);
}

tl::expected<std::uint32_t, FlashError> piece_sector(const FlashPartition& partition,
                                                     std::uint32_t start, std::uint64_t offset,
                                                     std::uint64_t length) {
    const std::uint64_t offset_sectors = offset / kSectorSize;
    if (offset_sectors > kMaxSector) {
        return invalid(
            fmt::format("Partition {} data offset exceeds FES sector range", partition.name));
    }
    // A start of 0xFFFFF000 and an offset of 0xA00000 (0x5000 sectors) give 0x4000 here, which
    // only a wrapping partition accepts. The check above keeps the sum below 2^33, so it can pass
    // zero only once and `sector < start` detects that.
    const auto sector = static_cast<std::uint32_t>(start + offset_sectors);
    if (partition.wrap) return sector;
    // The last byte decides: from sector 0xFFFFFFFF, 512 bytes fit, while 513 reach sector 2^32
    // and are refused.
    const std::uint64_t last =
        static_cast<std::uint64_t>(start) + (offset + (length > 0 ? length - 1 : 0)) / kSectorSize;
    if (sector < start || last > kMaxSector) {
        return invalid(
            fmt::format("Partition {} end address exceeds FES sector range", partition.name));
    }
    return sector;
}

tl::expected<void, FlashError> download_partition(PartitionDownloadContext& ctx,
                                                  const FlashPartition& partition) {
    ctx.reporter.report_info(fmt::format("Flashing partition: {} ({} bytes at sector {})",
                                         partition.name, partition.size, partition.start_sector));
    ctx.reporter.set_stage_message(partition.name);
    // Clears the reported count but not bytes_done. With 5,000,000 bytes already done, the next
    // callback is far past the report step and reports at once, under the new stage message.
    ctx.progress.reset_reported();
    if (is_sparse_partition(ctx.package, partition)) {
        return download_sparse_image(ctx.reporter, ctx.sink, ctx.package, partition, ctx.verify);
    }
    return download_raw(ctx, partition);
}

}  // namespace kaldur
