/*
 * Reads a GPT header from a buffer that starts at sector 0, fits it to a target size and writes it
 * back with a new checksum. read_gpt_header fills the struct, gpt_layout computes where the
 * table's end parts belong, and adjust_primary_gpt or make_backup_gpt changes fields. After the
 * last field change, update_header_crc must run before write_gpt_header, because the checksum
 * covers the other fields. Both rewriting functions leave the buffer untouched when they return an
 * error.
 */
#include "convert/gpt.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <zlib.h>
#include "convert/convert_internal.hpp"
#include "utils/le_bytes.hpp"

namespace kaldur {

namespace {

// Exactly 8 characters with no terminating zero, so sizeof gives the length to compare.
constexpr char kSignature[8] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};

}  // namespace

// Offsets are those of the on-disk header, little-endian. The entry array's checksum at byte 88 is
// carried over from raw, which is right only as long as the entries themselves don't change.
std::array<std::uint8_t, kGptHeaderSize> GptHeader::bytes() const {
    auto out = raw;
    put_le32(out.data() + 12, header_size);
    put_le32(out.data() + 16, header_crc32);
    put_le64(out.data() + 24, my_lba);
    put_le64(out.data() + 32, alternate_lba);
    put_le64(out.data() + 48, last_usable_lba);
    put_le64(out.data() + 72, partition_entry_lba);
    put_le32(out.data() + 80, num_partition_entries);
    put_le32(out.data() + 84, partition_entry_size);
    return out;
}

tl::expected<GptHeader, std::string> read_gpt_header(std::span<const std::uint8_t> buffer) {
    if (buffer.size() < kGptMinimumBuffer) {
        return tl::unexpected(fmt::format("GPT data is too small: {} bytes", buffer.size()));
    }
    GptHeader h;
    std::copy_n(buffer.data() + kGptHeaderOffset, kGptHeaderSize, h.raw.begin());
    const std::uint8_t* p = h.raw.data();
    if (std::memcmp(p, kSignature, sizeof kSignature) != 0)
        return tl::unexpected(std::string("Invalid GPT signature"));
    h.header_size = le32(p + 12);
    // Only 92 is accepted, since raw holds that many bytes and the checksum is taken over just
    // those.
    if (h.header_size != kGptHeaderSize)
        return tl::unexpected(fmt::format("Invalid GPT header size: {}", h.header_size));
    h.header_crc32 = le32(p + 16);
    h.my_lba = le64(p + 24);
    h.alternate_lba = le64(p + 32);
    h.last_usable_lba = le64(p + 48);
    h.partition_entry_lba = le64(p + 72);
    h.num_partition_entries = le32(p + 80);
    h.partition_entry_size = le32(p + 84);
    return h;
}

GptChecksummedBytes gpt_checksummed_bytes(const GptHeader& header) {
    GptChecksummedBytes c;
    c.header_begin = kGptHeaderOffset;
    c.header_end = kGptHeaderOffset + header.header_size;
    // With entries at sector 2 and 128 entries of 128 bytes, the array covers bytes 1024 to 17408.
    // A sector number too large to multiply saturates, giving a range at the very top instead of a
    // wrapped one near 0.
    c.entries_begin = convert_detail::checked_mul(header.partition_entry_lba, 512)
                          .value_or(std::numeric_limits<std::uint64_t>::max());
    c.entries_end = convert_detail::saturating_add(
        c.entries_begin,
        static_cast<std::uint64_t>(header.num_partition_entries) * header.partition_entry_size);
    c.entry_size = header.partition_entry_size;
    return c;
}

tl::expected<GptLayout, std::string> gpt_layout(const GptHeader& header,
                                                std::uint64_t target_size) {
    if (target_size < 512) return tl::unexpected(std::string("GPT target size is too small"));
    GptLayout l;
    // A partial sector at the end of the target is ignored. The size check above keeps the
    // subtraction from wrapping.
    l.last_lba = target_size / 512 - 1;
    const std::uint64_t entry_bytes =
        static_cast<std::uint64_t>(header.num_partition_entries) * header.partition_entry_size;
    // Rounded up to whole sectors: 128 entries of 128 bytes make 16384 bytes, which is 32 sectors.
    l.entry_sectors = entry_bytes / 512 + (entry_bytes % 512 != 0 ? 1 : 0);
    if (l.entry_sectors >= l.last_lba) {
        return tl::unexpected(std::string("GPT target size is too small for partition entries"));
    }
    // Leaves room at the end for the backup entries and, in the last sector, the backup header.
    // For a 1 MiB target with 32 entry sectors, last_lba is 2047, the entries take 2015 to 2046
    // and the last usable sector is 2014. The check above keeps this from going below 0.
    l.new_last_usable = l.last_lba - l.entry_sectors - 1;
    return l;
}

void update_header_crc(GptHeader& header) {
    // bytes() includes this field, so it has to be zero before the header is serialized for the
    // sum.
    header.header_crc32 = 0;
    const auto b = header.bytes();
    header.header_crc32 =
        static_cast<std::uint32_t>(::crc32(0L, b.data(), static_cast<uInt>(b.size())));
}

void write_gpt_header(const GptHeader& header, std::span<std::uint8_t> buffer) {
    const auto b = header.bytes();
    std::copy(b.begin(), b.end(), buffer.begin() + kGptHeaderOffset);
}

tl::expected<std::uint64_t, std::string> adjust_primary_gpt(std::span<std::uint8_t> buffer,
                                                            std::uint64_t target_size) {
    auto header = read_gpt_header(buffer);
    if (!header) return tl::unexpected(header.error());
    auto layout = gpt_layout(*header, target_size);
    if (!layout) return tl::unexpected(layout.error());
    // Only ever lowers the limit. A table that already fits keeps every byte, including its
    // alternate_lba and checksum.
    if (layout->new_last_usable < header->last_usable_lba) {
        header->last_usable_lba = layout->new_last_usable;
        header->alternate_lba = layout->last_lba;
        update_header_crc(*header);
        write_gpt_header(*header, buffer);
    }
    return header->last_usable_lba;
}

tl::expected<void, std::string> make_backup_gpt(std::span<std::uint8_t> buffer,
                                                std::uint64_t target_size) {
    auto header = read_gpt_header(buffer);
    if (!header) return tl::unexpected(header.error());
    auto layout = gpt_layout(*header, target_size);
    if (!layout) return tl::unexpected(layout.error());
    // The two headers point at each other: this one sits in the last sector and names sector 1,
    // the primary, as its alternate. Its entries lie directly before it. In the buffer the header
    // stays at offset 512, and the entries aren't moved.
    header->my_lba = layout->last_lba;
    header->alternate_lba = 1;
    header->last_usable_lba = layout->new_last_usable;
    header->partition_entry_lba = layout->last_lba - layout->entry_sectors;
    update_header_crc(*header);
    write_gpt_header(*header, buffer);
    return {};
}

}  // namespace kaldur
