// Reader of Allwinner IMAGEWTY firmware packages.
//
// A package is a 1024-byte header, a table of 1024-byte file headers and the
// embedded files. The reader keeps only the first 96 header bytes and 384 bytes
// per file header; embedded files are read on demand, whole or in slices, and
// every read checks its range against the file's size at that moment.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "firmware/packer_error.hpp"

namespace kaldur {

inline constexpr std::size_t kImageHeaderSize = 1024;
inline constexpr std::size_t kImageHeaderKept = 96;
inline constexpr std::size_t kFileHeaderSize = 1024;
inline constexpr std::size_t kFileHeaderKept = 384;
inline constexpr std::string_view kImageMagic = "IMAGEWTY";
// No real package comes near this many embedded files (they hold a few dozen);
// a table that claims more is refused before any of it is held in memory.
inline constexpr std::uint32_t kMaxFileCount = 4096;
// Main types under which partition images are stored, in the order they are tried.
inline constexpr std::string_view kPartitionMainType = "RFSFAT16";
inline constexpr std::string_view kPartitionMainTypeAlt = "12345678";

// One file-header record: the kept bytes and the fields decoded from them.
struct ImageEntry {
    std::array<std::uint8_t, kFileHeaderKept> raw{};
    std::string main_type;  // 8 bytes, trailing NUL and space removed
    std::string sub_type;   // 16 bytes, trailing NUL and space removed
    std::string filename;   // up to the first NUL
    std::uint64_t stored_length = 0;
    std::uint64_t length = 0;
    std::uint64_t offset = 0;
};

struct ImageEntryInfo {
    std::string filename;
    std::string main_type;
    std::string sub_type;
    std::uint64_t stored_length = 0;
    std::uint64_t length = 0;
    std::uint64_t offset = 0;
    friend bool operator==(const ImageEntryInfo&, const ImageEntryInfo&) = default;
};

// Summary of an open package. All numbers are 0 and the magic is zero bytes when
// no header is held (for instance after a failed open).
struct ImageHeader {
    std::vector<ImageEntryInfo> entries;
    std::array<std::uint8_t, 8> magic{};
    std::uint32_t header_version = 0;
    std::uint32_t header_size = 0;
    std::uint32_t attr = 0;
    std::uint32_t version = 0;
    std::uint64_t raw_size_field = 0;         // the 8 bytes at 24 as one u64
    std::array<std::uint32_t, 12> words{};    // u32 words at 32, 36, ..., 76
    std::array<std::uint8_t, 16> reserved{};  // bytes 80..95
    std::uint64_t image_size = 0;
    std::uint32_t file_count = 0;
    bool encrypted = false;

    // Header word at byte `offset` (32..76, multiple of 4).
    std::uint32_t word_at(std::size_t offset) const { return words.at((offset - 32) / 4); }
};

class ImageReader {
  public:
    ImageReader() = default;
    ~ImageReader();
    ImageReader(const ImageReader&) = delete;
    ImageReader& operator=(const ImageReader&) = delete;
    ImageReader(ImageReader&& other) noexcept;
    ImageReader& operator=(ImageReader&& other) noexcept;

    bool has_file() const { return fd_ >= 0; }
    // The open package file (-1 without one), still owned by the reader: for
    // asking what file it is, or duplicating it for in-kernel copies.
    int fd() const { return fd_; }
    bool loaded() const { return loaded_; }
    bool encrypted() const { return encrypted_; }
    bool header_present() const { return header_present_; }
    const std::vector<ImageEntry>& entries() const { return entries_; }
    const std::array<std::uint8_t, kImageHeaderKept>& header_bytes() const { return header_; }
    // The package file's size as the file system reports it now.
    tl::expected<std::uint64_t, PackerError> current_size() const;

  private:
    friend tl::expected<void, PackerError> open_image(ImageReader&, const std::string&);
    friend tl::expected<void, PackerError> read_range_into(const ImageReader&, std::uint64_t,
                                                           std::span<std::uint8_t>);
    void clear();

