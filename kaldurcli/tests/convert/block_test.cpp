// Block-target images byte by byte: boot components, partition tables (GPT in
// both forms, sunxi MBR fallback), partitions at logic offset + address, and
// what is logged for missing pieces.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "convert/block.hpp"
#include "convert/gpt.hpp"
#include "convert_fixture.hpp"

namespace kaldur::test {
namespace {

using Level = logging::Level;
namespace items = tsup::items;

// Byte offset of sector 40960, that is 20 MiB or 0x1400000: the logic offset these tests expect
// when neither a flash map nor an option gives another. The MBR or the backup GPT is expected
// here, and the first partition 0x10000 bytes later, at sector 41088.
constexpr std::uint64_t kL = 40960ULL * 512;

// One piece of an expected image: `bytes` placed at byte offset `at`, counted from the start of
// the image and not in sectors.
struct Region {
    std::uint64_t at;
    Bytes bytes;
};

// Zeros with the regions copied in, later ones over earlier ones.
Bytes compose(std::uint64_t size, const std::vector<Region>& regions) {
    Bytes out(size, 0);
    for (const Region& r : regions) {
        // A region that runs past the requested size makes the expected image longer instead of
        // being cut or writing out of bounds, so the comparison with the real image then fails on
        // the length.
        if (out.size() < r.at + r.bytes.size()) out.resize(r.at + r.bytes.size(), 0);
        std::copy(r.bytes.begin(), r.bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(r.at));
    }
    return out;
}

// Looks the item up by both type strings and returns a copy of its data. A missing item marks the
// test as failed but does not stop it; the caller goes on with an empty buffer, against which a
// comparison of `size()` bytes would pass on its own, so the recorded failure is what counts.
Bytes item_bytes(const tsup::TypicalPackage& pkg, std::string_view main, std::string_view sub) {
    for (const auto& i : pkg.spec.items) {
        if (i.main_type == main && i.sub_type == sub) return i.data;
    }
    ADD_FAILURE() << "no item " << sub;
    return {};
}

// The partitions of a typical package as the device must see them, from `start`;
// sparse images as simg2img expands them.
std::vector<Region> partition_regions(const tsup::TypicalPackage& pkg, std::uint64_t start,
                                      const std::filesystem::path& work) {
    std::vector<Region> out;
    std::uint64_t at = start;
    for (const tsup::TypicalPartition& p : pkg.partitions) {
        // A sparse image is expanded by the external tool, so the expected bytes do not come from
        // the converter under test.
        if (p.has_image) out.push_back({at, p.sparse ? simg2img(p.image, work) : p.image});
        // The offset moves on by the declared size, not by the image length, and does so for a
        // partition without an image too. The rootfs shows it: 41088 + 1024 + 256 + 512 = sector
        // 42880, although the boot-resource image fills just 128 of its 1024 sectors.
        at += p.size_sectors * 512;
    }
    return out;
}

// Sum of the declared sizes in bytes. Together with the logic offset and the 64 KiB behind it this
// gives the expected image size, so an image is as long as its partitions are declared, even where
// their data ends earlier.
std::uint64_t partitions_bytes(const tsup::TypicalPackage& pkg) {
    std::uint64_t n = 0;
    for (const auto& p : pkg.partitions) n += p.size_sectors * 512;
    return n;
}

// Adds nothing to the shared fixture; it gives the tests below their own suite name.
class BlockConvert : public ConvertFixture {};

// Checks the whole image against one composed independently, so a stray byte in a gap fails as
// well as a misplaced piece. The package has no GPT item: the MBR stands at the logic offset, and
// the first 0x2000 bytes have to stay zero.
TEST_F(BlockConvert, EmmcLayoutWithSunxiMbrFallback) {
    const tsup::TypicalPackage pkg = tsup::typical_package();
    const Bytes image = convert_ok(pkg.spec, {});
    const std::uint64_t size = kL + 0x10000 + partitions_bytes(pkg);
    ASSERT_EQ(image.size(), size);

    const Bytes boot0 = item_bytes(pkg, items::kBoot0Card[0], items::kBoot0Card[1]);
    const Bytes bootpkg = item_bytes(pkg, items::kBootPkg[0], items::kBootPkg[1]);
    // Byte offsets of the two copies of each boot component; divided by 512 they are the sectors
    // in the log lines below: 0x2000 is 16, 0x20000 is 256, 0xC00000 is 24576 and 0x1004000 is
    // 32800.
    std::vector<Region> regions = {{0x2000, boot0},
                                   {0x20000, boot0},
                                   {0xC00000, bootpkg},
                                   {0x1004000, bootpkg},
                                   {kL, pkg.mbr}};
    for (auto& r : partition_regions(pkg, kL + 0x10000, dir_.path()))
        regions.push_back(std::move(r));
    const Bytes expected = compose(size, regions);
    EXPECT_TRUE(image == expected) << "image differs from the expected layout";

    EXPECT_TRUE(
        logged(Level::Info, "Converting emmc image: logic_offset=40960 sectors, secure=false"));
    EXPECT_TRUE(logged(Level::Info, "Boot0 loaded: 32768 bytes at sectors 16 and 256"));
    EXPECT_TRUE(logged(Level::Info, "BOOTPKG loaded: 131072 bytes at sectors 24576 and 32800"));
    // This check also pins the log target that the message is sent under, which `logged` is not
    // given.
    EXPECT_TRUE(CapturedLog::instance().has_target(
        "kaldurcli::convert::block",
        "Partition boot-resource loaded: 65536 bytes at sector 41088"));
    EXPECT_TRUE(logged(Level::Info, "Partition rootfs loaded: 53248 bytes at sector 42880"));
    // A partition that names no download file is normal and is reported at debug level; a named
    // file that is absent from the package is a warning instead, see
    // MissingAndEmptyPartitionsKeepLaterOffsets.
    EXPECT_TRUE(logged(Level::Debug, "Partition UDISK has no download file"));
    EXPECT_TRUE(warnings().empty()) << fmt::format("{}", fmt::join(warnings(), "\n"));
}

TEST_F(BlockConvert, TargetsShareTheLayoutExceptUfsComponents) {
    tsup::TypicalPackage pkg = tsup::typical_package();
    const Bytes ufs_boot0 = tsup::pattern_bytes(40, 24 * 1024);
    // Added before the reference image is made, so all conversions start from the same package and
    // the card targets must ignore this item.
    set_item(pkg.spec, "12345678", "1234567890BUFS_0", "boot0_ufs.fex", ufs_boot0);

    ConvertOptions emmc;
    const Bytes reference = convert_ok(pkg.spec, emmc);
    struct Case {
        ConvertTarget target;
        const char* name;
    };
    // Sdnand is expected to call itself "emmc" in the log, so the name alone does not tell these
    // two targets apart.
    for (const Case& c : {Case{ConvertTarget::Sdcard, "sdcard"},
                          Case{ConvertTarget::Sdnand, "emmc"}, Case{ConvertTarget::Ufs, "ufs"}}) {
        SCOPED_TRACE(c.name);
        // Without this, messages of an earlier conversion could satisfy the checks of the current
        // case.
        CapturedLog::instance().clear();
        ConvertOptions o;
        o.target = c.target;
        const Bytes image = convert_ok(pkg.spec, o);
        EXPECT_TRUE(logged(
            Level::Info,
            fmt::format("Converting {} image: logic_offset=40960 sectors, secure=false", c.name)));
        if (c.target != ConvertTarget::Ufs) {
            EXPECT_TRUE(image == reference);
            continue;
        }
        Bytes expected = reference;
        // The card Boot0 (32 KiB) is replaced by the shorter UFS one; its tail stays zero.
        for (std::uint64_t at : {0x2000ULL, 0x20000ULL}) {
            // Both copies are cleared over the full 32 KiB first, because the UFS Boot0 has just
            // 24 KiB and would otherwise leave the last 8 KiB of the card Boot0 in the expected
            // image.
            std::fill_n(expected.begin() + static_cast<std::ptrdiff_t>(at), 32 * 1024, 0);
            std::copy(ufs_boot0.begin(), ufs_boot0.end(),
                      expected.begin() + static_cast<std::ptrdiff_t>(at));
        }
        EXPECT_TRUE(image == expected);
        EXPECT_TRUE(logged(Level::Info, "Boot0 loaded: 24576 bytes at sectors 16 and 256"));
    }
}

// Puts the plain and the secure variants of the boot components into one package, each with
// different content or length, and checks by content which one reached the image. The mode decides
// first; Auto follows the mark in U-Boot, and the target then picks the card or the UFS variant of
// Boot0.
TEST_F(BlockConvert, SecureModeChoosesTocComponents) {
    const Bytes toc0_card = tsup::pattern_bytes(50, 16 * 1024);
    const Bytes toc0_ufs = tsup::pattern_bytes(51, 16 * 1024);
    const Bytes toc1 = tsup::pattern_bytes(52, 64 * 1024);
    struct Case {
        const char* name;
        ConvertTarget target;
        SecureMode mode;
        bool uboot_secure;
        bool expect_secure;
    };
    // Enabled is paired with a plain U-Boot and Disabled with a secure one, so that both cases
    // fail if the mode does not override what U-Boot says.
    const std::vector<Case> cases = {
        {"auto, plain U-Boot", ConvertTarget::Emmc, SecureMode::Auto, false, false},
        {"auto, secure U-Boot", ConvertTarget::Emmc, SecureMode::Auto, true, true},
        {"enabled", ConvertTarget::Sdcard, SecureMode::Enabled, false, true},
        {"disabled over secure U-Boot", ConvertTarget::Emmc, SecureMode::Disabled, true, false},
        {"ufs auto secure", ConvertTarget::Ufs, SecureMode::Auto, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog::instance().clear();
        tsup::TypicalPackageOptions po;
        po.uboot_secure = c.uboot_secure;
        // With no partitions to place, the cases concern the boot components alone.
        po.partitions = {};
        tsup::TypicalPackage pkg = tsup::typical_package(po);
        set_item(pkg.spec, "12345678", "TOC0_SDCARD00000", "toc0.fex", toc0_card);
        set_item(pkg.spec, "12345678", "TOC0_UFS00000000", "toc0_ufs.fex", toc0_ufs);
        set_item(pkg.spec, "12345678", "TOC1_00000000000", "toc1.fex", toc1);
        set_item(pkg.spec, "12345678", "1234567890BUFS_0", "boot0_ufs.fex",
                 tsup::pattern_bytes(40, 8192));
        ConvertOptions o;
        o.target = c.target;
        o.secure = c.mode;
        const Bytes image = convert_ok(pkg.spec, o);
        ASSERT_FALSE(image.empty());
        // Four-way choice: secure or not, then UFS or card. The boot package below depends on the
        // secure flag alone and is the same for both kinds of target.
        const Bytes boot0 = c.expect_secure
                                ? (c.target == ConvertTarget::Ufs ? toc0_ufs : toc0_card)
                            : c.target == ConvertTarget::Ufs
                                ? tsup::pattern_bytes(40, 8192)
                                : item_bytes(pkg, items::kBoot0Card[0], items::kBoot0Card[1]);
        const Bytes bootpkg =
            c.expect_secure ? toc1 : item_bytes(pkg, items::kBootPkg[0], items::kBootPkg[1]);
        EXPECT_TRUE(std::ranges::equal(slice(image, 0x2000, boot0.size()), boot0));
        EXPECT_TRUE(std::ranges::equal(slice(image, 0x20000, boot0.size()), boot0));
        EXPECT_TRUE(std::ranges::equal(slice(image, 0xC00000, bootpkg.size()), bootpkg));
        EXPECT_TRUE(std::ranges::equal(slice(image, 0x1004000, bootpkg.size()), bootpkg));
        EXPECT_TRUE(
            logged(Level::Info,
                   fmt::format("Converting {} image: logic_offset=40960 sectors, secure={}",
                               block_target_name(c.target), c.expect_secure ? "true" : "false")));
        if (c.expect_secure) {
            EXPECT_TRUE(logged(Level::Info, "TOC1 loaded: 65536 bytes at sectors 24576 and 32800"));
        }
    }
}

// A U-Boot of 1295 bytes with a non-zero byte at offset 1286 must still count as not secure: an
// item that ends too early is no error, and the conversion goes on with the plain components.
TEST_F(BlockConvert, ShortUbootIsNotSecure) {
    tsup::TypicalPackageOptions po;
    po.partitions = {};
    tsup::TypicalPackage pkg = tsup::typical_package(po);
    Bytes uboot = tsup::pattern_bytes(2, 1295);
    uboot[1286] = 1;
    set_item(pkg.spec, items::kUboot[0], items::kUboot[1], "u-boot.fex", uboot);
    ASSERT_FALSE(convert_ok(pkg.spec, {}).empty());
    EXPECT_TRUE(
        logged(Level::Info, "Converting emmc image: logic_offset=40960 sectors, secure=false"));
}

// A package with a GPT item made by sgdisk for a 64 MiB disk, entries for the
// partitions where the converter puts them.
struct GptPackage {
    tsup::TypicalPackage pkg;
    Bytes gpt;
};

// Builds the table with an external tool. `entries` is the size of the entry array; with 56
// entries of 128 bytes the table is 1024 + 7168 = 8192 bytes and ends just where Boot0 begins,
// while more entries reach under Boot0. The package needs at least one partition with a size,
// since the last one is shortened below.
GptPackage gpt_package(const std::filesystem::path& work, std::uint32_t entries,
                       std::size_t table_bytes) {
    GptPackage g{tsup::typical_package(), {}};
    std::vector<GptPartitionSpec> parts;
    // First partition sector, 40960 + 128 = 41088. It has to agree with where the converter places
    // partitions, or the table would describe other sectors than the image uses.
    std::uint64_t at = kL / 512 + 128;
    for (const auto& p : g.pkg.partitions) {
        // A partition of size zero gets no entry, as a GPT entry cannot describe an empty range.
        if (p.size_sectors > 0) parts.push_back({p.name, at, p.size_sectors});
        at += p.size_sectors;
    }
    // As vendor tables do, the last partition leaves the backup table its room
    // at the end of a disk that is just as large as the firmware.
    parts.back().sectors -= 128;
    g.gpt = sgdisk_gpt(work, 64 << 20, entries, parts, table_bytes);
    set_item(g.pkg.spec, items::kGpt[0], items::kGpt[1], "sunxi_gpt.fex", g.gpt);
    return g;
}

// The image with the backup copy moved to where a disk of `target` bytes keeps
// its backup header and entries, so that sgdisk can judge both headers.
std::filesystem::path relocate_backup(const Bytes& image, std::uint64_t target,
                                      const std::filesystem::path& path) {
    Bytes disk(target, 0);
    std::copy(image.begin(), image.end(), disk.begin());
    const auto backup = slice(image, kL, 8192);
    const std::uint64_t last = target / 512 - 1;
    // The place for the entries is read from the backup header itself, at header offset 72, so a
    // wrong value there puts them where sgdisk will find fault. For a 48 MiB disk the last sector
    // is 98303 and the entries belong at 98289.
    const std::uint64_t entries = le64(backup, 512 + 72);
    std::copy(backup.begin() + 512, backup.begin() + 1024,
              disk.begin() + static_cast<std::ptrdiff_t>(last * 512));
    std::copy(backup.begin() + 1024, backup.end(),
              disk.begin() + static_cast<std::ptrdiff_t>(entries * 512));
    // Clears the copy at the logic offset, so the disk holds the backup table at its end alone.
    // The partitions begin 64 KiB further on and are not touched.
    std::fill_n(disk.begin() + static_cast<std::ptrdiff_t>(kL), 8192, 0);
    write_file(path, disk);
    return path;
}

// Checksum of the 92-byte header in sector 1, taken with its own checksum field (header offset 16,
// four bytes) set to zero, as GPT defines it. Bytes 512 to 603 must be present in `table`.
std::uint32_t header_crc(std::span<const std::uint8_t> table) {
    Bytes h(table.begin() + 512, table.begin() + 604);
    std::fill_n(h.begin() + 16, 4, 0);
    return reference_crc32(h);
}

TEST_F(BlockConvert, GptPrimaryAndBackupForFirmwareSize) {
    GptPackage g = gpt_package(dir_.path(), 56, 8192);
    const Bytes image = convert_ok(g.pkg.spec, {});
    const std::uint64_t size = kL + 0x10000 + partitions_bytes(g.pkg);
    ASSERT_EQ(image.size(), size);
    // Last sector of a disk exactly as large as the firmware. The backup header belongs here and
    // its 14 sectors of entries just before it, so the last usable sector is `last` - 15.
    const std::uint64_t last = size / 512 - 1;

    const auto primary = slice(image, 0, 8192);
    // Fields relative to the header at byte 512: 24 is the header's own sector, 32 that of the
    // other header, 48 the last usable sector and 72 the start of the entries. The backup repeats
    // these checks below with the first two exchanged.
    EXPECT_EQ(le64(primary, 512 + 24), 1u);
    EXPECT_EQ(le64(primary, 512 + 32), last);
    EXPECT_EQ(le64(primary, 512 + 48), last - 14 - 1);
    EXPECT_EQ(le64(primary, 512 + 72), 2u);
    EXPECT_EQ(le32(primary, 512 + 16), header_crc(primary));
    // The entry checksum is computed from the image as written, so it also proves that Boot0 at
    // byte 8192 did not reach into the 56 entries.
    EXPECT_EQ(le32(primary, 512 + 88), reference_crc32(slice(image, 1024, 56 * 128)));
    EXPECT_TRUE(logged(Level::Info, fmt::format("GPT last_usable_lba adjusted to {}", last - 15)));

    const auto backup = slice(image, kL, 8192);
    EXPECT_EQ(le64(backup, 512 + 24), last);
    EXPECT_EQ(le64(backup, 512 + 32), 1u);
    EXPECT_EQ(le64(backup, 512 + 48), last - 15);
    EXPECT_EQ(le64(backup, 512 + 72), last - 14);
    EXPECT_EQ(le32(backup, 512 + 16), header_crc(backup));
    // Sector 0 and the entries are copied from the item unchanged; of the backup copy, the header
    // alone is adjusted.
    EXPECT_TRUE(std::ranges::equal(backup.subspan(0, 512), slice(g.gpt, 0, 512)));
    EXPECT_TRUE(std::ranges::equal(backup.subspan(1024), slice(g.gpt, 1024, 7168)));

    // Boot0 right behind the table, partitions at logic offset + 64 KiB.
    const Bytes boot0 = item_bytes(g.pkg, items::kBoot0Card[0], items::kBoot0Card[1]);
    EXPECT_TRUE(std::ranges::equal(slice(image, 0x2000, boot0.size()), boot0));
    EXPECT_TRUE(std::ranges::equal(slice(image, kL + 0x10000, 65536),
                                   g.pkg.partition("boot-resource")->image));

    // sgdisk agrees with the primary table as written, and with the backup copy
    // once it stands where a disk keeps it.
    write_file(dir_ / "image.bin", image);
    // The image keeps its backup copy at the logic offset and not in the last sector, where sgdisk
    // looks for it. The exit code is therefore not judged here, just the two lines about the main
    // table.
    auto main_check = run_command(fmt::format("sgdisk -v '{}'", (dir_ / "image.bin").string()));
    EXPECT_NE(main_check.output.find("Main header: OK"), std::string::npos) << main_check.output;
    EXPECT_NE(main_check.output.find("Main partition table: OK"), std::string::npos)
        << main_check.output;
    // On this disk both tables stand in their proper places, so a clean exit and a report without
    // cautions can be demanded.
    const auto disk = relocate_backup(image, size, dir_ / "disk.bin");
    auto both = run_command(fmt::format("sgdisk -v '{}'", disk.string()));
    EXPECT_EQ(both.code, 0) << both.output;
    EXPECT_NE(both.output.find("No problems found"), std::string::npos) << both.output;
    EXPECT_EQ(both.output.find("Caution"), std::string::npos) << both.output;
}

// The storage size changes the numbers in the GPT headers and nothing else about the layout. The
// cases also pin how the text is read: blanks around it, a lower-case unit without B and
// upper-case AUTO are accepted.
TEST_F(BlockConvert, GptForGivenStorageSize) {
    GptPackage g = gpt_package(dir_.path(), 56, 8192);
    const std::uint64_t size = kL + 0x10000 + partitions_bytes(g.pkg);
    struct Case {
        std::string storage;
        std::uint64_t target;
        std::optional<std::string> warning;
    };
    const std::vector<Case> cases = {
        {"48MB", 48ULL << 20, std::nullopt},
        {" 1m ", size,
         fmt::format("Specified storage size 1048576 is smaller than the firmware; using {}",
                     size)},
        {"AUTO", size, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.storage);
        CapturedLog::instance().clear();
        ConvertOptions o;
        o.storage_size = c.storage;
        const Bytes image = convert_ok(g.pkg.spec, o);
        ASSERT_EQ(image.size(), size);  // the image never follows the storage size
        const std::uint64_t last = c.target / 512 - 1;
        EXPECT_EQ(le64(slice(image, 0, 8192), 512 + 48), last - 15);
        EXPECT_EQ(le64(slice(image, kL, 8192), 512 + 24), last);
        if (c.warning) {
            EXPECT_EQ(warnings(), std::vector<std::string>{*c.warning});
        } else {
            EXPECT_TRUE(warnings().empty());
        }
        // The firmware-sized disk has its sgdisk check in GptPrimaryAndBackupForFirmwareSize; here
        // it is made for a larger disk.
        if (c.target != size) {
            const auto disk = relocate_backup(image, c.target, dir_ / "disk.bin");
            auto r = run_command(fmt::format("sgdisk -v '{}'", disk.string()));
            EXPECT_NE(r.output.find("No problems found"), std::string::npos) << r.output;
        }
    }
}

TEST_F(BlockConvert, LongGptNoLongerCutsBoot0) {
    // 128 entries: the first 16384 bytes reach past Boot0's sector. Entry 100
    // carries a name, so the covered part holds non-zero bytes.
    GptPackage g = gpt_package(dir_.path(), 128, 17408);
    Bytes gpt = g.gpt;
    const std::size_t entry100 = 1024 + 100 * 128;
    // Offset 56 of an entry is where its name starts. The entry lies at byte 13824, between
    // Boot0's start at 8192 and the 16384-byte limit, and its ten bytes are the ten that the
    // warning has to count.
    std::fill_n(gpt.begin() + static_cast<std::ptrdiff_t>(entry100 + 56), 10, 0x41);
    set_item(g.pkg.spec, items::kGpt[0], items::kGpt[1], "sunxi_gpt.fex", gpt);

    const Bytes image = convert_ok(g.pkg.spec, {});
    const Bytes boot0 = item_bytes(g.pkg, items::kBoot0Card[0], items::kBoot0Card[1]);
    EXPECT_TRUE(std::ranges::equal(slice(image, 0x2000, boot0.size()), boot0));
    // Sector 1 is left out of the comparison because the converter rewrites the header; sector 0
    // and the first 56 entries must arrive unchanged.
    EXPECT_TRUE(std::ranges::equal(slice(image, 0, 512), slice(gpt, 0, 512)));
    EXPECT_TRUE(
        std::ranges::equal(slice(image, 1024, 0x2000 - 1024), slice(gpt, 1024, 0x2000 - 1024)));
    EXPECT_TRUE(
        logged(Level::Warn, "Boot0 at sector 16 overwrites 10 non-zero bytes of the primary GPT"));

    // Without Boot0 the whole 16 KiB of table stand.
    CapturedLog::instance().clear();
    g.pkg.remove_item(items::kBoot0Card[0], items::kBoot0Card[1]);
    set_item(g.pkg.spec, items::kGpt[0], items::kGpt[1], "sunxi_gpt.fex", gpt);
    const Bytes bare = convert_ok(g.pkg.spec, {});
    EXPECT_TRUE(
        std::ranges::equal(slice(bare, 1024, 16384 - 1024), slice(gpt, 1024, 16384 - 1024)));
    EXPECT_TRUE(logged(Level::Warn, "Boot0 not found in firmware (subtype: 1234567890BOOT_0)"));
}

// A piece on bytes that a table's checksums cover breaks the table even where
// those bytes were zero; such placements stay where they are, but are named.
TEST_F(BlockConvert, PiecesOnChecksummedTableBytesAreNamed) {
    // Builds a package around a given table and partition list. The table is taken as it is, so it
    // need not describe the partitions.
    const auto with_gpt = [](Bytes gpt, std::vector<tsup::PartitionPlan> parts) {
        tsup::TypicalPackageOptions po;
        po.partitions = std::move(parts);
        tsup::TypicalPackage pkg = tsup::typical_package(po);
        set_item(pkg.spec, items::kGpt[0], items::kGpt[1], "sunxi_gpt.fex", std::move(gpt));
        return pkg;
    };
    // A table whose 128 entries lie at sector 700, far behind the header.
    Bytes far_entries = hand_made_gpt(1 << 20);
    // The start sector of the entries is little-endian at header offset 72: 700 = 2 * 256 + 188,
    // so the low byte is 188 and the next one 2.
    far_entries[512 + 72] = 700 % 256;
    far_entries[512 + 73] = 700 / 256;
    // Entries declared at sector 2^60: past any image, not wrapped round to its start.
    Bytes beyond = hand_made_gpt(1 << 20);
    // Byte 79 is the highest byte of that 64-bit field, so 0x10 adds 2^60 sectors. Times 512 this
    // is 2^69, a multiple of 2^64: a product that wrapped would lose it and point back into the
    // start of the image.
    beyond[512 + 79] = 0x10;
    tsup::PartitionPlan data;
    data.name = "data";
    data.downloadfile = "data.fex";
    data.size_sectors = 64;
    data.raw = tsup::pattern_bytes(72, 32 * 1024);

    struct Case {
        const char* name;
        tsup::TypicalPackage pkg;
        std::optional<std::uint64_t> logic_offset;
        std::vector<std::string> checksummed;  // the warnings that name checksummed bytes
        std::size_t other_warnings;
        const char* sgdisk_main_table;  // what sgdisk -v says of the image's primary table
    };
    // Boot0 starts at byte 8192, and (8192 - 1024) / 128 = 56 entries fit before it, so entry 57
    // is the first one it covers. The tables of 56, 57, 60 and 128 entries stand on both sides of
    // that limit.
    const std::vector<Case> cases = {
        {"128 entries: Boot0 on the zero entries 57 to 128",
         gpt_package(dir_.path(), 128, 16384).pkg,
         std::nullopt,
         {"Boot0 at sector 16 overwrites entries 57 to 128 of the primary GPT, which its entry "
          "array checksum covers"},
         0,
         "ERROR"},
        {"60 entries: the last four under Boot0",
         gpt_package(dir_.path(), 60, 16384).pkg,
         std::nullopt,
         {"Boot0 at sector 16 overwrites entries 57 to 60 of the primary GPT, which its entry "
          "array checksum covers"},
         0,
         "ERROR"},
        {"57 entries: only the last one under Boot0",
         with_gpt(hand_made_gpt(1 << 20, 57), {data}),
         std::nullopt,
         {"Boot0 at sector 16 overwrites entry 57 of the primary GPT, which its entry array "
          "checksum covers"},
         0,
         nullptr},
        {"56 entries end where Boot0 begins",
         gpt_package(dir_.path(), 56, 16384).pkg,
         std::nullopt,
         {},
         0,
         "OK"},
        {"backup copy right below Boot0's second copy",
         gpt_package(dir_.path(), 128, 16384).pkg,
         255,
         {"Boot0 at sector 16 overwrites entries 57 to 128 of the primary GPT, which its entry "
          "array checksum covers",
          "Boot0 at sector 256 overwrites the header of the backup GPT, which its header checksum "
          "covers",
          "Boot0 at sector 256 overwrites entries 1 to 128 of the backup GPT, which its entry "
          "array checksum covers"},
         1,  // and the non-zero bytes of the backup copy it overwrites
         nullptr},
        {"entries declared past the logical offset",
         with_gpt(far_entries, {data}),
         512,
         {"Partition data at sector 640 overwrites entries 1 to 16 of the primary GPT, which its "
          "entry array checksum covers"},
         0,
         nullptr},
        {"entries declared past 2^64 bytes",
         with_gpt(beyond, {data}),
         std::nullopt,
         {},
         0,
         nullptr},
        {"sunxi MBR ending inside Boot0's second copy, on zeros",
         tsup::typical_package(),
         136,
         {"Boot0 at sector 256 overwrites bytes 61440 to 65535 of the MBR, which its checksum "
          "covers"},
         0,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog::instance().clear();
        ConvertOptions o;
        o.logic_offset = c.logic_offset;
        const Bytes image = convert_ok(c.pkg.spec, o);
        ASSERT_FALSE(image.empty());
        std::vector<std::string> checksummed;
        std::size_t others = 0;
        for (const std::string& w : warnings()) {
            // Sorts the warnings by wording: those about checksums are compared in full and in
            // order, the rest just counted. A new warning with that word in it would land in the
            // first group.
            if (w.find("checksum") != std::string::npos) {
                checksummed.push_back(w);
            } else {
                ++others;
            }
        }
        EXPECT_EQ(checksummed, c.checksummed);
        EXPECT_EQ(others, c.other_warnings) << fmt::format("{}", fmt::join(warnings(), "\n"));
        // Placements do not move: Boot0 stands whole over the table.
        const Bytes boot0 = item_bytes(c.pkg, items::kBoot0Card[0], items::kBoot0Card[1]);
        // The first copy alone is compared, since partitions are written later and may lie on the
        // second: with logic offset 136 they start at sector 264, inside sectors 256 to 319.
        EXPECT_TRUE(std::ranges::equal(slice(image, 0x2000, boot0.size()), boot0));
        if (c.sgdisk_main_table != nullptr) {
            write_file(dir_ / "image.bin", image);
            const auto r =
                run_command(fmt::format("sgdisk -v '{}'", (dir_ / "image.bin").string()));
            EXPECT_NE(r.output.find(fmt::format("Main partition table: {}", c.sgdisk_main_table)),
                      std::string::npos)
                << r.output;
        }
    }
}

// A table that cannot be adjusted does not stop the conversion: its bytes go unchanged to both
// places, with one warning for each. The package also holds an MBR in the first two blocks, yet a
// broken GPT is not replaced by it.
TEST_F(BlockConvert, TablesThatCannotBeAdjusted) {
    tsup::TypicalPackageOptions po;
    po.partitions = {};
    {
        SCOPED_TRACE("tiny GPT");
        tsup::TypicalPackage pkg = tsup::typical_package(po);
        const Bytes tiny = tsup::pattern_bytes(60, 100);
        set_item(pkg.spec, items::kGpt[0], items::kGpt[1], "sunxi_gpt.fex", tiny);
        const Bytes image = convert_ok(pkg.spec, {});
        EXPECT_TRUE(std::ranges::equal(slice(image, 0, 100), tiny));
        EXPECT_TRUE(std::ranges::equal(slice(image, kL, 100), tiny));
        EXPECT_EQ(warnings(),
                  (std::vector<std::string>{
                      "GPT data is too small: 100 bytes",
                      "Backup GPT modification failed: GPT data is too small: 100 bytes"}));
    }
    {
        SCOPED_TRACE("bad signature");
        CapturedLog::instance().clear();
        tsup::TypicalPackage pkg = tsup::typical_package(po);
        // 4096 bytes are long enough to pass the size check and end below Boot0 at 0x2000, so the
        // signature is what fails and the bytes can be compared whole.
        const Bytes junk = tsup::pattern_bytes(61, 4096);
        set_item(pkg.spec, items::kGpt[0], items::kGpt[1], "sunxi_gpt.fex", junk);
        const Bytes image = convert_ok(pkg.spec, {});
        EXPECT_TRUE(std::ranges::equal(slice(image, 0, 4096), junk));
        EXPECT_TRUE(std::ranges::equal(slice(image, kL, 4096), junk));
        EXPECT_EQ(warnings(), (std::vector<std::string>{
                                  "GPT modification failed: Invalid GPT signature",
                                  "Backup GPT modification failed: Invalid GPT signature"}));
    }
    {
        SCOPED_TRACE("no table");
        CapturedLog::instance().clear();
        // Changes the options shared by all blocks of this test, so this block has to stay last.
        po.include_mbr = false;
        tsup::TypicalPackage pkg = tsup::typical_package(po);
        const Bytes image = convert_ok(pkg.spec, {});
        EXPECT_TRUE(all_equal(slice(image, kL, 0x10000), 0));
        EXPECT_TRUE(all_equal(slice(image, 0, 0x2000), 0));
        EXPECT_EQ(warnings(), std::vector<std::string>{"GPT/MBR not found in firmware"});
    }
}

TEST_F(BlockConvert, BootComponentsOnlyWithoutSysPartition) {
    tsup::TypicalPackageOptions po;
    po.include_sys_partition = false;
    const tsup::TypicalPackage pkg = tsup::typical_package(po);
    const Bytes image = convert_ok(pkg.spec, {});
    // With no partition list the image ends right after the 64 KiB of the MBR.
    EXPECT_EQ(image.size(), 40960u * 512 + 65536);
    EXPECT_TRUE(std::ranges::equal(slice(image, kL, pkg.mbr.size()), pkg.mbr));
    EXPECT_TRUE(CapturedLog::instance().has_target(
        "kaldurcli::convert", "sys_partition was not found; converting boot components only"));
}

TEST_F(BlockConvert, LogicOffsetFromFlashMapOrOption) {
    tsup::TypicalPackageOptions po;
    // Sector 0x9000 is 36864, or 18 MiB. The second boot package copy ends at 0x1024000, below
    // that offset, so no overlap is reported.
    po.dtb = flashmap_dtb({{"sdmmc_map", {{"logic_offset", 0x9000}}}});
    const tsup::TypicalPackage pkg = tsup::typical_package(po);
    const std::uint64_t parts = partitions_bytes(pkg);

    Bytes image = convert_ok(pkg.spec, {});
    EXPECT_EQ(image.size(), 0x9000ULL * 512 + 0x10000 + parts);
    EXPECT_TRUE(std::ranges::equal(slice(image, 0x9000ULL * 512, pkg.mbr.size()), pkg.mbr));
    EXPECT_TRUE(
        logged(Level::Info, "Converting emmc image: logic_offset=36864 sectors, secure=false"));
    EXPECT_TRUE(warnings().empty());

    // 16 MiB: the boot package's second copy (sector 32800) lands inside the
    // MBR copies. The boot package wins, and the loss is reported.
    ConvertOptions o;
    // The option takes precedence over the flash map, which still says 0x9000.
    o.logic_offset = 0x8000;
    image = convert_ok(pkg.spec, o);
    EXPECT_EQ(image.size(), 0x8000ULL * 512 + 0x10000 + parts);
    EXPECT_TRUE(std::ranges::equal(slice(image, 0x8000ULL * 512 + 0x10000, 65536),
                                   pkg.partition("boot-resource")->image));
    // The boot package's tail lies under the first partition, which is written last.
    const Bytes bootpkg = item_bytes(pkg, items::kBootPkg[0], items::kBootPkg[1]);
    // The boot package starts at 0x1004000 and the first partition at 0x1010000, so its first
    // 0xC000 bytes remain visible.
    EXPECT_TRUE(std::ranges::equal(slice(image, 0x1004000, 0xC000), slice(bootpkg, 0, 0xC000)));
    EXPECT_TRUE(
        std::ranges::equal(slice(image, 0x8000ULL * 512, 0x4000), slice(pkg.mbr, 0, 0x4000)));
    std::uint64_t covered = 0;
    for (std::size_t i = 0x4000; i < pkg.mbr.size(); ++i) covered += pkg.mbr[i] != 0;
    // The log was not cleared since the first conversion; this holds because that one was checked
    // to give no warnings.
    EXPECT_EQ(
        warnings(),
        (std::vector<std::string>{
            fmt::format("BOOTPKG at sector 32800 overwrites {} non-zero bytes of the MBR", covered),
            "BOOTPKG at sector 32800 overwrites bytes 16384 to 65535 of the MBR, which its "
            "checksum covers"}));

    // 2^60 sectors are 2^69 bytes. The conversion must fail with an error, not go on with a
    // wrapped offset.
    o.logic_offset = 1ULL << 60;
    auto r = convert(pkg.spec, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Logic offset overflows u64");
}

TEST_F(BlockConvert, MissingAndEmptyPartitionsKeepLaterOffsets) {
    tsup::TypicalPackage pkg = tsup::typical_package();
    const auto* boot = pkg.partition("boot");
    pkg.remove_item("RFSFAT16", boot->sub_type);
    const Bytes image = convert_ok(pkg.spec, {});
    // The boot partition follows two others of 1024 and 256 sectors. Its own 512 sectors must stay
    // zero and still be counted, or the rootfs would move forward to a place the partition table
    // does not name.
    const std::uint64_t boot_at = kL + 0x10000 + (1024 + 256) * 512;
    EXPECT_TRUE(all_equal(slice(image, boot_at, 512 * 512), 0));
    const Bytes rootfs = simg2img(pkg.partition("rootfs")->image, dir_.path());
    EXPECT_TRUE(std::ranges::equal(slice(image, boot_at + 512 * 512, rootfs.size()), rootfs));
    EXPECT_EQ(warnings(), std::vector<std::string>{
                              "Partition file not found: boot -> boot.fex (BOOT_FEX00000000)"});
}

TEST_F(BlockConvert, PartitionDataMustFitItsSize) {
    // Makes a rootfs of the given size, with sparse or raw content, followed by a small second
    // partition that shows whether the rootfs ran over or shifted its neighbour.
    auto with_rootfs = [](std::uint64_t sectors, std::optional<tsup::SparseSpec> sparse,
                          std::optional<Bytes> raw) {
        tsup::TypicalPackageOptions po;
        tsup::PartitionPlan p;
        p.name = "rootfs";
        p.downloadfile = "rootfs.fex";
        p.size_sectors = sectors;
        p.sparse = std::move(sparse);
        p.raw = std::move(raw);
        tsup::PartitionPlan after;
        after.name = "after";
        after.downloadfile = "after.fex";
        after.size_sectors = 8;
        after.raw = tsup::pattern_bytes(71, 4096);
        po.partitions = {p, after};
        return tsup::typical_package(po);
    };
    tsup::SparseSpec small_file_big_expansion;
    small_file_big_expansion.block_size = 4096;
    small_file_big_expansion.chunks = {
        tsup::SparseChunk::fill(0x11223344, 100)};  // 400 KiB from 44 bytes

    // The limit applies to the expanded data: 100 blocks of 4096 bytes are 409600, more than the
    // 512 * 512 = 262144 of the partition, although the sparse file itself would fit easily.
    auto pkg = with_rootfs(512, small_file_big_expansion, std::nullopt);
    auto r = convert(pkg.spec, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Partition rootfs data size 409600 exceeds partition size 262144");

    // Data that fills the partition to the last byte is accepted, and the next partition begins
    // directly behind it.
    pkg = with_rootfs(8, std::nullopt, tsup::pattern_bytes(70, 4096));  // exactly 4096 bytes
    const Bytes image = convert_ok(pkg.spec, {});
    EXPECT_TRUE(
        std::ranges::equal(slice(image, kL + 0x10000, 4096), tsup::pattern_bytes(70, 4096)));
    EXPECT_TRUE(
        std::ranges::equal(slice(image, kL + 0x10000 + 4096, 4096), tsup::pattern_bytes(71, 4096)));
}

TEST_F(BlockConvert, SparseChunksPastTheHeaderTotalAreRefusedBeforeWriting) {
    // The header promises 2 blocks; the chunks hold 2 + 64. Before the fix the
    // extra chunk ran over the next partition and the result was checked only afterwards.
    tsup::SparseSpec lying;
    lying.block_size = 4096;
    lying.chunks = {tsup::SparseChunk::raw_data(tsup::pattern_bytes(80, 8192)),
                    tsup::SparseChunk::fill(0xA5A5A5A5, 64)};
    lying.total_blks = 2;
    tsup::TypicalPackageOptions po;
    tsup::PartitionPlan p;
    p.name = "rootfs";
    p.downloadfile = "rootfs.fex";
    // 16 sectors are 8192 bytes, just what the header promises. The size check against the
    // partition thus passes, and the error has to come from the chunks: (2 + 64) * 4096 = 270336.
    p.size_sectors = 16;
    p.sparse = lying;
    po.partitions = {p};
    const auto pkg = tsup::typical_package(po);

    auto r = convert(pkg.spec, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Sparse output size mismatch: expected 8192, wrote 270336");
    // A failed conversion leaves no image, whole or partial, and no temporary file.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out.bin"));
    // A name that starts with a dot marks a leftover temporary file.
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
}

}  // namespace
}  // namespace kaldur::test

namespace kaldur::test {
namespace {

// Sizes and offsets that do not fit into 64 bits must end in an error that names the partition.
// The packages hold a partition list alone, as the layout fails on its numbers and needs no data
// for that.
TEST_F(BlockConvert, LayoutArithmeticOverflows) {
    const auto package_with = [](std::vector<tsup::SysPartitionEntry> parts) {
        tsup::PackageSpec spec;
        set_item(spec, items::kSysPartition[0], items::kSysPartition[1], "sys_partition.fex",
                 tsup::to_bytes(tsup::sys_partition_text(parts)));
        return spec;
    };
    // 2^55 sectors are exactly 2^64 bytes, the smallest size that no longer fits, so the
    // multiplication itself is refused.
    auto r = convert(package_with({{"big", 1ULL << 55}}), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Partition big size overflows u64");

    const std::uint64_t huge = 1ULL << 53;  // 2^62 bytes each
    // Each size fits on its own. The start of p3, at three times 2^62 plus the logic offset and 64
    // KiB, fits too, but its end passes 2^64, so it is the first to be refused.
    const auto spec = package_with({{"p0", huge}, {"p1", huge}, {"p2", huge}, {"p3", huge}});
    r = convert(spec, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Partition p3 range overflows u64");

    // With the same list the NOR target stops at p0, because its size limit is reached long before
    // the sum can overflow at p3.
    ConvertOptions nor;
    nor.target = ConvertTarget::Spinor;
    r = convert(spec, nor);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Partition p0 exceeds NOR size");
}

}  // namespace
}  // namespace kaldur::test
