/*
 * Builds firmware packages for tests, in memory or on disk, together with the partition text, MBR
 * and sparse images that go into them. A package is written front to back: the layout fixes the
 * offset of each item first, then the header, the table of file headers and the padded data go to
 * a sink, and patches and truncation are applied to the result. Override fields change what a
 * header claims without moving the data, so inconsistent packages can be described too. Pattern
 * content depends only on seed and position, which lets large items be generated piecewise and
 * checked without storing them.
 */
#include "package_builder.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <libfdt.h>
#include <zlib.h>

namespace q880::testsupport {

namespace {

// The put and get helpers work byte by byte in little-endian order, so they need no alignment and
// do not depend on the host. put32 of 0x1234 stores 34 12 00 00.
void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint16_t get16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
// Each byte is widened to unsigned before the shift; as a plain int, a top byte of 0x80 or more
// would be shifted into the sign bit.
std::uint32_t get32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Text longer than the field is cut and gets no terminator. Shorter text leaves the rest of the
// field as it was, so callers pass zeroed memory.
void put_field(std::uint8_t* p, std::size_t width, std::string_view text) {
    std::memcpy(p, text.data(), std::min(width, text.size()));
}
void put_field(std::uint8_t* p, std::size_t width, const Bytes& raw) {
    std::memcpy(p, raw.data(), std::min(width, raw.size()));
}

// An alignment of 0 or 1 means none, which also avoids dividing by zero. Other values need not be
// powers of two: 1500 aligned to 1024 is (1500 + 1023) / 1024 * 1024 = 2048.
std::uint64_t align_up(std::uint64_t v, std::uint64_t a) {
    return a <= 1 ? v : (v + a - 1) / a * a;
}

// Mixes a number into a well-spread 64-bit value without keeping state, so a word of the pattern
// can be computed without those before it.
std::uint64_t splitmix64(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Passing an earlier result as crc continues that checksum over more data; empty data returns it
// unchanged.
std::uint32_t crc32_of(std::span<const std::uint8_t> data, std::uint32_t crc = 0) {
    uLong c = crc;
    while (!data.empty()) {
        // zlib takes the length as uInt, so longer data goes in pieces of at most 1 GiB.
        const auto n = static_cast<uInt>(std::min<std::size_t>(data.size(), 1u << 30));
        c = ::crc32(c, data.data(), n);
        data = data.subspan(n);
    }
    return static_cast<std::uint32_t>(c);
}

// Where the package goes: a file or a byte vector.
class Sink {
  public:
    virtual ~Sink() = default;
    virtual void write(std::span<const std::uint8_t> data) = 0;
};

class VectorSink final : public Sink {
  public:
    explicit VectorSink(Bytes& out) : out_(out) {}
    void write(std::span<const std::uint8_t> data) override {
        out_.insert(out_.end(), data.begin(), data.end());
    }

  private:
    // Not owned: the vector must outlive the sink.
    Bytes& out_;
};

// Creates or empties the file and turns each failed stream operation into an exception, so a short
// package does not go unnoticed.
class FileSink final : public Sink {
  public:
    explicit FileSink(const std::filesystem::path& path)
        : f_(path, std::ios::binary | std::ios::trunc) {
        if (!f_) throw std::runtime_error("cannot create " + path.string());
    }
    void write(std::span<const std::uint8_t> data) override {
        f_.write(reinterpret_cast<const char*>(data.data()),
                 static_cast<std::streamsize>(data.size()));
        if (!f_) throw std::runtime_error("write failed");
    }
    // Called explicitly because the stream's destructor would swallow an error from the last
    // flush.
    void close() {
        f_.close();
        if (!f_) throw std::runtime_error("close failed");
    }

  private:
    std::ofstream f_;
};

void write_zeros(Sink& sink, std::uint64_t n) {
    // One shared block of zeros, written as often as needed, keeps large gaps from costing memory.
    static const std::array<std::uint8_t, 65536> zeros{};
    while (n > 0) {
        const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(n, zeros.size()));
        sink.write({zeros.data(), k});
        n -= k;
    }
}

// Positions fixed before anything is written, since the file headers come ahead of the data they
// point to.
struct Layout {
    // End of the header and the file header table, where the first gap may begin.
    std::uint64_t table_end = 0;
    // Start of each item's data, in the order of spec.items.
    std::vector<std::uint64_t> offsets;
    // Package length with the padding after the last item.
    std::uint64_t total = 0;
};

// Two items of 1500 and 10 bytes with an alignment of 1024 give table_end 3072, offsets 3072 and
// 5120 (4572 rounded up), and total 6144 (5130 rounded up).
Layout layout_of(const PackageSpec& spec) {
    Layout l;
    // One 1024-byte block for the package header and one for each item.
    l.table_end = 1024 + 1024 * static_cast<std::uint64_t>(spec.items.size());
    std::uint64_t pos = l.table_end;
    for (const PackageItem& item : spec.items) {
        pos = align_up(pos, spec.data_alignment);
        l.offsets.push_back(pos);
        pos += item.size();
    }
    l.total = align_up(pos, spec.data_alignment);
    return l;
}

// Later steps win over earlier ones: the regular fields first, then header_words, then
// patch_header.
std::array<std::uint8_t, 1024> header_block(const PackageSpec& spec, const Layout& l) {
    std::array<std::uint8_t, 1024> h{};
    std::uint8_t* p = h.data();
    if (spec.magic) {
        std::memcpy(p, spec.magic->data(), 8);
    } else {
        std::memcpy(p, "IMAGEWTY", 8);
    }
    // Only exactly 0x300 selects the layout with 64-bit sizes; any other version gets the 32-bit
    // one.
    const bool v3 = spec.header_version == 0x300;
    put32(p + 8, spec.header_version);
    put32(p + 12, spec.header_size);
    put32(p + 16, spec.attr);
    put32(p + 20, spec.version);
    // An explicit image_size comes first, then truncate_to, then the computed total. A truncated
    // package therefore declares its truncated size unless image_size says otherwise.
    const std::uint64_t image_size = spec.image_size.value_or(spec.truncate_to.value_or(l.total));
    // The override changes only the declared count; the table still gets one block for each item.
    const auto count = spec.file_count.value_or(static_cast<std::uint32_t>(spec.items.size()));
    if (v3) {
        // 24: u64 image size; 32 unknown, 36 pid, 40 vid, 44 hardware, 48 firmware,
        // 52 = 1, 56 = 1024, 60 file count, 64 = 1024.
        put64(p + 24, image_size);
        put32(p + 36, 0x1234);
        put32(p + 40, 0x8743);
        put32(p + 44, 0x100);
        put32(p + 48, 0x100);
        put32(p + 52, 1);
        put32(p + 56, 1024);
        put32(p + 60, count);
        put32(p + 64, 1024);
    } else {
        // 24: u32 image size; 28 header block size, 32 pid, 36 vid, 40 hardware,
        // 44 firmware, 48 = 1, 52 = 1024, 56 file count, 60 = 1024.
        put32(p + 24, static_cast<std::uint32_t>(image_size));
        put32(p + 28, 1024);
        // From here on the fields sit four bytes lower than in the 0x300 layout.
        put32(p + 32, 0x1234);
        put32(p + 36, 0x8743);
        put32(p + 40, 0x100);
        put32(p + 44, 0x100);
        put32(p + 48, 1);
        put32(p + 52, 1024);
        put32(p + 56, count);
        put32(p + 60, 1024);
    }
    // A word that would reach past the block is skipped; the last offset that fits is 1020.
    for (const auto& [offset, value] : spec.header_words) {
        if (offset + 4 <= h.size()) put32(p + offset, value);
    }
    if (spec.patch_header) spec.patch_header(std::span<std::uint8_t, 1024>(h));
    return h;
}

// The overrides for length, stored length and offset affect this block alone. The data stays where
// layout_of put it, so a header can point to a wrong place.
std::array<std::uint8_t, 1024> file_header_block(const PackageSpec& spec, std::size_t index,
                                                 std::uint64_t offset) {
    const PackageItem& item = spec.items[index];
    std::array<std::uint8_t, 1024> r{};
    std::uint8_t* p = r.data();
    const bool v3 = spec.header_version == 0x300;
    const std::uint64_t length = item.length_override.value_or(item.size());
    // The stored length is rounded to 1024 whatever data_alignment is: an item of 1500 bytes has
    // length 1500 and stored length 2048.
    const std::uint64_t stored = item.stored_length_override.value_or(align_up(item.size(), 1024));
    const std::uint64_t at = item.offset_override.value_or(offset);
    // The length word follows filename and is capped at the field width of 256, even when
    // raw_filename supplies the bytes.
    put32(p, static_cast<std::uint32_t>(std::min<std::size_t>(item.filename.size(), 256)));
    put32(p + 4, 1024);
    if (item.raw_main_type) {
        put_field(p + 8, 8, *item.raw_main_type);
    } else {
        put_field(p + 8, 8, item.main_type);
    }
    if (item.raw_sub_type) {
        put_field(p + 16, 16, *item.raw_sub_type);
    } else {
        put_field(p + 16, 16, item.sub_type);
    }
    // In the 0x300 layout the name takes bytes 36 to 291 and the 64-bit values follow it. In the
    // other layout the three 32-bit values at 36, 40 and 44 come first and the name starts at 52.
    std::uint8_t* name = p + (v3 ? 36 : 52);
    if (item.raw_filename) {
        put_field(name, 256, *item.raw_filename);
    } else {
        put_field(name, 256, item.filename);
    }
    if (v3) {
        put64(p + 292, stored);
        put64(p + 300, length);
        put64(p + 308, at);
    } else {
        put32(p + 36, static_cast<std::uint32_t>(stored));
        put32(p + 40, static_cast<std::uint32_t>(length));
        put32(p + 44, static_cast<std::uint32_t>(at));
    }
    // Runs last, so the patch sees the finished block and can change any field of it.
    if (spec.patch_file_header) spec.patch_file_header(index, std::span<std::uint8_t, 1024>(r));
    return r;
}

// A generator takes precedence over stored data.
void write_item_data(Sink& sink, const PackageItem& item) {
    if (!item.generator) {
        sink.write(item.data);
        return;
    }
    // Generated content passes through a 1 MiB buffer, so an item can be larger than memory. The
    // generator is given the offset of each piece and has to fill the whole span.
    Bytes buf(1 << 20);
    for (std::uint64_t done = 0; done < item.generated_length;) {
        const auto n = static_cast<std::size_t>(
            std::min<std::uint64_t>(buf.size(), item.generated_length - done));
        item.generator(done, {buf.data(), n});
        sink.write({buf.data(), n});
        done += n;
    }
}

// The sink can only append, so everything goes out in file order: header, file headers, then each
// item behind its padding.
BuiltPackage emit(const PackageSpec& spec, Sink& sink) {
    const Layout l = layout_of(spec);
    BuiltPackage out;
    const auto h = header_block(spec, l);
    sink.write(h);
    for (std::size_t i = 0; i < spec.items.size(); ++i)
        sink.write(file_header_block(spec, i, l.offsets[i]));
    std::uint64_t pos = l.table_end;
    for (std::size_t i = 0; i < spec.items.size(); ++i) {
        const PackageItem& item = spec.items[i];
        // The difference cannot wrap, because layout_of rounded each offset up from the same
        // running position.
        write_zeros(sink, l.offsets[i] - pos);
        write_item_data(sink, item);
        pos = l.offsets[i] + item.size();
        // Records the real offset and size, not the overrides, so tests can find the data even
        // when the headers claim something else.
        out.items.push_back(
            {item.main_type, item.sub_type, item.filename, l.offsets[i], item.size()});
    }
    write_zeros(sink, l.total - pos);
    // The size before patches and truncation; write_package replaces it with the final one.
    out.size = l.total;
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------

void fill_pattern(std::uint64_t seed, std::uint64_t offset, std::span<std::uint8_t> out) {
    // A byte depends only on the seed and its absolute position, so filling a range in pieces
    // gives the same bytes as filling it at once.
    std::size_t i = 0;
    while (i < out.size()) {
        const std::uint64_t pos = offset + i;
        // Each group of eight positions shares one mixed word, chosen by pos >> 3.
        const std::uint64_t word = splitmix64(seed * 0x100000001B3ull ^ (pos >> 3));
        const auto in_word = static_cast<unsigned>(pos & 7);
        // Stops at the word boundary or the end of the span. Starting at offset 13, the first
        // round takes bytes 5 to 7 of word 1 (positions 13 to 15) and the next begins word 2.
        const std::size_t n = std::min<std::size_t>(8 - in_word, out.size() - i);
        for (std::size_t k = 0; k < n; ++k) {
            out[i + k] = static_cast<std::uint8_t>(word >> (8 * (in_word + k)));
        }
        i += n;
    }
}

Bytes pattern_bytes(std::uint64_t seed, std::size_t length) {
    Bytes b(length);
    fill_pattern(seed, 0, b);
    return b;
}

// The seed is captured by value, so the generator can outlive this call. Its content equals
// pattern_bytes with the same seed.
ContentGenerator pattern_generator(std::uint64_t seed) {
    return [seed](std::uint64_t offset, std::span<std::uint8_t> out) {
        fill_pattern(seed, offset, out);
    };
}

Bytes to_bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

PackageItem PackageItem::bytes(std::string main_type, std::string sub_type, std::string filename,
                               Bytes data) {
    PackageItem item;
    item.main_type = std::move(main_type);
    item.sub_type = std::move(sub_type);
    item.filename = std::move(filename);
    item.data = std::move(data);
    return item;
}

PackageItem PackageItem::text(std::string main_type, std::string sub_type, std::string filename,
                              std::string_view text) {
    return bytes(std::move(main_type), std::move(sub_type), std::move(filename), to_bytes(text));
}

// Holds only the length and the generator; the bytes are produced when the package is written.
PackageItem PackageItem::generated(std::string main_type, std::string sub_type,
                                   std::string filename, std::uint64_t length,
                                   ContentGenerator generator) {
    PackageItem item;
    item.main_type = std::move(main_type);
    item.sub_type = std::move(sub_type);
    item.filename = std::move(filename);
    item.generated_length = length;
    item.generator = std::move(generator);
    return item;
}

// The sink is closed in its own block before the file is opened again, so patches meet the
// complete contents on disk.
BuiltPackage write_package(const PackageSpec& spec, const std::filesystem::path& path) {
    BuiltPackage built;
    {
        FileSink sink(path);
        built = emit(spec, sink);
        sink.close();
    }
    if (!spec.patches.empty()) {
        // Opening with both in and out keeps the existing contents; out alone would empty the
        // file.
        std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
        for (const auto& patch : spec.patches) {
            f.seekp(static_cast<std::streamoff>(patch.offset));
            f.write(reinterpret_cast<const char*>(patch.bytes.data()),
                    static_cast<std::streamsize>(patch.bytes.size()));
        }
        if (!f) throw std::runtime_error("patching " + path.string() + " failed");
    }
    // Truncation comes after the patches, so a patch beyond the cut is lost. A value above the
    // current size extends the file with zeros instead.
    if (spec.truncate_to) {
        std::filesystem::resize_file(path, *spec.truncate_to);
        built.size = *spec.truncate_to;
    } else {
        // Asked from the file system, because a patch past the end may have made the file longer
        // than the layout said.
        built.size = std::filesystem::file_size(path);
    }
    built.path = path;
    return built;
}

// Follows the same order as write_package, so the same spec gives the same bytes in memory.
Bytes build_package_bytes(const PackageSpec& spec) {
    Bytes out;
    VectorSink sink(out);
    emit(spec, sink);
    for (const auto& patch : spec.patches) {
        // A patch that reaches past the end grows the buffer, and any gap before it is filled with
        // zeros.
        if (patch.offset + patch.bytes.size() > out.size())
            out.resize(patch.offset + patch.bytes.size());
        std::copy(patch.bytes.begin(), patch.bytes.end(),
                  out.begin() + static_cast<std::ptrdiff_t>(patch.offset));
    }
    if (spec.truncate_to) out.resize(*spec.truncate_to);
    return out;
}

// ---------------------------------------------------------------------------

std::string sys_partition_text(const std::vector<SysPartitionEntry>& entries,
                               std::uint32_t mbr_kb) {
    std::string s;
    s += ";---------------------------------------------------------------\n";
    s += "; partition table of the test package\n";
    s += ";---------------------------------------------------------------\n";
    s += "[mbr]\nsize = " + std::to_string(mbr_kb) + "\n\n";
    s += "[partition_start]\n\n";
    for (const SysPartitionEntry& e : entries) {
        // The longest text, 0x with eight hex digits and the terminator, takes 11 characters.
        char user_type[16];
        std::snprintf(user_type, sizeof user_type, "0x%x", e.user_type);
        s += "[partition]\n";
        s += "    name         = " + e.name + "\n";
        s += "    size         = " + std::to_string(e.size_sectors) + "\n";
        // A partition without a download file gets no such line at all, rather than an empty
        // value. The flags below likewise appear only when set.
        if (!e.downloadfile.empty()) s += "    downloadfile = \"" + e.downloadfile + "\"\n";
        s += std::string("    user_type    = ") + user_type + "\n";
        if (e.keydata) s += "    keydata      = 1\n";
        if (e.verify) s += "    verify       = 1\n";
        if (e.ro) s += "    ro           = 1\n";
        s += "\n";
    }
    return s;
}

// The first four bytes hold the checksum itself and are left out. The block must have at least
// 16384 bytes.
std::uint32_t sunxi_mbr_crc(std::span<const std::uint8_t> block16k) {
    return crc32_of(block16k.subspan(4, 16384 - 4));
}

// Writes the copies back to back, 16 KiB each. They differ only in their index at byte 20 and
// therefore in their checksum.
Bytes build_sunxi_mbr(const MbrSpec& spec) {
    constexpr std::size_t kBlock = 16384;
    // Zero copies count as one, so there is at least one block to fill.
    const std::uint32_t copies = std::max<std::uint32_t>(spec.copies, 1);
    Bytes out(kBlock * copies, 0);
    for (std::uint32_t c = 0; c < copies; ++c) {
        std::uint8_t* b = out.data() + kBlock * c;
        put32(b + 4, spec.version);
        std::memcpy(b + 8, spec.magic.data(), std::min<std::size_t>(8, spec.magic.size()));
        put32(b + 16, copies);
        put32(b + 20, c);
        // The declared count covers every entry given, even those beyond the 120 that are written.
        put32(b + 24,
              spec.count_override.value_or(static_cast<std::uint32_t>(spec.entries.size())));
        put32(b + 28, spec.stamp);
        // Entries take 128 bytes from byte 32 on, so 120 of them end at 32 + 15360 = 15392, inside
        // the 16384-byte block.
        const std::size_t n = std::min<std::size_t>(spec.entries.size(), 120);
        for (std::size_t i = 0; i < n; ++i) {
            const MbrEntry& e = spec.entries[i];
            std::uint8_t* p = b + 32 + 128 * i;
            // Sector numbers are stored as two words, the high one first, though each word is
            // little-endian. Address 1 << 32 becomes the words 1 and 0.
            put32(p, static_cast<std::uint32_t>(e.address >> 32));
            put32(p + 4, static_cast<std::uint32_t>(e.address));
            put32(p + 8, static_cast<std::uint32_t>(e.sectors >> 32));
            put32(p + 12, static_cast<std::uint32_t>(e.sectors));
            put_field(p + 16, 16, e.classname);
            put_field(p + 32, 16, e.name);
            put32(p + 48, e.user_type);
            put32(p + 52, e.keydata);
            put32(p + 56, e.ro);
        }
        // Computed once all other fields of this copy are in place; a later change to them would
        // make it stale.
        std::uint32_t crc = sunxi_mbr_crc({b, kBlock});
        // Flipping all bits guarantees a value different from the correct one.
        if (spec.corrupt_crc) crc ^= 0xFFFFFFFFu;
        put32(b, crc);
    }
    // Cuts the finished table or pads it with zeros; the checksums are not computed again.
    if (spec.size_override) out.resize(*spec.size_override);
    return out;
}

// Places the partitions one after another. With first sector 32768 and sizes 64 and 32, they start
// at 32768 and 32832. A size of 0 does not advance the position, so a partition after it would get
// the same address.
std::vector<MbrEntry> mbr_entries_for(const std::vector<SysPartitionEntry>& parts,
                                      std::uint64_t first_sector) {
    std::vector<MbrEntry> out;
    std::uint64_t at = first_sector;
    for (const SysPartitionEntry& p : parts) {
        MbrEntry e;
        e.name = p.name;
        e.address = at;
        e.sectors = p.size_sectors;
        e.user_type = p.user_type;
        e.keydata = p.keydata ? 1 : 0;
        e.ro = p.ro ? 1 : 0;
        out.push_back(e);
        at += p.size_sectors;
    }
    return out;
}

// ---------------------------------------------------------------------------

SparseChunk SparseChunk::raw_data(Bytes body) {
    // blocks is left alone here, as chunk_blocks derives the count from the length of the body.
    SparseChunk c;
    c.kind = Kind::Raw;
    c.raw = std::move(body);
    return c;
}
SparseChunk SparseChunk::fill(std::uint32_t value, std::uint32_t blocks) {
    SparseChunk c;
    c.kind = Kind::Fill;
    c.fill_value = value;
    c.blocks = blocks;
    return c;
}
SparseChunk SparseChunk::dont_care(std::uint32_t blocks) {
    SparseChunk c;
    c.kind = Kind::DontCare;
    c.blocks = blocks;
    return c;
}
// Without a value, build_sparse_image fills in the checksum of the data expanded so far.
SparseChunk SparseChunk::crc32(std::optional<std::uint32_t> value) {
    SparseChunk c;
    c.kind = Kind::Crc32;
    c.crc_value = value;
    return c;
}

namespace {
// Counts the output blocks a chunk stands for; block_size must not be zero. Raw data is rounded
// down, so 10000 bytes with 4096-byte blocks count as 2, and a checksum chunk produces no output.
std::uint32_t chunk_blocks(const SparseChunk& c, std::uint32_t block_size) {
    switch (c.kind) {
        case SparseChunk::Kind::Raw:
            return static_cast<std::uint32_t>(c.raw.size() / block_size);
        case SparseChunk::Kind::Fill:
        case SparseChunk::Kind::DontCare:
            return c.blocks;
        case SparseChunk::Kind::Crc32:
            return 0;
    }
    return 0;
}

// Repeats the value in little-endian order, starting with its lowest byte: 0x11223344 gives 44 33
// 22 11 and so on.
void append_fill(Bytes& out, std::uint32_t value, std::uint64_t bytes) {
    std::uint8_t w[4];
    put32(w, value);
    const std::size_t start = out.size();
    out.resize(start + bytes);
    for (std::uint64_t i = 0; i < bytes; ++i) out[start + i] = w[i % 4];
}
}  // namespace

std::uint64_t SparseSpec::expanded_size() const {
    std::uint64_t blocks = 0;
    for (const SparseChunk& c : chunks) blocks += chunk_blocks(c, block_size);
    return blocks * block_size;
}

// Computes the expected output straight from the spec, without going through the encoded image.
// Raw chunks contribute whole blocks only, and don't-care ranges become zeros.
Bytes expand_sparse(const SparseSpec& spec) {
    Bytes out;
    for (const SparseChunk& c : spec.chunks) {
        const std::uint64_t bytes =
            static_cast<std::uint64_t>(chunk_blocks(c, spec.block_size)) * spec.block_size;
        switch (c.kind) {
            case SparseChunk::Kind::Raw:
                out.insert(out.end(), c.raw.begin(),
                           c.raw.begin() + static_cast<std::ptrdiff_t>(bytes));
                break;
            case SparseChunk::Kind::Fill:
                append_fill(out, c.fill_value, bytes);
                break;
            case SparseChunk::Kind::DontCare:
                out.resize(out.size() + bytes, 0);
                break;
            case SparseChunk::Kind::Crc32:
                break;
        }
    }
    return out;
}

Bytes build_sparse_image(const SparseSpec& spec) {
    // Reserves the 28-byte file header, which is filled in last because the block total is known
    // only after the loop.
    Bytes out(28, 0);
    std::uint32_t total_blocks = 0;
    std::uint32_t crc = 0;  // running CRC-32 of the expanded data, for CRC32 chunks
    for (const SparseChunk& c : spec.chunks) {
        const std::uint32_t blocks = chunk_blocks(c, spec.block_size);
        const std::uint64_t bytes = static_cast<std::uint64_t>(blocks) * spec.block_size;
        std::uint16_t type = 0;
        std::uint32_t total = 12;
        Bytes body;
        switch (c.kind) {
            case SparseChunk::Kind::Raw:
                type = 0xCAC1;
                // The whole body is stored and counted in the chunk's total size, while block
                // count and checksum cover whole blocks only.
                body = c.raw;
                crc = crc32_of(
                    std::span<const std::uint8_t>(c.raw).first(static_cast<std::size_t>(bytes)),
                    crc);
                break;
            case SparseChunk::Kind::Fill: {
                type = 0xCAC2;
                body.resize(4);
                put32(body.data(), c.fill_value);
                Bytes pattern;
                // One block is enough, because the checksum can be continued over the same bytes
                // once per block. This matches the expanded data when block_size is a multiple of
                // 4.
                append_fill(pattern, c.fill_value, spec.block_size);
                for (std::uint32_t b = 0; b < blocks; ++b) crc = crc32_of(pattern, crc);
                break;
            }
            case SparseChunk::Kind::DontCare: {
                type = 0xCAC3;
                // Don't-care blocks enter the checksum as zeros, just as expand_sparse writes
                // them.
                const Bytes zeros(spec.block_size, 0);
                for (std::uint32_t b = 0; b < blocks; ++b) crc = crc32_of(zeros, crc);
                break;
            }
            case SparseChunk::Kind::Crc32:
                type = 0xCAC4;
                body.resize(4);
                // The running value covers all chunks before this one, and a checksum chunk adds
                // nothing to it.
                put32(body.data(), c.crc_value.value_or(crc));
                break;
        }
        // The total includes the 12-byte chunk header: two raw blocks of 4096 give 8204, a fill
        // chunk 16 and a don't-care chunk 12.
        total += static_cast<std::uint32_t>(body.size());
        std::uint8_t h[12];
        // Overrides change only the header words; the body that follows keeps its real type and
        // length.
        put16(h, c.type_override.value_or(type));
        put16(h + 2, 0);
        put32(h + 4, c.chunk_sz_override.value_or(blocks));
        put32(h + 8, c.total_sz_override.value_or(total));
        out.insert(out.end(), h, h + 12);
        out.insert(out.end(), body.begin(), body.end());
        total_blocks += blocks;
    }
    // Taken after the loop, since appending may have moved the buffer.
    std::uint8_t* p = out.data();
    put32(p, spec.magic.value_or(0xED26FF3A));
    put16(p + 4, spec.major_version.value_or(1));
    put16(p + 6, spec.minor_version);
    put16(p + 8, spec.file_hdr_sz.value_or(28));
    put16(p + 10, spec.chunk_hdr_sz.value_or(12));
    put32(p + 12, spec.block_size);
    put32(p + 16, spec.total_blks.value_or(total_blocks));
    put32(p + 20, spec.total_chunks.value_or(static_cast<std::uint32_t>(spec.chunks.size())));
    // Comes from the spec as it is; nothing is computed for this field.
    put32(p + 24, spec.image_checksum);
    if (spec.truncate_to) out.resize(*spec.truncate_to);
    return out;
}

// Decodes an encoded image independently of SparseSpec, so built images can be checked against
// expand_sparse. Any broken length, unknown chunk type or wrong block total gives nullopt instead
// of partial output.
std::optional<Bytes> expand_sparse_bytes(std::span<const std::uint8_t> image) {
    if (image.size() < 28) return std::nullopt;
    const std::uint8_t* p = image.data();
    if (get32(p) != 0xED26FF3A || get16(p + 4) != 1) return std::nullopt;
    const std::uint16_t file_hdr = get16(p + 8);
    const std::uint16_t chunk_hdr = get16(p + 10);
    const std::uint32_t blk = get32(p + 12);
    const std::uint32_t total_blks = get32(p + 16);
    const std::uint32_t total_chunks = get32(p + 20);
    // Headers longer than 28 and 12 bytes are accepted, and the extra bytes are skipped. The block
    // size must be a multiple of 4 so that fill values come out whole.
    if (file_hdr < 28 || chunk_hdr < 12 || blk == 0 || blk % 4 != 0) return std::nullopt;
    const std::uint64_t expected = static_cast<std::uint64_t>(blk) * total_blks;
    // Exactly 4 GiB still passes; anything larger is refused before output is produced.
    if (expected > (std::uint64_t{1} << 32))
        return std::nullopt;  // reference decoder: keep it small
    Bytes out;
    std::size_t pos = file_hdr;
    for (std::uint32_t i = 0; i < total_chunks; ++i) {
        // chunk_hdr is at least 12, so this also covers the reads of type and sizes below.
        if (pos + chunk_hdr > image.size()) return std::nullopt;
        const std::uint16_t type = get16(p + pos);
        const std::uint32_t chunk_sz = get32(p + pos + 4);
        const std::uint32_t total_sz = get32(p + pos + 8);
        // The first condition keeps body_len from wrapping below zero, the second keeps the body
        // inside the image.
        if (total_sz < chunk_hdr || pos + total_sz > image.size()) return std::nullopt;
        const std::uint8_t* body = p + pos + chunk_hdr;
        const std::size_t body_len = total_sz - chunk_hdr;
        const std::uint64_t bytes = static_cast<std::uint64_t>(chunk_sz) * blk;
        // Checked before anything is appended, so the output cannot grow beyond the size declared
        // in the header.
        if (out.size() + bytes > expected) return std::nullopt;
        switch (type) {
            case 0xCAC1:
                if (body_len != bytes) return std::nullopt;
                out.insert(out.end(), body, body + body_len);
                break;
            case 0xCAC2:
                if (body_len != 4) return std::nullopt;
                append_fill(out, get32(body), bytes);
                break;
            case 0xCAC3:
                if (body_len != 0) return std::nullopt;
                out.resize(out.size() + bytes, 0);
                break;
            case 0xCAC4:
                // Only the length is checked here; the stored checksum is not compared.
                if (body_len != 4) return std::nullopt;
                break;
            default:
                return std::nullopt;
        }
        // Steps by the declared total, which the checks above have tied to the header and body of
        // this chunk.
        pos += total_sz;
    }
    // The chunks together must cover exactly the declared blocks. Bytes after the last chunk are
    // ignored.
    if (out.size() != expected) return std::nullopt;
    return out;
}

// ---------------------------------------------------------------------------

std::string partition_sub_type(std::string_view downloadfile) {
    // Turns a file name into a 16-character item type: ASCII letters in upper case, dots as
    // underscores, zeros as padding. "boot.fex" becomes BOOT_FEX00000000, and "boot-resource.fex"
    // is cut to BOOT-RESOURCE_FE, so names that agree in their first 16 characters share a type.
    std::string s;
    for (char c : downloadfile) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        s += c == '.' ? '_' : c;
    }
    s += "0000000000";
    s.resize(16, '0');
    return s;
}

std::vector<PartitionPlan> TypicalPackageOptions::default_partition_plans() {
    std::vector<PartitionPlan> v;
    PartitionPlan boot_resource;
    boot_resource.name = "boot-resource";
    boot_resource.downloadfile = "boot-resource.fex";
    boot_resource.size_sectors = 1024;
    boot_resource.raw = pattern_bytes(101, 64 * 1024);
    v.push_back(boot_resource);

    PartitionPlan env;
    env.name = "env";
    env.downloadfile = "env.fex";
    env.size_sectors = 256;
    env.raw = to_bytes("bootdelay=0\nbootcmd=run setargs_nand boot_normal\nconsole=ttyS0,115200\n");
    // Pads the text with zero bytes to a fixed 4096.
    env.raw->resize(4096, 0);
    v.push_back(env);

    PartitionPlan boot;
    boot.name = "boot";
    boot.downloadfile = "boot.fex";
    boot.size_sectors = 512;
    boot.raw = pattern_bytes(103, 96 * 1024 + 100);  // not a multiple of 4: checksum tail
    v.push_back(boot);

    PartitionPlan rootfs;
    rootfs.name = "rootfs";
    rootfs.downloadfile = "rootfs.fex";
    rootfs.size_sectors = 2048;
    // Uses each chunk kind at least once: 2 + 3 + 3 + 4 + 1 = 13 blocks expand to 53248 bytes,
    // while the encoded image has 24684. The closing checksum chunk covers all 13 blocks.
    SparseSpec s;
    s.block_size = 4096;
    s.chunks.push_back(SparseChunk::raw_data(pattern_bytes(104, 2 * 4096)));
    s.chunks.push_back(SparseChunk::raw_data(pattern_bytes(105, 3 * 4096)));
    s.chunks.push_back(SparseChunk::fill(0x000000FF, 3));
    s.chunks.push_back(SparseChunk::dont_care(4));
    s.chunks.push_back(SparseChunk::raw_data(pattern_bytes(106, 1 * 4096)));
    s.chunks.push_back(SparseChunk::crc32());
    rootfs.sparse = s;
    v.push_back(rootfs);

    // Stays last, because package_with_bulk_partition inserts its partition just before the final
    // plan.
    PartitionPlan udisk;
    udisk.name = "UDISK";
    udisk.size_sectors = 0;
    v.push_back(udisk);
    return v;
}

namespace {

// Creates the tree in a roomy buffer, then packs it and cuts the vector to the size the tree
// itself reports.
Bytes empty_dtb() {
    Bytes b(1024);
    if (fdt_create_empty_tree(b.data(), static_cast<int>(b.size())) != 0) {
        throw std::runtime_error("fdt_create_empty_tree failed");
    }
    fdt_pack(b.data());
    b.resize(fdt_totalsize(b.data()));
    return b;
}

Bytes fes_program(const TypicalPackageOptions& o) {
    // At least 48 bytes, so the fields written below fit even when a smaller size is asked for.
    Bytes b = pattern_bytes(1, std::max<std::size_t>(o.fes_size, 48));
    put32(b.data(), 0xEA000016);  // a branch, as on the real thing
    std::memcpy(b.data() + 4, "eGON.FES", 8);
    put32(b.data() + 28, o.fes_ret_addr);
    put32(b.data() + 32, o.fes_run_addr);
    return b;
}

Bytes uboot_program(const TypicalPackageOptions& o) {
    // The minimum of 1296 bytes keeps the flag at byte 1286 inside the program.
    Bytes b = pattern_bytes(2, std::max<std::size_t>(o.uboot_size, 1296));
    put32(b.data(), 0xEA000016);
    // Eight bytes are copied, the name and three zeros, so no pattern bytes remain behind it.
    std::memcpy(b.data() + 4, "uboot\0\0\0", 8);
    put32(b.data() + 44, o.uboot_load_addr);
    put32(b.data() + 224, 0);  // the flash run patches this word
    b[1286] = o.uboot_secure ? 1 : 0;
    return b;
}

}  // namespace

// Returns the first match or nullptr. The pointer goes into the partitions vector and is valid
// only until that vector changes.
const TypicalPartition* TypicalPackage::partition(std::string_view name) const {
    for (const TypicalPartition& p : partitions) {
        if (p.name == name) return &p;
    }
    return nullptr;
}

// Gives write access to the item in the spec, so a test can alter it before the package is
// written. Adding or removing items can invalidate the pointer.
PackageItem* TypicalPackage::item(std::string_view main_type, std::string_view sub_type) {
    for (PackageItem& i : spec.items) {
        if (i.main_type == main_type && i.sub_type == sub_type) return &i;
    }
    return nullptr;
}

// Removes every match and does nothing when there is none. The copies kept in the package, such as
// mbr or partitions, stay as they are.
void TypicalPackage::remove_item(std::string_view main_type, std::string_view sub_type) {
    std::erase_if(spec.items, [&](const PackageItem& i) {
        return i.main_type == main_type && i.sub_type == sub_type;
    });
}

// Assembles the spec and keeps each part beside it, so tests can compare what a program read or
// flashed with the source. The partition list drives three things that must agree: the partition
// text, the MBR and the image items.
TypicalPackage typical_package(const TypicalPackageOptions& o) {
    TypicalPackage pkg;
    pkg.spec.header_version = o.header_version;
    auto add = [&](const std::string_view(&types)[2], std::string filename, Bytes data) {
        pkg.spec.items.push_back(PackageItem::bytes(std::string(types[0]), std::string(types[1]),
                                                    std::move(filename), std::move(data)));
    };

    pkg.fes = fes_program(o);
    pkg.uboot = uboot_program(o);
    pkg.dtb = o.dtb.value_or(empty_dtb());
    pkg.sys_config_bin = pattern_bytes(3, 4096);
    pkg.board_config = pattern_bytes(4, 2048);

    for (const PartitionPlan& plan : o.partitions) {
        pkg.sys_partition_entries.push_back(SysPartitionEntry{plan.name, plan.size_sectors,
                                                              plan.downloadfile, plan.user_type,
                                                              false, false, plan.ro});
    }
    pkg.sys_partition = sys_partition_text(pkg.sys_partition_entries);
    std::vector<MbrEntry> mbr_entries =
        mbr_entries_for(pkg.sys_partition_entries, o.first_partition_sector);
    // A start sector given by name moves only that entry. The others were already placed and do
    // not shift.
    for (MbrEntry& e : mbr_entries) {
        if (const auto at = o.start_sectors.find(e.name); at != o.start_sectors.end())
            e.address = at->second;
    }
    MbrSpec mbr_spec;
    mbr_spec.entries = mbr_entries;
    pkg.mbr = build_sunxi_mbr(mbr_spec);

    // The include options decide only whether an item is added; the matching parts in pkg are
    // filled in either way.
    if (o.include_fes) add(items::kFes, "fes1.fex", pkg.fes);
    if (o.include_uboot) add(items::kUboot, "u-boot.fex", pkg.uboot);
    if (o.include_dtb) add(items::kDtb, "sunxi.fex", pkg.dtb);
    if (o.include_sys_config_bin) add(items::kSysConfigBin, "sys_config.bin", pkg.sys_config_bin);
    // Added without a condition, unlike the items around it.
    pkg.spec.items.push_back(PackageItem::text(
        std::string(items::kSysConfig[0]), std::string(items::kSysConfig[1]), "sys_config.fex",
        "[product]\nversion = \"100\"\nmachine = \"q880s3\"\n"));
    if (o.include_board_config) add(items::kBoardConfig, "board.fex", pkg.board_config);
    if (o.include_sys_partition)
        add(items::kSysPartition, "sys_partition.fex", to_bytes(pkg.sys_partition));
    if (o.include_mbr) add(items::kMbr, "sunxi_mbr.fex", pkg.mbr);
    if (o.include_boot0) {
        add(items::kBoot0Nand, "boot0_nand.fex", pattern_bytes(10, 32 * 1024));
        add(items::kBoot0Card, "boot0_sdcard.fex", pattern_bytes(11, 32 * 1024));
        add(items::kBoot0Nor, "boot0_spinor.fex", pattern_bytes(12, 32 * 1024));
    }
    if (o.include_bootpkg) {
        add(items::kBootPkg, "boot_package.fex", pattern_bytes(13, 128 * 1024));
        add(items::kBootPkgNor, "boot_package_nor.fex", pattern_bytes(14, 128 * 1024));
    }

    for (std::size_t i = 0; i < o.partitions.size(); ++i) {
        const PartitionPlan& plan = o.partitions[i];
        TypicalPartition tp;
        tp.name = plan.name;
        tp.downloadfile = plan.downloadfile;
        // The index is valid because mbr_entries holds one entry for each plan in the same order.
        // Any moved start sector is already included.
        tp.start_sector = mbr_entries[i].address;
        tp.size_sectors = plan.size_sectors;
        // An image needs both a file name and a source of content; otherwise the partition is
        // listed without an item, as UDISK is by default.
        if (!plan.downloadfile.empty() && (plan.raw || plan.sparse || plan.generator)) {
            tp.has_image = true;
            tp.sub_type = partition_sub_type(plan.downloadfile);
            // A sparse plan wins over raw data. image is what the package stores and expanded is
            // what it decodes to; for raw data the two are equal.
            if (plan.sparse) {
                tp.sparse = true;
                tp.image = build_sparse_image(*plan.sparse);
                tp.expanded = expand_sparse(*plan.sparse);
            } else if (plan.raw) {
                tp.image = *plan.raw;
                tp.expanded = *plan.raw;
            }
            // With a generator the item streams its content and image_size is the generated
            // length. If the plan has no other source, image and expanded stay empty, so checks
            // have to use the generator.
            if (plan.generator) {
                tp.generator = plan.generator;
                tp.image_size = plan.generated_length;
                pkg.spec.items.push_back(PackageItem::generated(
                    std::string(items::kPartitionMainType), tp.sub_type, plan.downloadfile,
                    plan.generated_length, plan.generator));
            } else {
                tp.image_size = tp.image.size();
                pkg.spec.items.push_back(PackageItem::bytes(std::string(items::kPartitionMainType),
                                                            tp.sub_type, plan.downloadfile,
                                                            tp.image));
            }
        }
        pkg.partitions.push_back(std::move(tp));
    }
    return pkg;
}

// Adds one generated partition to the default set, so even a very large package needs little
// memory to describe.
TypicalPackage package_with_bulk_partition(std::uint64_t bulk_bytes) {
    TypicalPackageOptions options;
    PartitionPlan bulk;
    bulk.name = "bulk";
    bulk.downloadfile = "bulk.fex";
    // The extra 2048 sectors, 1 MiB, more than cover the sector that the division may round away.
    // For 1 GiB this gives 2097152 + 2048 = 2099200 sectors.
    bulk.size_sectors = bulk_bytes / 512 + 2048;
    bulk.generated_length = bulk_bytes;
    bulk.generator = pattern_generator(77);
    options.partitions.insert(options.partitions.end() - 1, bulk);  // before UDISK
    return typical_package(options);
}

}  // namespace q880::testsupport
