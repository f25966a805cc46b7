// Rewriting of a prepared GUID partition table's header for a target storage
// size: the primary header's last usable sector, and a second copy of the
// header in backup form. Only header fields change; entries stay as they are.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include <tl/expected.hpp>

namespace kaldur {

inline constexpr std::size_t kGptHeaderOffset = 512;
inline constexpr std::size_t kGptHeaderSize = 92;
inline constexpr std::size_t kGptMinimumBuffer = kGptHeaderOffset + kGptHeaderSize;  // 604

// The 92 header bytes at buffer offset 512, with the fields this tool reads or sets.
struct GptHeader {
    std::array<std::uint8_t, kGptHeaderSize> raw{};  // fields not listed below stay as read
    std::uint32_t header_size = 0;
    std::uint32_t header_crc32 = 0;
    std::uint64_t my_lba = 0;
    std::uint64_t alternate_lba = 0;
    std::uint64_t last_usable_lba = 0;
    std::uint64_t partition_entry_lba = 0;
    std::uint32_t num_partition_entries = 0;
    std::uint32_t partition_entry_size = 0;

    // `raw` with the fields above written in.
    std::array<std::uint8_t, kGptHeaderSize> bytes() const;
};

struct GptLayout {
    std::uint64_t last_lba = 0;         // last sector of the target
    std::uint64_t entry_sectors = 0;    // E: sectors the partition entries occupy
    std::uint64_t new_last_usable = 0;  // last_lba - E - 1
};

// Where the header's two checksums reach, in bytes from the start of the
// table's buffer: the header itself, and the whole entry array as the header
// declares it (which may run past the bytes the buffer holds). Ends saturate.
struct GptChecksummedBytes {
    std::uint64_t header_begin = 0;
    std::uint64_t header_end = 0;
    std::uint64_t entries_begin = 0;
    std::uint64_t entries_end = 0;
    std::uint32_t entry_size = 0;
};

tl::expected<GptHeader, std::string> read_gpt_header(std::span<const std::uint8_t> buffer);
GptChecksummedBytes gpt_checksummed_bytes(const GptHeader& header);
tl::expected<GptLayout, std::string> gpt_layout(const GptHeader& header, std::uint64_t target_size);
// CRC-32 (IEEE) over the 92 header bytes with the CRC field zero.
void update_header_crc(GptHeader& header);
// Copies the header to buffer offset 512; the buffer holds at least 604 bytes.
void write_gpt_header(const GptHeader& header, std::span<std::uint8_t> buffer);

// Lowers last_usable_lba to fit the target when it reaches past it; returns the
// header's last_usable_lba as it then stands.
tl::expected<std::uint64_t, std::string> adjust_primary_gpt(std::span<std::uint8_t> buffer,
                                                            std::uint64_t target_size);
// Rewrites the header as the backup header of a target of that size.
tl::expected<void, std::string> make_backup_gpt(std::span<std::uint8_t> buffer,
                                                std::uint64_t target_size);

}  // namespace kaldur
