// SPI NOR images: 0xFF fill, component offsets, partitions copied as stored,
// the checks that come before anything is reserved, and no output on failure.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "convert/spinor.hpp"
#include "convert_fixture.hpp"

namespace kaldur::test {
namespace {

using Level = logging::Level;
namespace items = tsup::items;

// Builds small packages in memory, converts them to SPI NOR images and compares image bytes, log
// lines, warnings and leftover files with what the layout rules give. nor_package supplies the
// common package, item_bytes takes expected component bytes back out of it, and nor() supplies
// options that a test then changes. Log checks read one shared CapturedLog, so the loops over
// cases clear it before each conversion. Units differ: partition sizes and the offset options
// count 512-byte sectors, the chip size counts MiB, and logged offsets are bytes.
constexpr std::uint64_t kMiB = 1 << 20;

// Returns the first item whose two types match. An absent item gives empty bytes rather than a
// failure, so a wrong type pair shows up later as a mismatch in the image.
Bytes item_bytes(const tsup::TypicalPackage& pkg, std::string_view main, std::string_view sub) {
    for (const auto& i : pkg.spec.items) {
        if (i.main_type == main && i.sub_type == sub) return i.data;
    }
    return {};
}

// A NOR-sized package: small partitions, one of them sparse, and a GPT item.
tsup::TypicalPackage nor_package(std::optional<Bytes> dtb = std::nullopt) {
    tsup::TypicalPackageOptions po;
    po.dtb = std::move(dtb);
    po.partitions.clear();
    tsup::PartitionPlan boot;
    boot.name = "boot";
    boot.downloadfile = "boot.fex";
    boot.size_sectors = 4096;  // 2 MiB
    // 1536007 bytes: less than the 2 MiB partition and not a whole number of sectors, so the
    // logged length shows that the file's own size is used, without rounding.
    boot.raw = tsup::pattern_bytes(90, 1500 * 1024 + 7);
    tsup::PartitionPlan rootfs;
    rootfs.name = "rootfs";
    rootfs.downloadfile = "rootfs.fex";
    rootfs.size_sectors = 8192;  // 4 MiB
    tsup::SparseSpec s;
    s.block_size = 4096;
    // Two raw blocks and 2000 fill blocks of 4096 bytes expand to 8200192 bytes, twice what the 4
    // MiB partition holds. The conversion can succeed because the stored size, not the expanded
    // one, is held against the partition.
    s.chunks = {tsup::SparseChunk::raw_data(tsup::pattern_bytes(91, 8192)),
                tsup::SparseChunk::fill(0, 2000)};
    rootfs.sparse = s;  // expands to ~8 MiB, stored in ~8 KiB: copied as stored
    tsup::PartitionPlan env;
    env.name = "env";
    // 256 sectors are 128 KiB. The partition has nothing to copy but still takes its place in the
    // layout, which moves data 128 KiB beyond the end of rootfs.
    env.size_sectors = 256;  // no download file
    tsup::PartitionPlan data;
    data.name = "data";
    data.downloadfile = "data.fex";
    data.size_sectors = 128;
    // 64 KiB is exactly 128 sectors, so this file fills its partition to the last byte and must
    // still be accepted.
    data.raw = tsup::pattern_bytes(92, 64 * 1024);
    po.partitions = {boot, rootfs, env, data};
    tsup::TypicalPackage pkg = tsup::typical_package(po);
    // Set on the finished spec, after the builder has run. These 6000 bytes are a pattern and no
    // partition table, so this package gives no warnings about GPT entries.
    set_item(pkg.spec, items::kGpt[0], items::kGpt[1], "sunxi_gpt.fex",
             tsup::pattern_bytes(93, 6000));
    return pkg;
}

class SpinorConvert : public ConvertFixture {
  protected:
    // Sets nothing but the target, so chip size and offsets fall back to the defaults: 16 MiB,
    // logic offset 1024 sectors and U-Boot at sector 48.
    ConvertOptions nor() {
        ConvertOptions o;
        o.target = ConvertTarget::Spinor;
        return o;
    }
    // Leftovers of the temporary image beside the output.
    std::vector<std::string> stray_files() {
        // Lists the top level of the test directory without the input package. Subdirectories
        // appear by name and are not entered, and a finished out.bin counts too, so a successful
        // run leaves exactly that one name.
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
            const auto name = e.path().filename().string();
            if (name != "fw.img") out.push_back(name);
        }
        return out;
    }
};

// Rebuilds the whole 16 MiB image by hand and compares all of it, so a stray byte in a gap fails
// the test just as a misplaced component does.
TEST_F(SpinorConvert, DefaultLayout) {
    const tsup::TypicalPackage pkg = nor_package();
    const Bytes image = convert_ok(pkg.spec, nor());
    ASSERT_EQ(image.size(), 16 * kMiB);

    struct Placed {
        std::uint64_t at;
        Bytes bytes;
    };
    // The logic offset of 1024 sectors is 0x80000, where the GPT goes. Partitions begin 0x4000 (16
    // KiB) after that, at 0x84000 or 540672.
    const std::uint64_t p0 = 0x84000;
    // The order matters: the pieces are copied in this sequence, and U-Boot at 0x6000 has to
    // replace the last 8 KiB of the 32 KiB Boot0. With the two swapped, the expected image would
    // keep Boot0's tail.
    const std::vector<Placed> placed = {
        {0, item_bytes(pkg, items::kBoot0Nor[0], items::kBoot0Nor[1])},
        {0x6000, item_bytes(pkg, items::kBootPkgNor[0], items::kBootPkgNor[1])},
        {0x80000, tsup::pattern_bytes(93, 6000)},
        {p0, pkg.partition("boot")->image},
        {p0 + 2 * kMiB, pkg.partition("rootfs")->image},
        {p0 + 6 * kMiB + 128 * 1024, pkg.partition("data")->image},
    };
    // Erased flash reads as 0xFF, so gaps, the unused env partition and the rest of the chip are
    // expected to hold that value and not zero.
    Bytes expected(16 * kMiB, 0xFF);
    for (const Placed& p : placed)
        std::copy(p.bytes.begin(), p.bytes.end(),
                  expected.begin() + static_cast<std::ptrdiff_t>(p.at));
    EXPECT_TRUE(image == expected);

    EXPECT_TRUE(CapturedLog::instance().has_target(
        "kaldurcli::convert",
        "Converting SPI NOR image: logic_offset=1024 sectors, uboot_start=48 sectors"));
    EXPECT_TRUE(logged(Level::Info, "Boot0 loaded: 32768 bytes at offset 0"));
    EXPECT_TRUE(logged(Level::Info, "U-Boot loaded: 131072 bytes at offset 24576"));
    EXPECT_TRUE(logged(Level::Info, "GPT loaded: 6000 bytes at offset 524288"));
    EXPECT_TRUE(CapturedLog::instance().has_target(
        "kaldurcli::convert::spinor", "Partition boot loaded: 1536007 bytes at offset 540672"));
    EXPECT_TRUE(logged(Level::Debug, "Partition env has no download file"));
    // This Boot0 is 32 KiB: U-Boot's place cuts off its last 8 KiB.
    EXPECT_EQ(warnings(), std::vector<std::string>{"U-Boot at offset 24576 overwrites 8192 bytes "
                                                   "of Boot0 (offsets 24576 to 32767)"});
    // The finished image is the sole new file; a temporary left beside it would add a second name.
    EXPECT_EQ(stray_files(), std::vector<std::string>{"out.bin"});
}

// Later pieces still overwrite earlier ones, and pieces still land on the
// GPT's entries, but every such loss is named with its range.
TEST_F(SpinorConvert, OverlapsAndChecksummedGptBytesAreNamed) {
    // 24 KiB is 24576 bytes, exactly U-Boot's start, so this Boot0 touches U-Boot without
    // overlapping it and keeps the first warning out of the other cases.
    const Bytes boot0 = tsup::pattern_bytes(95, 24 * 1024);  // ends where U-Boot begins
    // 614400 bytes from offset 24576 end at 638976. That covers the GPT at 524288 and reaches
    // 98304 bytes into the first partition at 540672.
    const Bytes big_uboot = tsup::pattern_bytes(96, 600 * 1024);
    // 128 entries of 128 bytes from offset 1024: the declared array ends at 17408.
    const Bytes gpt = sgdisk_gpt(dir_.path(), 16 * kMiB, 128, {{"data", 2048, 1000}}, 17408);
    // Cuts the table to its first n bytes, while its header still declares all 128 entries.
    const auto head = [&](std::size_t n) { return Bytes(gpt.begin(), gpt.begin() + n); };

    struct Case {
        const char* name;
        std::optional<Bytes> boot0;
        std::optional<Bytes> uboot;
        std::optional<Bytes> gpt;
        std::vector<std::string> warnings;
    };
    // Entry n of the GPT starts at 524288 + 1024 + (n - 1) * 128. The first partition at 540672 is
    // 15360 bytes into the entry array, so it begins with entry 121. With 2688 bytes of GPT, (2688
    // - 1024) / 128 = 13 entries are present, and U-Boot's bytes lie where entries 14 and up
    // belong. An unset optional keeps the item that nor_package made.
    const std::vector<Case> cases = {
        {"32 KiB Boot0 under U-Boot",
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {"U-Boot at offset 24576 overwrites 8192 bytes of Boot0 (offsets 24576 to 32767)"}},
        {"nothing overlaps", boot0, std::nullopt, std::nullopt, {}},
        {"600 KiB boot package under a GPT that is no table and the first partition",
         boot0,
         big_uboot,
         std::nullopt,
         {"GPT at offset 524288 overwrites 6000 bytes of U-Boot (offsets 524288 to 530287)",
          "Partition boot at offset 540672 overwrites 98304 bytes of U-Boot (offsets 540672 to "
          "638975)"}},
        {"whole GPT, 17408 bytes, cut by the first partition",
         boot0,
         std::nullopt,
         gpt,
         {"Partition boot at offset 540672 overwrites 1024 bytes of GPT (offsets 540672 to "
          "541695)",
          "Partition boot at offset 540672 overwrites entries 121 to 128 of the GPT, which its "
          "entry array checksum covers"}},
        {"16 KiB of GPT: the first partition lands on its last, zero entries",
         boot0,
         std::nullopt,
         head(16384),
         {"Partition boot at offset 540672 overwrites entries 121 to 128 of the GPT, which its "
          "entry array checksum covers"}},
        {"600 KiB boot package around 2688 bytes of GPT",
         boot0,
         big_uboot,
         head(2688),
         {"GPT at offset 524288 overwrites 2688 bytes of U-Boot (offsets 524288 to 526975)",
          "U-Boot at offset 24576 overwrites entries 14 to 128 of the GPT, which its entry array "
          "checksum covers",
          "Partition boot at offset 540672 overwrites 98304 bytes of U-Boot (offsets 540672 to "
          "638975)",
          "Partition boot at offset 540672 overwrites entries 121 to 128 of the GPT, which its "
          "entry array checksum covers"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog::instance().clear();
        tsup::TypicalPackage pkg = nor_package();
        if (c.boot0)
            set_item(pkg.spec, items::kBoot0Nor[0], items::kBoot0Nor[1], "b0.fex", *c.boot0);
        if (c.uboot)
            set_item(pkg.spec, items::kBootPkgNor[0], items::kBootPkgNor[1], "u.fex", *c.uboot);
        if (c.gpt) set_item(pkg.spec, items::kGpt[0], items::kGpt[1], "sunxi_gpt.fex", *c.gpt);
        const Bytes image = convert_ok(pkg.spec, nor());
        ASSERT_EQ(image.size(), 16 * kMiB);
        // Compares the full list in order, so an extra, missing or reordered warning fails the
        // case.
        EXPECT_EQ(warnings(), c.warnings);
        // Placements stay: the first partition, written last, stands whole.
        EXPECT_TRUE(std::ranges::equal(slice(image, 0x84000, pkg.partition("boot")->image.size()),
                                       pkg.partition("boot")->image));
    }
}

// A secure mode and a storage size are set on top of the NOR options, and the image must stay
// identical to the one made without them.
TEST_F(SpinorConvert, SecureModeAndTargetOptionsLeaveNorAlone) {
    const tsup::TypicalPackage pkg = nor_package();
    const Bytes reference = convert_ok(pkg.spec, nor());
    ConvertOptions o = nor();
    o.secure = SecureMode::Enabled;
    o.storage_size = "8GB";
    EXPECT_TRUE(convert_ok(pkg.spec, o) == reference);
}

// The first conversion takes both offsets from the nor_map node of the package's device tree. The
// second uses the same package with options set, and the options win: U-Boot lands at 0x50 * 512 =
// 40960 instead of 0x40 * 512 = 32768.
TEST_F(SpinorConvert, OffsetsFromFlashMapAndOptions) {
    const tsup::TypicalPackage pkg =
        nor_package(flashmap_dtb({{"nor_map", {{"logic_offset", 0x800}, {"uboot_start", 0x40}}}}));
    Bytes image = convert_ok(pkg.spec, nor());
    EXPECT_TRUE(std::ranges::equal(
        slice(image, 0x40 * 512, 4),
        slice(item_bytes(pkg, items::kBootPkgNor[0], items::kBootPkgNor[1]), 0, 4)));
    EXPECT_TRUE(std::ranges::equal(slice(image, 0x800 * 512, 6000), tsup::pattern_bytes(93, 6000)));
    EXPECT_TRUE(
        logged(Level::Info,
               "Converting SPI NOR image: logic_offset=2048 sectors, uboot_start=64 sectors"));

    ConvertOptions o = nor();
    o.logic_offset = 0x600;
    o.uboot_start = 0x50;
    // Counted in MiB, so the image grows to 32 MiB.
    o.nor_size = 32;
    image = convert_ok(pkg.spec, o);
    ASSERT_EQ(image.size(), 32 * kMiB);
    // The partitions follow the logic offset: 0x600 sectors are 786432 bytes, and the first
    // partition comes 0x4000 after that.
    EXPECT_TRUE(std::ranges::equal(slice(image, 0x600 * 512 + 0x4000, 4096),
                                   slice(pkg.partition("boot")->image, 0, 4096)));
    EXPECT_TRUE(logged(Level::Info, "U-Boot loaded: 131072 bytes at offset 40960"));
}

TEST_F(SpinorConvert, RefusedBeforeAnythingIsReservedOrRead) {
    const tsup::TypicalPackage pkg = nor_package();
    struct Case {
        const char* name;
        std::function<void(ConvertOptions&)> set;
        std::string error;
        bool info_logged;
    };
    // 2^44 MiB and 2^55 sectors are both exactly 2^64 bytes, the smallest values that no longer
    // fit. (2^64 - 1) / 512 sectors still fit as a byte offset, 2^64 - 512, and it is adding
    // 0x4000 for the first partition that overflows. With a 6 MiB chip, boot fits but rootfs would
    // end 0x84000 bytes past 6 MiB.
    const std::vector<Case> cases = {
        {"zero size", [](ConvertOptions& o) { o.nor_size = 0; },
         "NOR size must be greater than zero", true},
        {"size overflow", [](ConvertOptions& o) { o.nor_size = 1ULL << 44; },
         "NOR size overflows u64", false},
        {"logic offset overflow", [](ConvertOptions& o) { o.logic_offset = 1ULL << 55; },
         "Logic offset overflows u64", false},
        {"uboot overflow", [](ConvertOptions& o) { o.uboot_start = 1ULL << 55; },
         "U-Boot offset overflows u64", false},
        {"layout past the chip", [](ConvertOptions& o) { o.nor_size = 6; },
         "Partition rootfs exceeds NOR size", true},
        {"partition start overflow", [](ConvertOptions& o) { o.logic_offset = (~0ULL) / 512; },
         "Partition start offset overflows u64", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog::instance().clear();
        ConvertOptions o = nor();
        c.set(o);
        auto r = convert(pkg.spec, o);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        // One Info line means the run stopped after announcing its offsets, before a component was
        // reported as loaded. Zero means that the sizes or offsets themselves did not fit, so
        // there was nothing to announce.
        EXPECT_EQ(CapturedLog::instance().messages(Level::Info).size(), c.info_logged ? 1u : 0u);
        EXPECT_TRUE(stray_files().empty());
    }
}

TEST_F(SpinorConvert, HugeChipSizeFailsWithoutExhaustingMemory) {
    // The image is built on disk: a chip no file system can hold is refused
    // up front, before any memory or disk is taken for it.
    const tsup::TypicalPackage pkg = nor_package();
    const auto firmware = write(pkg.spec);
    ConvertOptions o = nor();
    o.firmware = firmware;
    o.output = dir_ / "out.bin";
    // 2^40 MiB is 2^60 bytes, which still fits in 64 bits, so the overflow check lets it through
    // and the reservation has to fail.
    o.nor_size = 1ULL << 40;  // 1 EiB
    auto r = convert_firmware(o);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Failed to allocate NOR output buffer: ")) << r.error();
    EXPECT_TRUE(stray_files().empty());

    // This step depends on the machine: the file system under the test directory must have less
    // than 16 TiB to give. The reason after the colon is left open, so just the prefix is
    // compared.
    o.nor_size = 1ULL << 24;  // 16 TiB: more than this disk holds
    r = convert_firmware(o);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Failed to allocate NOR output buffer: ")) << r.error();
    EXPECT_TRUE(stray_files().empty());
}

TEST_F(SpinorConvert, ComponentAndPartitionBounds) {
    tsup::TypicalPackage pkg = nor_package();
    ConvertOptions o = nor();
    // 32768 sectors make 16 MiB, so U-Boot starts at sector 32760 with 4096 bytes left for its
    // 131072.
    o.uboot_start = 2 * 1024 * 16 - 8;  // 4 KiB before the end of 16 MiB: U-Boot is 128 KiB
    o.logic_offset = 8;
    auto r = convert(pkg.spec, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "U-Boot exceeds NOR size");
    EXPECT_TRUE(stray_files().empty());

    // A partition whose stored file is larger than the partition.
    tsup::PartitionPlan big;
    big.name = "big";
    big.downloadfile = "big.fex";
    big.size_sectors = 8;
    // Eight sectors hold 4096 bytes, and the file is one byte longer.
    big.raw = tsup::pattern_bytes(94, 4097);
    tsup::TypicalPackageOptions po;
    po.partitions = {big};
    pkg = tsup::typical_package(po);
    r = convert(pkg.spec, nor());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Partition big file size exceeds partition size");
}

// Removes Boot0, the GPT and one partition file. Each gap costs a warning instead of the
// conversion, and its place keeps the erased value.
TEST_F(SpinorConvert, MissingPiecesStayErased) {
    tsup::TypicalPackage pkg = nor_package();
    pkg.remove_item(items::kBoot0Nor[0], items::kBoot0Nor[1]);
    pkg.remove_item(items::kGpt[0], items::kGpt[1]);
    pkg.remove_item("RFSFAT16", pkg.partition("data")->sub_type);
    const Bytes image = convert_ok(pkg.spec, nor());
    EXPECT_TRUE(all_equal(slice(image, 0, 0x6000), 0xFF));
    EXPECT_TRUE(all_equal(slice(image, 0x80000, 0x4000), 0xFF));
    // The data partition starts after boot (2 MiB), rootfs (4 MiB) and env (128 KiB), counted from
    // 0x84000.
    EXPECT_TRUE(all_equal(slice(image, 0x84000 + 6 * kMiB + 128 * 1024, 64 * 1024), 0xFF));
    EXPECT_EQ(warnings(), (std::vector<std::string>{
                              "Boot0 not found in firmware (subtype: 1234567890BNOR_0)",
                              "GPT not found in firmware (subtype: 1234567890___GPT)",
                              "Partition file not found: data -> data.fex (DATA_FEX00000000)"}));
}

TEST_F(SpinorConvert, FailureKeepsAnExistingOutput) {
    const tsup::TypicalPackage pkg = nor_package();
    // Three known bytes stand in for an earlier image; they must survive the failed run unchanged.
    write_file(dir_ / "out.bin", Bytes{1, 2, 3});
    ConvertOptions o = nor();
    o.uboot_start = 32760;  // U-Boot runs past the chip's end, after the image was started
    o.logic_offset = 8;
    auto r = convert(pkg.spec, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "U-Boot exceeds NOR size");
    EXPECT_EQ(read_file(dir_ / "out.bin"), (Bytes{1, 2, 3}));
    EXPECT_EQ(stray_files(), std::vector<std::string>{"out.bin"});

    // Through a link the image replaces the file the link names, not the link.
    std::filesystem::create_directory(dir_ / "real");
    write_file(dir_ / "real" / "chip.bin", Bytes{9});
    std::filesystem::create_symlink(dir_ / "real" / "chip.bin", dir_ / "link.bin");
    o = nor();
    o.output = dir_ / "link.bin";
    ASSERT_TRUE(convert(pkg.spec, o));
    EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "link.bin"));
    // The size is read through the real path, which shows that the link's target received the
    // image.
    EXPECT_EQ(std::filesystem::file_size(dir_ / "real" / "chip.bin"), 16 * kMiB);
}

}  // namespace
}  // namespace kaldur::test
