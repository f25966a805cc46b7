/*
 * Writes an output file at arbitrary offsets while remembering which ranges may hold nonzero
 * bytes, and puts the finished file in place by renaming. OutputFile keeps those ranges in
 * written_ as disjoint begin-to-end pairs; everything outside them reads as zero, which lets
 * zero() skip the disk for untouched areas. Each operation that changes bytes must therefore
 * update written_ and length_ too. PendingOutput creates the file under a temporary name beside
 * the destination; commit renames it, and without a commit the destructor removes it.
 * output_destination and check_output_target deal with the destination path itself.
 */
#include "convert/output_file.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <utility>
#include <vector>

namespace kaldur {

namespace {

// File offsets are signed in the system calls, so larger values must be refused before the casts
// to off_t.
constexpr std::uint64_t kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

bool range_fits(std::uint64_t offset, std::uint64_t length) {
    // Written as a subtraction so that the test can't overflow. Once it holds, offset + length
    // can't either.
    return offset <= kMaxOffset && length <= kMaxOffset - offset;
}

}  // namespace

tl::expected<OutputFile, IoError> OutputFile::create(const std::filesystem::path& path,
                                                     bool exclusive) {
    // Either flag leaves an empty file, which matches an empty written_. With O_EXCL an existing
    // file is an error instead of being truncated.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
    const int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) return tl::unexpected(IoError::from_errno(errno));
    return OutputFile(fd);
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      length_(other.length_),
      written_(std::move(other.written_)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    // Without this test a self-move would close the descriptor it is meant to keep.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        length_ = other.length_;
        written_ = std::move(other.written_);
    }
    return *this;
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
}

tl::expected<void, IoError> OutputFile::set_length(std::uint64_t length) {
    if (length > kMaxOffset) return tl::unexpected(IoError::from_errno(EFBIG));
    if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
        return tl::unexpected(IoError::from_errno(errno));
    }
    // Cut bytes come back as zeros if the file grows again, so their ranges must be forgotten.
    // Cutting at 100 turns a written range 50 to 200 into 50 to 100. Growing needs no change to
    // the map, as ftruncate extends with zeros.
    if (length < length_) mark_zero(length, std::numeric_limits<std::uint64_t>::max());
    length_ = length;
    return {};
}

tl::expected<std::uint64_t, IoError> OutputFile::current_length() const {
    struct stat st {};
    // Asks the system instead of returning length_, which is only this object's own record.
    if (::fstat(fd_, &st) != 0) return tl::unexpected(IoError::from_errno(errno));
    return static_cast<std::uint64_t>(st.st_size);
}

tl::expected<void, IoError> OutputFile::reserve(std::uint64_t length) {
    if (length > kMaxOffset) return tl::unexpected(IoError::from_errno(EFBIG));
    // fallocate rejects a length of 0 as invalid.
    if (length == 0) return {};
    // Asked first: some file systems fill the disk block by block before they
    // give up on an allocation that cannot succeed.
    struct statvfs vfs {};
    if (::fstatvfs(fd_, &vfs) == 0) {
        // f_bavail counts the blocks open to unprivileged users. The product is taken in floating
        // point, so it can't wrap on a huge file system.
        const long double avail = static_cast<long double>(vfs.f_bavail) * vfs.f_frsize;
        if (static_cast<long double>(length) > avail)
            return tl::unexpected(IoError::from_errno(ENOSPC));
    }
    if (::fallocate(fd_, 0, 0, static_cast<off_t>(length)) == 0) {
        // Mode 0 also extends the file to this length. The new bytes read as zero, so written_
        // stays as it is.
        length_ = std::max(length_, length);
        return {};
    }
    const int err = errno;
    // Without preallocation the free space checked above has to do.
    if (err == EOPNOTSUPP || err == ENOSYS) return {};
    return tl::unexpected(IoError::from_errno(err));
}

