// The file a conversion writes: positioned writes, pattern fills and zeroing,
// with a record of which byte ranges were written since the file was created.
//
// A freshly created output reads as zeros everywhere, so zeroing a range only
// has to touch the parts that were written before; the rest stays a hole.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>

#include <tl/expected.hpp>

#include "firmware/io_error.hpp"
#include "utils/interrupt_cleanup.hpp"

namespace kaldur {

class OutputFile {
  public:
    // Slice size for fills and copies: memory stays bounded whatever the sizes.
    static constexpr std::size_t kSlice = 1 << 20;

    // Creates `path` or truncates the file there. With `exclusive` an existing
    // file is an error (EEXIST).
    static tl::expected<OutputFile, IoError> create(const std::filesystem::path& path,
                                                    bool exclusive = false);

    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&& other) noexcept;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    int fd() const { return fd_; }

    // Truncates or extends; extended bytes read as zero.
    tl::expected<void, IoError> set_length(std::uint64_t length);
    // The length as the file system reports it.
    tl::expected<std::uint64_t, IoError> current_length() const;
    // Disk space for the first `length` bytes, so a later write cannot run out of it.
    tl::expected<void, IoError> reserve(std::uint64_t length);

    tl::expected<void, IoError> write_at(std::uint64_t offset, std::span<const std::uint8_t> data);
    // `length` bytes of the 4-byte `pattern` repeated, from `offset`.
    tl::expected<void, IoError> fill(std::uint64_t offset, std::uint64_t length,
                                     std::array<std::uint8_t, 4> pattern);
    // Makes [offset, offset + length) read as zeros, extending the file when it ends earlier.
    tl::expected<void, IoError> zero(std::uint64_t offset, std::uint64_t length);
    // In-kernel copy of up to `length` bytes from `in_fd` at `in_offset` to `offset`.
    // Returns how many bytes were copied; anything short of `length` (a file
    // system without support, the input ending early, an error) is left to the caller.
    std::uint64_t copy_from_fd(int in_fd, std::uint64_t in_offset, std::uint64_t offset,
                               std::uint64_t length);

    tl::expected<void, IoError> close();

  private:
    explicit OutputFile(int fd) : fd_(fd) {}
    tl::expected<void, IoError> pwrite_all(std::uint64_t offset,
                                           std::span<const std::uint8_t> data);
    void mark_written(std::uint64_t begin, std::uint64_t end);
    void mark_zero(std::uint64_t begin, std::uint64_t end);
    void note_end(std::uint64_t end);

    int fd_ = -1;
    std::uint64_t length_ = 0;                        // what this object made the file's length
    std::map<std::uint64_t, std::uint64_t> written_;  // begin -> end, disjoint, not touching
};

// An output built under a hidden temporary name beside its destination and
// renamed into place only when complete, so a failed or interrupted run leaves
// the previous output as it was. Until then the temporary file is removed when
// this goes, and by the SIGINT/SIGTERM cleanup.
class PendingOutput {
  public:
    PendingOutput() = default;
    PendingOutput(const PendingOutput&) = delete;
    PendingOutput& operator=(const PendingOutput&) = delete;
    ~PendingOutput();

    tl::expected<OutputFile, IoError> create(const std::filesystem::path& destination);
    tl::expected<void, IoError> commit(const std::filesystem::path& destination);

  private:
    std::filesystem::path path_;
    std::unique_ptr<TempFileGuard> guard_;
};

// Where an output finally goes: through a symbolic link to the file it names.
std::filesystem::path output_destination(const std::filesystem::path& output);

// An existing output (or what a link there names) that is not a regular file,
// such as a device node or a FIFO, is refused: the finished image would replace
// it by a rename.
tl::expected<void, std::string> check_output_target(const std::filesystem::path& output);

}  // namespace kaldur
