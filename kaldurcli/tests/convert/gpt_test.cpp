// GPT header adjustment: fields, checksums (against an independent CRC-32),
// refusals that leave the buffer alone.
#include <gtest/gtest.h>

#include <functional>

#include "convert/gpt.hpp"
#include "convert_support.hpp"

namespace kaldur::test {
namespace {

// Stores v little-endian, lowest byte first, whatever the byte order of the host.
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Recomputes the header CRC over a copy of the 92 bytes at 512 to 603. The CRC field at offset 16
// is zeroed first because the stored value is computed that way; working on a copy keeps the
// caller's buffer intact.
std::uint32_t header_crc(std::span<const std::uint8_t> buffer) {
    Bytes h(buffer.begin() + 512, buffer.begin() + 604);
    put32(h, 16, 0);
    return reference_crc32(h);
}

// 8 GiB is 16777216 sectors, so the last LBA is 16777215 and holds the backup header. The entries
// take the 32 sectors before it, which leaves 16777215 - 32 - 1 = 16777182 as the last usable LBA.
TEST(Gpt, AdjustsEightGibTargetInBothForms) {
    constexpr std::uint64_t kTarget = 8ULL << 30;
    Bytes primary = hand_made_gpt(64ULL << 21);  // made for 64 GiB
    const Bytes original = primary;

    auto last = adjust_primary_gpt(primary, kTarget);
    ASSERT_TRUE(last) << last.error();
    EXPECT_EQ(*last, 16777182u);
    EXPECT_EQ(le64(primary, 512 + 48), 16777182u);
    EXPECT_EQ(le64(primary, 512 + 32), 16777215u);  // alternate_lba
    EXPECT_EQ(le64(primary, 512 + 24), 1u);         // my_lba untouched
    EXPECT_EQ(le64(primary, 512 + 72), 2u);
    EXPECT_EQ(le32(primary, 512 + 16), header_crc(primary));

    // The backup is derived from the adjusted primary: my_lba and alternate_lba trade values, and
    // the entries pointer moves from LBA 2 to the start of the 32 sectors in front of the backup
    // header.
    Bytes backup = primary;
    ASSERT_TRUE(make_backup_gpt(backup, kTarget));
    EXPECT_EQ(le64(backup, 512 + 24), 16777215u);  // my_lba
    EXPECT_EQ(le64(backup, 512 + 32), 1u);         // alternate_lba
    EXPECT_EQ(le64(backup, 512 + 48), 16777182u);
    EXPECT_EQ(le64(backup, 512 + 72), 16777183u);  // partition_entry_lba
    EXPECT_EQ(le32(backup, 512 + 16), header_crc(backup));

    // Only the header's own fields move: protective MBR, GUID, first usable,
    // entry count and size, entry CRC and the entries stay.
    for (const Bytes* b : {&primary, &backup}) {
        EXPECT_TRUE(std::equal(original.begin(), original.begin() + 512, b->begin()));
        EXPECT_TRUE(std::equal(original.begin() + 512 + 40, original.begin() + 512 + 48,
                               b->begin() + 512 + 40));
        EXPECT_TRUE(std::equal(original.begin() + 512 + 56, original.begin() + 512 + 72,
                               b->begin() + 512 + 56));
        EXPECT_TRUE(std::equal(original.begin() + 512 + 80, original.end(), b->begin() + 512 + 80));
    }
}

// The result is the table's own 966, not the 16777182 the target would allow. The backup form has
// no such shortcut: its last usable LBA and CRC are set for the target even when the primary was
// left alone.
TEST(Gpt, PrimaryThatAlreadyFitsStaysByteForByteButBackupIsStillSet) {
    Bytes primary = hand_made_gpt(1000);  // last usable 966, far below an 8 GiB target
    const Bytes original = primary;
    auto last = adjust_primary_gpt(primary, 8ULL << 30);
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, 966u);
    EXPECT_EQ(primary, original);

    ASSERT_TRUE(make_backup_gpt(primary, 8ULL << 30));
    EXPECT_EQ(le64(primary, 512 + 48), 16777182u);
    EXPECT_EQ(le32(primary, 512 + 16), header_crc(primary));
}

// Both functions run on the same buffer, so one comparison at the end catches a partial write by
// either, and both must refuse with the same text.
TEST(Gpt, RefusalsLeaveTheBufferUnchanged) {
    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;
        std::uint64_t target;
        std::string error;
    };
    // 603 bytes is one short of sector 0 plus the 92-byte header. 511 is less than a sector, and
    // 512 gives last LBA 0. With 33 sectors the last LBA is 32, and 32 entry sectors plus the
    // backup header leave nothing usable.
    const std::vector<Case> cases = {
        {"short", [](Bytes& b) { b.resize(603); }, 8ULL << 30, "GPT data is too small: 603 bytes"},
        {"signature", [](Bytes& b) { b[512] = 'X'; }, 8ULL << 30, "Invalid GPT signature"},
        {"header size", [](Bytes& b) { put32(b, 512 + 12, 93); }, 8ULL << 30,
         "Invalid GPT header size: 93"},
        {"tiny target", [](Bytes&) {}, 511, "GPT target size is too small"},
        {"one sector", [](Bytes&) {}, 512, "GPT target size is too small for partition entries"},
        {"entries fill target", [](Bytes&) {}, 33 * 512,
         "GPT target size is too small for partition entries"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = hand_made_gpt(1 << 20);
        c.damage(b);
        const Bytes before = b;
        auto primary = adjust_primary_gpt(b, c.target);
        ASSERT_FALSE(primary);
        EXPECT_EQ(primary.error(), c.error);
        auto backup = make_backup_gpt(b, c.target);
        ASSERT_FALSE(backup);
        EXPECT_EQ(backup.error(), c.error);
        EXPECT_EQ(b, before);
    }
}

// 1 MiB is 2048 sectors, so 2047 - 2 - 1 = 2044. Rounding 600 / 512 down to 1 would give 2045,
// which is already the first sector of the backup entries.
TEST(Gpt, EntrySectorsRoundUp) {
    Bytes b = hand_made_gpt(1 << 20, 3, 200);  // 600 bytes of entries: 2 sectors
    auto header = read_gpt_header(b);
    ASSERT_TRUE(header);
    auto layout = gpt_layout(*header, 1 << 20);
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->last_lba, 2047u);
    EXPECT_EQ(layout->entry_sectors, 2u);
    EXPECT_EQ(layout->new_last_usable, 2044u);
}

TEST(Gpt, HeaderMadeBySgdiskReadsAndRewritesConsistently) {
    TempDir dir;
    // 17408 bytes are 34 sectors: protective MBR, header and 32 sectors of entries. The 64 MiB
    // disk has 131072 sectors, hence the last usable LBA 131071 - 32 - 1 = 131038 below.
    const Bytes table = sgdisk_gpt(dir.path(), 64 << 20, 128, {{"boot", 40960, 4096}}, 17408);
    auto header = read_gpt_header(table);
    ASSERT_TRUE(header) << header.error();
    EXPECT_EQ(header->header_crc32,
              header_crc(table));  // our reading of the CRC field agrees with sgdisk's
    EXPECT_EQ(header->num_partition_entries, 128u);
    EXPECT_EQ(header->last_usable_lba, 131038u);
    Bytes copy = table;
    auto last = adjust_primary_gpt(copy, 32 << 20);
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, 65536u - 1 - 32 - 1);
    EXPECT_EQ(le32(copy, 512 + 16), header_crc(copy));
}

}  // namespace
}  // namespace kaldur::test