// Touches neither written_ nor length_; write_at and zero do that bookkeeping, each in its own
// way.
tl::expected<void, IoError> OutputFile::pwrite_all(std::uint64_t offset,
                                                   std::span<const std::uint8_t> data) {
    if (!range_fits(offset, data.size())) return tl::unexpected(IoError::from_errno(EFBIG));
    std::size_t done = 0;
    // pwrite may store less than asked, so the loop goes on from what was stored. An interrupted
    // call is simply repeated.
    while (done < data.size()) {
        const ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done,
                                   static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return tl::unexpected(IoError::from_errno(errno));
        }
        // No progress and no error would otherwise loop forever.
        if (n == 0) return tl::unexpected(IoError::from_errno(EIO));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

tl::expected<void, IoError> OutputFile::write_at(std::uint64_t offset,
                                                 std::span<const std::uint8_t> data) {
    if (data.empty()) return {};
    auto r = pwrite_all(offset, data);
    // Even a failed write may have changed part of the range.
    mark_written(offset, offset + data.size());
    note_end(offset + data.size());
    return r;
}

// The pattern starts at offset, not at a multiple of 4 in the file: filling 10 bytes from offset 6
// puts pattern[0] at byte 6 and ends with pattern[0] and pattern[1] at bytes 14 and 15. After a
// failure the earlier slices stay written.
tl::expected<void, IoError> OutputFile::fill(std::uint64_t offset, std::uint64_t length,
                                             std::array<std::uint8_t, 4> pattern) {
    if (length == 0) return {};
    if (!range_fits(offset, length)) return tl::unexpected(IoError::from_errno(EFBIG));
    std::vector<std::uint8_t> buf(
        static_cast<std::size_t>(std::min<std::uint64_t>(length, kSlice)));
    for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = pattern[i % 4];
    // Every slice starts on a multiple of 4 from `offset`, so the pattern stays in phase.
    for (std::uint64_t done = 0; done < length;) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(length - done, buf.size()));
        if (auto r = write_at(offset + done, std::span(buf.data(), n)); !r) return r;
        done += n;
    }
    return {};
}

// Writes zeros only where written_ overlaps the range. With 0 to 4096 and 8192 to 12288 written,
// zeroing 8192 bytes from 2048 writes 2048 to 4096 and 8192 to 10240, and the map keeps 0 to 2048
// and 10240 to 12288.
tl::expected<void, IoError> OutputFile::zero(std::uint64_t offset, std::uint64_t length) {
    if (length == 0) return {};
    if (!range_fits(offset, length)) return tl::unexpected(IoError::from_errno(EFBIG));
    const std::uint64_t end = offset + length;
    // Collect first: writing zeros changes the map.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> dirty;
    auto it = written_.upper_bound(offset);
    // upper_bound finds the first range beginning after offset; the one before it may still reach
    // into the area.
    if (it != written_.begin()) --it;
    for (; it != written_.end() && it->first < end; ++it) {
        const std::uint64_t b = std::max(it->first, offset);
        const std::uint64_t e = std::min(it->second, end);
        if (b < e) dirty.emplace_back(b, e);
    }
    if (!dirty.empty()) {
        // One buffer serves all the ranges, no larger than the longest of them needs.
        std::uint64_t largest = 0;
        for (const auto& [b, e] : dirty) largest = std::max(largest, e - b);
        const std::vector<std::uint8_t> zeros(
            static_cast<std::size_t>(std::min<std::uint64_t>(largest, kSlice)), 0);
        for (const auto& [b, e] : dirty) {
            for (std::uint64_t at = b; at < e;) {
                const std::size_t n =
                    static_cast<std::size_t>(std::min<std::uint64_t>(e - at, zeros.size()));
                if (auto r = pwrite_all(at, std::span(zeros.data(), n)); !r) return r;
                at += n;
            }
        }
    }
    // Reached only when every write succeeded. After a failure the ranges stay marked, so a
    // repeated call writes them again.
    mark_zero(offset, end);
    // ftruncate supplies the zeros beyond the old end, so that part needs no data written.
    if (end > length_) {
        if (::ftruncate(fd_, static_cast<off_t>(end)) != 0) {
            return tl::unexpected(IoError::from_errno(errno));
        }
        length_ = end;
    }
    return {};
}

// Returns how many bytes were copied from the start of the range, not an error: a refused
// argument, an unsupported copy or an early end of the input just gives a smaller count. The
// caller can carry on from offset plus the result.
std::uint64_t OutputFile::copy_from_fd(int in_fd, std::uint64_t in_offset, std::uint64_t offset,
                                       std::uint64_t length) {
    if (in_fd < 0 || length == 0 || !range_fits(offset, length) || !range_fits(in_offset, length)) {
        return 0;
    }
    loff_t in_pos = static_cast<loff_t>(in_offset);
    loff_t out_pos = static_cast<loff_t>(offset);
    std::uint64_t done = 0;
    while (done < length) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(length - done, 1ULL << 30));
        // Both positions are passed explicitly and advanced by the call, so the descriptors' own
        // file positions are neither used nor moved.
        const ssize_t n = ::copy_file_range(in_fd, &in_pos, fd_, &out_pos, want, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::uint64_t>(n);
    }
    if (done > 0) {
        // Only the copied part is recorded; the rest of the range keeps its former state.
        mark_written(offset, offset + done);
        note_end(offset + done);
    }
    return done;
}

