// Byte sources for the conversion: an embedded file of the package, read in
// slices and never whole, or a few bytes already in memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "convert/output_file.hpp"
#include "firmware/image_reader.hpp"

namespace kaldur {

class ByteSource {
  public:
    virtual ~ByteSource() = default;
    virtual std::uint64_t size() const = 0;
    // Exactly out.size() bytes from `pos`; the range lies inside the source.
    // The error is the complete user-facing text.
    virtual tl::expected<void, std::string> read(std::uint64_t pos,
                                                 std::span<std::uint8_t> out) const = 0;
    // Copies [pos, pos + length) to `out` at `at`. A read failure comes back
    // with read()'s text, a write failure as `write_prefix` and the system's text.
    virtual tl::expected<void, std::string> copy_to(OutputFile& out, std::uint64_t at,
                                                    std::uint64_t pos, std::uint64_t length,
                                                    std::string_view write_prefix) const;
};

class MemorySource final : public ByteSource {
  public:
    explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::uint64_t size() const override { return bytes_.size(); }
    tl::expected<void, std::string> read(std::uint64_t pos,
                                         std::span<std::uint8_t> out) const override;
    tl::expected<void, std::string> copy_to(OutputFile& out, std::uint64_t at, std::uint64_t pos,
                                            std::uint64_t length,
                                            std::string_view write_prefix) const override;

  private:
    std::span<const std::uint8_t> bytes_;
};

// The opened package. Copies into the output read the reader's own descriptor
// in the kernel: the very file that was opened, never whatever the path names later.
class Package {
  public:
    Package() = default;
    Package(Package&&) noexcept = default;
    Package& operator=(Package&&) noexcept = default;
    Package(const Package&) = delete;
    Package& operator=(const Package&) = delete;

    // "Failed to load firmware: {}" with the reader's error.
    static tl::expected<Package, std::string> open(const std::filesystem::path& path);
    // A package already opened.
    static Package adopt(ImageReader reader);

    const ImageReader& reader() const { return reader_; }
    int copy_fd() const { return reader_.fd(); }

  private:
    ImageReader reader_;
};

// One embedded file. Read failures read "Failed to extract {label}: {reader error}".
class EntrySource final : public ByteSource {
  public:
    EntrySource(const Package& package, const ImageEntry& entry, std::string label);
    std::uint64_t size() const override { return length_; }
    tl::expected<void, std::string> read(std::uint64_t pos,
                                         std::span<std::uint8_t> out) const override;
    tl::expected<void, std::string> copy_to(OutputFile& out, std::uint64_t at, std::uint64_t pos,
                                            std::uint64_t length,
                                            std::string_view write_prefix) const override;

    // The whole entry must lie in the package, as a whole read would require;
    // later slices check their own ranges against the file's size then.
    tl::expected<void, std::string> check() const;

  private:
    std::string failure(const PackerError& error) const;

    const Package& package_;
    std::uint64_t offset_;
    std::uint64_t length_;
    std::string label_;
    mutable std::vector<std::uint8_t> scratch_;
    mutable bool checked_ = false;
};

// A failed copy: reading the package or writing the output.
using CopyError = std::variant<PackerError, IoError>;

// [offset, offset + length) of the package file into `out` at `at`: in the
// kernel (copy_file_range) as far as the file systems allow, the rest through
// `scratch` (grown to one slice on first use). The range must lie in the package.
tl::expected<void, CopyError> copy_package_range(const Package& package, std::uint64_t offset,
                                                 std::uint64_t length, OutputFile& out,
                                                 std::uint64_t at,
                                                 std::vector<std::uint8_t>& scratch);

// True when the whole embedded file lies inside the package file as it is now,
// so reading it whole would succeed.
bool entry_in_range(const ImageReader& reader, const ImageEntry& entry);

}  // namespace kaldur
