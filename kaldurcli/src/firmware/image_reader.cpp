/*
 * Opens a firmware package, decodes its header and entry table into an ImageReader, and serves
 * lookups and bounded reads of its entries. open_image comes first: it checks the header and table
 * through a local descriptor and fills the reader only at the end, so until it succeeds reads fail
 * and searches of the entries find nothing. A read goes from a name or type pair to an ImageEntry,
 * then to an absolute file offset, and is checked against the current file size before pread_exact
 * fetches the bytes. The reader owns the descriptor and the entries, and clear releases both.
 */
#include "firmware/image_reader.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <algorithm>
#include <limits>
#include <map>
#include <new>

#include <fmt/format.h>

#include "firmware/input_file.hpp"
#include "firmware/text.hpp"
#include "utils/le_bytes.hpp"

namespace kaldur {

namespace {

PackerError io_errno(int err) {
    return PackerError::Io{IoError::from_errno(err)};
}

// Asks the open descriptor rather than the path, so the answer still belongs to the opened file if
// the path is renamed or replaced.
tl::expected<std::uint64_t, PackerError> file_size(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return tl::unexpected(io_errno(errno));
    return static_cast<std::uint64_t>(st.st_size);
}

// pread until `out` is full; a premature end of file is an error.
tl::expected<void, PackerError> pread_exact(int fd, std::uint64_t offset,
                                            std::span<std::uint8_t> out) {
    // pread may return fewer bytes than asked, so `done` tracks progress and each round asks for
    // the rest. An empty `out` succeeds without a system call.
    std::size_t done = 0;
    while (done < out.size()) {
        const std::uint64_t pos = offset + done;
        // off_t is signed, so a larger position would turn negative in the cast below.
        if (pos > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
            return tl::unexpected(io_errno(EINVAL));
        }
        // Some kernels refuse single reads above 2 GiB; stay well below.
        const std::size_t want = std::min<std::size_t>(out.size() - done, std::size_t{1} << 30);
        // pread takes an explicit position and leaves the descriptor's own offset alone, so reads
        // through one reader do not depend on their order.
        const ssize_t n = ::pread(fd, out.data() + done, want, static_cast<off_t>(pos));
        if (n < 0) {
            // An interrupted call transferred nothing, so the same position is tried again.
            if (errno == EINTR) continue;
            return tl::unexpected(io_errno(errno));
        }
        if (n == 0) return tl::unexpected(PackerError::Io{IoError::unexpected_eof()});
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Trailing NUL and space characters are padding in the type fields.
std::string decode_type_field(std::span<const std::uint8_t> bytes) {
    // Only the end is trimmed, so "FES" followed by five spaces becomes "FES" while inner
    // characters stay. Lookups compare against this trimmed form.
    std::string s = decode_utf8_lossy(bytes);
    while (!s.empty() && (s.back() == '\0' || s.back() == ' ')) s.pop_back();
    return s;
}

// Turns one table record into an ImageEntry. Fields are decoded from the kept copy, not from
// `rec`, so kFileHeaderKept must reach at least byte 316, where the v3 offset field ends.
ImageEntry decode_entry(std::span<const std::uint8_t, kFileHeaderSize> rec, bool v3_layout) {
    ImageEntry e;
    std::copy_n(rec.begin(), kFileHeaderKept, e.raw.begin());
    const std::uint8_t* p = e.raw.data();
    e.main_type = decode_type_field({p + 8, 8});
    e.sub_type = decode_type_field({p + 16, 16});
    // In v3 the filename comes before the lengths and the numbers take 64 bits. In the older
    // layout the numbers come first and take 32 bits, so the filename starts at 52 instead of 36.
    if (v3_layout) {
        e.filename = decode_utf8_lossy(until_nul({p + 36, 256}));
        e.stored_length = le64(p + 292);
        e.length = le64(p + 300);
        e.offset = le64(p + 308);
    } else {
        e.stored_length = le32(p + 36);
        e.length = le32(p + 40);
        e.offset = le32(p + 44);
        e.filename = decode_utf8_lossy(until_nul({p + 52, 256}));
    }
    return e;
}

std::string not_found_name(std::string_view main_type, std::string_view sub_type) {
    std::string s;
    s.reserve(main_type.size() + 1 + sub_type.size());
    s.append(main_type).append("/").append(sub_type);
    return s;
}

// Turns a failed allocation into an error value, so callers need not catch exceptions. The first
// test matters where size_t is narrower than 64 bits: the cast would cut the length and give a
// buffer that is too small.
tl::expected<Bytes, PackerError> allocate(std::uint64_t length) {
    if (length > std::numeric_limits<std::size_t>::max()) {
        return tl::unexpected(PackerError::Io{IoError::out_of_memory()});
    }
    try {
        return Bytes(static_cast<std::size_t>(length));
    } catch (const std::bad_alloc&) {
        return tl::unexpected(PackerError::Io{IoError::out_of_memory()});
    } catch (const std::length_error&) {
        // The vector throws length_error, not bad_alloc, when the length is beyond its max_size.
        return tl::unexpected(PackerError::Io{IoError::out_of_memory()});
    }
}

// The range check shared by read_entry_range and its streaming form.
tl::expected<std::uint64_t, PackerError> entry_slice_offset(const ImageReader& reader,
                                                            std::string_view main_type,
                                                            std::string_view sub_type,
                                                            std::uint64_t start,
                                                            std::uint64_t length) {
    if (!reader.loaded()) return tl::unexpected(PackerError::ImageNotLoaded{});
    const ImageEntry* e = find_entry(reader, main_type, sub_type);
    if (e == nullptr) {
        return tl::unexpected(PackerError::FileNotFound{not_found_name(main_type, sub_type)});
    }
    const PackerError::InvalidRange bad{start, length, e->length};
    // The first half rules out wrap-around before the sum is formed. For an entry of 100 bytes,
    // start 90 with length 10 passes because it ends exactly at 100, while length 11 is refused.
    if (start > std::numeric_limits<std::uint64_t>::max() - length || start + length > e->length) {
        return tl::unexpected(bad);
    }
    // The entry's offset comes from the package and may be close to the 64-bit limit. The result
    // is not yet compared with the file size; read_range and read_range_into do that.
    if (e->offset > std::numeric_limits<std::uint64_t>::max() - start) return tl::unexpected(bad);
    return e->offset + start;
}

}  // namespace

ImageReader::~ImageReader() {
    clear();
}

// The source gives up its descriptor by getting -1, otherwise both destructors would close it. Its
// header bytes are only copied and remain there, but header_present_ becomes false and marks them
// as not valid.
ImageReader::ImageReader(ImageReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      entries_(std::move(other.entries_)),
      header_present_(std::exchange(other.header_present_, false)),
      header_(other.header_),
      encrypted_(std::exchange(other.encrypted_, false)),
      loaded_(std::exchange(other.loaded_, false)) {
    // A moved-from vector has an unspecified content, so it is emptied explicitly to match the
    // unloaded state.
    other.entries_.clear();
}

ImageReader& ImageReader::operator=(ImageReader&& other) noexcept {
    // Without this test, self-assignment would close the descriptor and drop the entries before
    // they could be taken over.
    if (this != &other) {
        // Closes the descriptor held so far, which would otherwise leak when it is overwritten.
        clear();
        fd_ = std::exchange(other.fd_, -1);
        entries_ = std::move(other.entries_);
        other.entries_.clear();
        header_present_ = std::exchange(other.header_present_, false);
        header_ = other.header_;
        encrypted_ = std::exchange(other.encrypted_, false);
        loaded_ = std::exchange(other.loaded_, false);
    }
    return *this;
}

tl::expected<std::uint64_t, PackerError> ImageReader::current_size() const {
    if (fd_ < 0) return tl::unexpected(PackerError::ImageNotLoaded{});
    return file_size(fd_);
}

// Returns the reader to its unopened state and may be called repeatedly, since fd_ is -1 after the
// first close. Pointers obtained from the find functions are invalid afterwards, because they
// point into entries_.
void ImageReader::clear() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    entries_.clear();
    entries_.shrink_to_fit();
    header_present_ = false;
    header_.fill(0);
    encrypted_ = false;
    loaded_ = false;
}

// Clears the reader first, so a failed open also loses the package that was loaded before. After a
// failure the reader stays unloaded; the one thing it may then carry is the encrypted flag.
tl::expected<void, PackerError> open_image(ImageReader& reader, const std::string& path) {
    reader.clear();

    auto opened = open_input_file(path);
    if (!opened) return tl::unexpected(PackerError::Io{opened.error()});
    int fd = *opened;
    struct Closer {
        // Held by reference, so setting `fd` to -1 at the end disarms the close. On every earlier
        // return the descriptor is closed here.
        int& fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } closer{fd};

    auto size = file_size(fd);
    if (!size) return tl::unexpected(size.error());

    std::array<std::uint8_t, 8> magic{};
    // Read apart from the full header, so a file too short for the header but with another magic
    // is still reported as encrypted. Fewer than 8 bytes give an end-of-file error instead.
    if (auto r = pread_exact(fd, 0, magic); !r) return tl::unexpected(r.error());
    // The magic is compared as decoded text, so bytes that are not UTF-8 count as
    // encrypted too.
    if (decode_utf8_lossy(magic) != kImageMagic) {
        reader.encrypted_ = true;
        return tl::unexpected(PackerError::EncryptedNotSupported{});
    }

    std::array<std::uint8_t, kImageHeaderSize> header{};
    if (auto r = pread_exact(fd, 0, header); !r) return tl::unexpected(r.error());

    const std::uint32_t header_version = le32(header.data() + 8);
    if (header_version != 0x100 && header_version != 0x200 && header_version != 0x300) {
        return tl::unexpected(PackerError::UnknownHeaderVersion{header_version});
    }
    const bool v3 = header_version == 0x300;
    // The v3 image size at byte 24 takes 8 bytes rather than 4, and the count sits 4 bytes later,
    // at 60 instead of 56.
    const std::uint32_t file_count = le32(header.data() + (v3 ? 60 : 56));
    // Widened to 64 bits before multiplying, so a large 32-bit count cannot wrap and slip past the
    // size check.
    const std::uint64_t table_end =
        static_cast<std::uint64_t>(file_count) * kFileHeaderSize + kImageHeaderSize;
    if (table_end > *size) {
        return tl::unexpected(PackerError::ParseError{"File header table exceeds firmware size"});
    }
    // Bounds the reserve below even when the file really is large enough for such a table.
    if (file_count > kMaxFileCount) {
        return tl::unexpected(PackerError::ParseError{
            fmt::format("File header table exceeds the {} entry limit ({} entries)", kMaxFileCount,
                        file_count)});
    }

    std::vector<ImageEntry> entries;
    try {
        entries.reserve(file_count);
        // Records are read in batches; the table can hold thousands of them.
        constexpr std::size_t kBatch = 64;
        // Sized for the smaller of one batch and the whole table. With no entries the buffer is
        // empty, the loop does not run and the package still opens.
        std::vector<std::uint8_t> buf(
            static_cast<std::size_t>(std::min<std::uint64_t>(kBatch, file_count)) *
            kFileHeaderSize);
        for (std::uint64_t i = 0; i < file_count;) {
            // The last batch may be short: 150 records are read as 64, 64 and 22.
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(kBatch, file_count - i));
            std::span<std::uint8_t> chunk(buf.data(), n * kFileHeaderSize);
            // Record i starts at kFileHeaderSize * (i + 1), one record size past the start to skip
            // the image header. This agrees with table_end only while kImageHeaderSize equals
            // kFileHeaderSize.
            if (auto r = pread_exact(fd, kFileHeaderSize * (i + 1), chunk); !r) {
                return tl::unexpected(r.error());
            }
            for (std::size_t k = 0; k < n; ++k) {
                entries.push_back(
                    decode_entry(std::span<const std::uint8_t, kFileHeaderSize>(
                                     chunk.data() + k * kFileHeaderSize, kFileHeaderSize),
                                 v3));
            }
            i += n;
        }
    } catch (const std::bad_alloc&) {
        return tl::unexpected(PackerError::Io{IoError::out_of_memory()});
    } catch (const std::length_error&) {
        return tl::unexpected(PackerError::Io{IoError::out_of_memory()});
    }

    // From here on nothing returns an error. Ownership passes to the reader, and the -1 left in
    // `fd` keeps Closer from closing it.
    reader.fd_ = std::exchange(fd, -1);
    reader.entries_ = std::move(entries);
    std::copy_n(header.begin(), kImageHeaderKept, reader.header_.begin());
    reader.header_present_ = true;
    reader.loaded_ = true;
    return {};
}

ImageHeader summarize_header(const ImageReader& reader) {
    ImageHeader h;
    h.encrypted = reader.encrypted();
    h.entries.reserve(reader.entries().size());
    for (const ImageEntry& e : reader.entries()) {
        h.entries.push_back(ImageEntryInfo{e.filename, e.main_type, e.sub_type, e.stored_length,
                                           e.length, e.offset});
    }
    // Without a header the number fields keep their initial values; the encrypted flag and the
    // entries are already filled in.
    if (!reader.header_present()) return h;
    const std::uint8_t* p = reader.header_bytes().data();
    std::copy_n(p, 8, h.magic.begin());
    h.header_version = le32(p + 8);
    h.header_size = le32(p + 12);
    h.attr = le32(p + 16);
    h.version = le32(p + 20);
    h.raw_size_field = le64(p + 24);
    // Word i lies at byte 32 + 4 * i, so word 2 is at 40. With the 16 reserved bytes at 80,
    // header_bytes() has to supply at least 96 bytes.
    for (std::size_t i = 0; i < h.words.size(); ++i) h.words[i] = le32(p + 32 + 4 * i);
    std::copy_n(p + 80, 16, h.reserved.begin());
    const bool v3 = h.header_version == 0x300;
    // Before v3 only the low 4 bytes of raw_size_field are the image size, so they are read on
    // their own.
    h.image_size = v3 ? h.raw_size_field : le32(p + 24);
    h.file_count = v3 ? le32(p + 60) : le32(p + 56);
    return h;
}

tl::expected<void, PackerError> read_range_into(const ImageReader& reader, std::uint64_t offset,
                                                std::span<std::uint8_t> out) {
    if (reader.fd_ < 0) return tl::unexpected(PackerError::ImageNotLoaded{});
    const std::uint64_t length = out.size();
    // The size is asked anew for every read: a package that shrank since it was
    // opened must be reported as a bad range, not as a short read.
    auto size = file_size(reader.fd_);
    if (!size) return tl::unexpected(size.error());
    if (offset > std::numeric_limits<std::uint64_t>::max() - length || offset + length > *size) {
        return tl::unexpected(PackerError::InvalidRange{offset, length, *size});
    }
    // If the file shrinks between the check and this read, the result is an end-of-file error.
    return pread_exact(reader.fd_, offset, out);
}

// Returns the range in a new buffer. The size is checked here to protect the allocation, then
// again inside read_range_into, which asks for it anew.
tl::expected<Bytes, PackerError> read_range(const ImageReader& reader, std::uint64_t offset,
                                            std::uint64_t length) {
    if (!reader.has_file()) return tl::unexpected(PackerError::ImageNotLoaded{});
    // Check the range before allocating: the length may come straight from a
    // hostile file header.
    auto size = reader.current_size();
    if (!size) return tl::unexpected(size.error());
    if (offset > std::numeric_limits<std::uint64_t>::max() - length || offset + length > *size) {
        return tl::unexpected(PackerError::InvalidRange{offset, length, *size});
    }
    auto buf = allocate(length);
    if (!buf) return tl::unexpected(buf.error());
    if (auto r = read_range_into(reader, offset, *buf); !r) return tl::unexpected(r.error());
    // `*buf` is not a plain local variable, so without the move the whole buffer would be copied.
    return std::move(*buf);
}

// Compares exactly, case included, and gives the first match in table order, so a later entry with
// the same sub type is never returned. The pointer belongs to the reader and lasts until the
// reader is cleared or reopened.
const ImageEntry* find_entry_by_subtype(const ImageReader& reader, std::string_view sub_type) {
    for (const ImageEntry& e : reader.entries()) {
        if (e.sub_type == sub_type) return &e;
    }
    return nullptr;
}

const ImageEntry* find_entry_by_filename(const ImageReader& reader, std::string_view name) {
    for (const ImageEntry& e : reader.entries()) {
        if (e.filename == name) return &e;
    }
    return nullptr;
}

const ImageEntry* find_entry(const ImageReader& reader, std::string_view main_type,
                             std::string_view sub_type) {
    for (const ImageEntry& e : reader.entries()) {
        if (e.main_type == main_type && e.sub_type == sub_type) return &e;
    }
    return nullptr;
}

tl::expected<Bytes, PackerError> read_entry_by_subtype(const ImageReader& reader,
                                                       std::string_view sub_type) {
    // Tested first so that an unopened reader is reported as such and not as a missing file.
    if (!reader.loaded()) return tl::unexpected(PackerError::ImageNotLoaded{});
    const ImageEntry* e = find_entry_by_subtype(reader, sub_type);
    if (e == nullptr) return tl::unexpected(PackerError::FileNotFound{std::string(sub_type)});
    return read_range(reader, e->offset, e->length);
}

tl::expected<Bytes, PackerError> read_entry(const ImageReader& reader, std::string_view main_type,
                                            std::string_view sub_type) {
    if (!reader.loaded()) return tl::unexpected(PackerError::ImageNotLoaded{});
    const ImageEntry* e = find_entry(reader, main_type, sub_type);
    if (e == nullptr) {
        return tl::unexpected(PackerError::FileNotFound{not_found_name(main_type, sub_type)});
    }
    return read_range(reader, e->offset, e->length);
}

// The slice is checked twice: against the entry's length while its offset is worked out, then
// against the file size in read_range.
tl::expected<Bytes, PackerError> read_entry_range(const ImageReader& reader,
                                                  std::string_view main_type,
                                                  std::string_view sub_type, std::uint64_t start,
                                                  std::uint64_t length) {
    auto at = entry_slice_offset(reader, main_type, sub_type, start, length);
    if (!at) return tl::unexpected(at.error());
    return read_range(reader, *at, length);
}

// Fills the caller's buffer, whose size is the length asked for. One buffer can thus serve a large
// entry slice by slice, without an allocation for each.
tl::expected<void, PackerError> read_entry_range_into(const ImageReader& reader,
                                                      std::string_view main_type,
                                                      std::string_view sub_type,
                                                      std::uint64_t start,
                                                      std::span<std::uint8_t> out) {
    auto at = entry_slice_offset(reader, main_type, sub_type, start, out.size());
    if (!at) return tl::unexpected(at.error());
    return read_range_into(reader, *at, out);
}

// Gives offset and length as the table states them, without comparing them with the file size. An
// unopened reader and a missing entry both give nullopt.
std::optional<EntryLocation> entry_location(const ImageReader& reader, std::string_view main_type,
                                            std::string_view sub_type) {
    if (!reader.loaded()) return std::nullopt;
    const ImageEntry* e = find_entry(reader, main_type, sub_type);
    if (e == nullptr) return std::nullopt;
    return EntryLocation{e->offset, e->length};
}

std::optional<EntryLocation> entry_location_by_filename(const ImageReader& reader,
                                                        std::string_view name) {
    if (!reader.loaded()) return std::nullopt;
    const ImageEntry* e = find_entry_by_filename(reader, name);
    if (e == nullptr) return std::nullopt;
    return EntryLocation{e->offset, e->length};
}

std::optional<ItemType> lookup_item(std::string_view item) {
    // Built once on first use; read-only afterwards.
    static const std::map<std::string_view, ItemType, std::less<>> table = {
        {"fes", {"FES", "FES_1-0000000000"}},
        {"uboot", {"12345678", "UBOOT_0000000000"}},
        {"uboot_crash", {"12345678", "UBOOT_CRASH_0000"}},
        {"mbr", {"12345678", "1234567890___MBR"}},
        {"gpt", {"12345678", "1234567890___GPT"}},
        {"sys_config", {"COMMON", "SYS_CONFIG100000"}},
        {"sys_config_bin", {"COMMON", "SYS_CONFIG_BIN00"}},
        {"sys_partition", {"COMMON", "SYS_CONFIG000000"}},
        {"board_config", {"COMMON", "BOARD_CONFIG_BIN"}},
        {"dtb", {"COMMON", "DTB_CONFIG000000"}},
        {"boot0_nand", {"BOOT", "BOOT0_0000000000"}},
        {"boot0_card", {"12345678", "1234567890BOOT_0"}},
        {"boot0_nor", {"12345678", "1234567890BNOR_0"}},
        {"bootpkg", {"12345678", "BOOTPKG-00000000"}},
        {"bootpkg_nor", {"12345678", "BOOTPKG-NOR00000"}},
    };
    // An item name must match a key exactly. For example, "mbr" gives main type "12345678" and sub
    // type "1234567890___MBR".
    auto it = table.find(item);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

tl::expected<Bytes, PackerError> read_item(const ImageReader& reader, std::string_view item) {
    auto types = lookup_item(item);
    // An unknown item is reported by its short name, while a known item missing from the package
    // is reported by read_entry as main type, slash, sub type.
    if (!types) return tl::unexpected(PackerError::FileNotFound{std::string(item)});
    return read_entry(reader, types->main_type, types->sub_type);
}

const ImageEntry* find_item(const ImageReader& reader, std::string_view item) {
    auto types = lookup_item(item);
    if (!types) return nullptr;
    return find_entry(reader, types->main_type, types->sub_type);
}

tl::expected<Bytes, PackerError> read_entry_head(const ImageReader& reader, const ImageEntry& entry,
                                                 std::uint64_t limit) {
    auto size = reader.current_size();
    if (!size) return tl::unexpected(size.error());
    // The whole entry must lie in the file even though only its head is read, so a package cut off
    // inside the entry is refused although the head itself is there.
    if (entry.offset > std::numeric_limits<std::uint64_t>::max() - entry.length ||
        entry.offset + entry.length > *size) {
        return tl::unexpected(PackerError::InvalidRange{entry.offset, entry.length, *size});
    }
    // The result may be shorter than `limit`: with a limit of 16384, an entry of 1048576 bytes
    // yields 16384 bytes and one of 512 yields 512. Callers have to check the size they get.
    return read_range(reader, entry.offset, std::min(entry.length, limit));
}

tl::expected<Bytes, PackerError> read_item_head(const ImageReader& reader, std::string_view item,
                                                std::uint64_t limit) {
    auto types = lookup_item(item);
    if (!types) return tl::unexpected(PackerError::FileNotFound{std::string(item)});
    if (!reader.loaded()) return tl::unexpected(PackerError::ImageNotLoaded{});
    const ImageEntry* e = find_entry(reader, types->main_type, types->sub_type);
    if (e == nullptr) {
        return tl::unexpected(
            PackerError::FileNotFound{not_found_name(types->main_type, types->sub_type)});
    }
    return read_entry_head(reader, *e, limit);
}

// Derives the 16-byte sub type from a file name: "boot.fex" becomes "BOOT_FEX", then
// "BOOT_FEX0000000000", and is cut to "BOOT_FEX00000000". A longer name loses its end, so
// "boot-resource.fex" gives "BOOT-RESOURCE_FE", and names that differ only after that point share
// one sub type.
std::string download_file_subtype(std::string_view download_file) {
    constexpr std::size_t kWidth = 16;
    std::string s = to_upper_unicode(download_file);
    std::replace(s.begin(), s.end(), '.', '_');
    s.append("0000000000");
    // Whole characters only: cut before the first character that would not fit.
    std::size_t cut = 0;
    // `next` moves past UTF-8 continuation bytes (binary 10xxxxxx) to the end of the character.
    // After 15 ASCII bytes, a two-byte character would end at 17, so the cut stays at 15.
    while (cut < s.size()) {
        std::size_t next = cut + 1;
        while (next < s.size() && (static_cast<unsigned char>(s[next]) & 0xC0) == 0x80) ++next;
        if (next > kWidth) break;
        cut = next;
    }
    s.resize(cut);
    // Fills what the cut or a short name left open: "a" has 11 bytes after the zeros above and
    // gets 5 more here. The subtraction cannot wrap, because the cut is at most kWidth.
    s.append(kWidth - s.size(), '0');
    return s;
}

}  // namespace kaldur