// The destructor drops close errors, so a caller that must learn of a late write failure has to
// call this. A second call does nothing.
tl::expected<void, IoError> OutputFile::close() {
    if (fd_ < 0) return {};
    // Given up before the call, so a failed close is never repeated on a number that may have been
    // reused. On Linux an interrupted close has already released the descriptor, which is why
    // EINTR counts as success.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) return tl::unexpected(IoError::from_errno(errno));
    return {};
}

void OutputFile::note_end(std::uint64_t end) {
    length_ = std::max(length_, end);
}

// Joins ranges that overlap or merely touch, so those stored always have a gap between them. With
// 0 to 100 and 150 to 200 present, adding 100 to 150 leaves the single range 0 to 200. The gaps
// also mean that at most one earlier range can reach begin.
void OutputFile::mark_written(std::uint64_t begin, std::uint64_t end) {
    if (begin >= end) return;
    auto it = written_.upper_bound(begin);
    if (it != written_.begin()) {
        auto prev = std::prev(it);
        if (prev->second >= begin) {
            begin = prev->first;
            end = std::max(end, prev->second);
            it = written_.erase(prev);
        }
    }
    while (it != written_.end() && it->first <= end) {
        end = std::max(end, it->second);
        it = written_.erase(it);
    }
    written_.emplace(begin, end);
}

// Cuts the area out of the map and keeps what sticks out on either side: removing 40 to 60 from 0
// to 100 leaves 0 to 40 and 60 to 100.
void OutputFile::mark_zero(std::uint64_t begin, std::uint64_t end) {
    if (begin >= end) return;
    auto it = written_.upper_bound(begin);
    if (it != written_.begin()) --it;
    while (it != written_.end() && it->first < end) {
        // Copied, because the erase below destroys the map's own pair.
        const auto [b, e] = *it;
        if (e <= begin) {
            ++it;
            continue;
        }
        it = written_.erase(it);
        if (b < begin) written_.emplace(b, begin);
        if (e > end) {
            written_.emplace(end, e);
            break;
        }
    }
}

PendingOutput::~PendingOutput() {
    // An empty path means that nothing is pending: never created, or already committed.
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove(path_, ec);
}

tl::expected<OutputFile, IoError> PendingOutput::create(const std::filesystem::path& destination) {
    static std::atomic<unsigned> counter{0};
    // Same directory as the destination, because a rename can't cross file systems.
    const std::filesystem::path dir =
        destination.has_parent_path() ? destination.parent_path() : std::filesystem::path(".");
    for (int attempt = 0;; ++attempt) {
        // The destination's name, cut so that the temporary name stays within NAME_MAX.
        const std::string name = destination.filename().string().substr(0, 128);
        // The process id separates running processes and the counter separates calls within one,
        // giving names such as ".card.img.4242-0.part".
        const std::filesystem::path candidate =
            dir / fmt::format(".{}.{}-{}.part", name, ::getpid(), counter++);
        // Guarded before it exists: an interrupt right after the create must find it.
        auto guard = std::make_unique<TempFileGuard>(candidate.string());
        auto file = OutputFile::create(candidate, true);
        if (file) {
            path_ = candidate;
            guard_ = std::move(guard);
            return file;
        }
        // Only a name already taken is worth another try with the next counter value; other errors
        // are returned at once.
        if (file.error().code != std::errc::file_exists || attempt > 100)
            return tl::unexpected(file.error());
    }
}

tl::expected<void, IoError> PendingOutput::commit(const std::filesystem::path& destination) {
    // Rename replaces an existing destination in one step. On failure path_ stays set, so the
    // destructor still removes the temporary file.
    if (std::rename(path_.c_str(), destination.c_str()) != 0)
        return tl::unexpected(IoError::from_errno(errno));
    path_.clear();
    guard_.reset();
    return {};
}

std::filesystem::path output_destination(const std::filesystem::path& output) {
    std::error_code ec;
    // Renaming onto a symbolic link would replace the link itself; resolving it first puts the new
    // file where the link points. If it can't be resolved, the path is used as given.
    if (!std::filesystem::is_symlink(output, ec)) return output;
    auto resolved = std::filesystem::weakly_canonical(output, ec);
    return ec ? output : resolved;
}

tl::expected<void, std::string> check_output_target(const std::filesystem::path& output) {
    std::error_code ec;
    // status follows links, so a link to a regular file passes while a directory or device is
    // refused. A path that doesn't exist or can't be examined passes.
    const auto status = std::filesystem::status(output, ec);
    if (ec || status.type() == std::filesystem::file_type::not_found) return {};
    if (status.type() == std::filesystem::file_type::regular) return {};
    return tl::unexpected(fmt::format("Output path is not a regular file: {}", output.string()));
}

}  // namespace kaldur