    int fd_ = -1;
    std::vector<ImageEntry> entries_;
    bool header_present_ = false;
    std::array<std::uint8_t, kImageHeaderKept> header_{};
    bool encrypted_ = false;
    bool loaded_ = false;
};

using Bytes = std::vector<std::uint8_t>;

// Opens `path` read-only and loads header and file table. The reader is cleared
// first; after a failure it holds no file and no entries. Anything but a
// regular file is refused (IoError::not_regular_file) without waiting on it.
tl::expected<void, PackerError> open_image(ImageReader& reader, const std::string& path);

ImageHeader summarize_header(const ImageReader& reader);

// Exactly `length` bytes at `offset` of the package file.
tl::expected<Bytes, PackerError> read_range(const ImageReader& reader, std::uint64_t offset,
                                            std::uint64_t length);
// The same into a caller's buffer (out.size() bytes), for streaming without reallocation.
tl::expected<void, PackerError> read_range_into(const ImageReader& reader, std::uint64_t offset,
                                                std::span<std::uint8_t> out);

const ImageEntry* find_entry_by_subtype(const ImageReader& reader, std::string_view sub_type);
const ImageEntry* find_entry_by_filename(const ImageReader& reader, std::string_view name);
const ImageEntry* find_entry(const ImageReader& reader, std::string_view main_type,
                             std::string_view sub_type);

tl::expected<Bytes, PackerError> read_entry_by_subtype(const ImageReader& reader,
                                                       std::string_view sub_type);
tl::expected<Bytes, PackerError> read_entry(const ImageReader& reader, std::string_view main_type,
                                            std::string_view sub_type);
// `length` bytes from `start` bytes into the embedded file.
tl::expected<Bytes, PackerError> read_entry_range(const ImageReader& reader,
                                                  std::string_view main_type,
                                                  std::string_view sub_type, std::uint64_t start,
                                                  std::uint64_t length);
tl::expected<void, PackerError> read_entry_range_into(const ImageReader& reader,
                                                      std::string_view main_type,
                                                      std::string_view sub_type,
                                                      std::uint64_t start,
                                                      std::span<std::uint8_t> out);

struct EntryLocation {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    friend bool operator==(const EntryLocation&, const EntryLocation&) = default;
};
std::optional<EntryLocation> entry_location(const ImageReader& reader, std::string_view main_type,
                                            std::string_view sub_type);
std::optional<EntryLocation> entry_location_by_filename(const ImageReader& reader,
                                                        std::string_view name);

struct ItemType {
    std::string_view main_type;
    std::string_view sub_type;
    friend bool operator==(const ItemType&, const ItemType&) = default;
};
// Logical item name (fes, uboot, mbr, dtb, sys_partition, ...) to its stored types.
std::optional<ItemType> lookup_item(std::string_view item);
tl::expected<Bytes, PackerError> read_item(const ImageReader& reader, std::string_view item);
// The entry of a logical item, or none: its declared length can be looked at
// before anything is read.
const ImageEntry* find_item(const ImageReader& reader, std::string_view item);
// The first min(length, limit) bytes of an embedded file whose whole range lies
// in the package as it is now (the rest is not read).
tl::expected<Bytes, PackerError> read_entry_head(const ImageReader& reader, const ImageEntry& entry,
                                                 std::uint64_t limit);
// The first min(length, limit) bytes of an item (reading fails as read_item would
// for the whole item when that lies outside the package).
tl::expected<Bytes, PackerError> read_item_head(const ImageReader& reader, std::string_view item,
                                                std::uint64_t limit);

// The 16-byte sub type under which a partition image named `download_file` is
// stored: rootfs.fex -> ROOTFS_FEX000000, boot-resource.fex -> BOOT-RESOURCE_FE.
std::string download_file_subtype(std::string_view download_file);

}  // namespace kaldur
