// The test package builder checked by the reader and by independent means (zlib,
// libfdt), so that every area can rely on its packages.
#include <fstream>

#include <gtest/gtest.h>

#include <libfdt.h>
#include <zlib.h>

#include "config/partition.hpp"
#include "firmware/image_reader.hpp"
#include "firmware/sparse_format.hpp"
#include "firmware/sunxi_mbr.hpp"
#include "package_builder.hpp"
#include "temp_dir.hpp"

namespace kaldur {
namespace {

namespace tb = q880::testsupport;

class TypicalPackages : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(TypicalPackages, OpenSummariseAndAgreeWithTheirOwnDescription) {
    tb::TempDir dir;
    tb::TypicalPackageOptions o;
    o.header_version = GetParam();
    o.include_board_config = true;
    const tb::TypicalPackage pkg = tb::typical_package(o);
    const auto built = pkg.write(dir / "fw.img");
    ImageReader reader;
    ASSERT_TRUE(open_image(reader, built.path.string()));
    const ImageHeader h = summarize_header(reader);
    EXPECT_EQ(h.header_version, GetParam());
    EXPECT_EQ(h.file_count, pkg.spec.items.size());
    EXPECT_EQ(h.image_size, built.size);

    // The sys_partition item and the MBR describe the same partitions.
    const auto config = parse_partition_config(*read_item(reader, "sys_partition"));
    auto mbr = parse_sunxi_mbr(*read_item(reader, "mbr"));
    ASSERT_TRUE(mbr) << mbr.error();
    ASSERT_EQ(config.size(), pkg.partitions.size());
    ASSERT_EQ(mbr->partitions.size(), pkg.partitions.size());
    for (std::size_t i = 0; i < pkg.partitions.size(); ++i) {
        const tb::TypicalPartition& p = pkg.partitions[i];
        EXPECT_EQ(config[i].name, p.name);
        EXPECT_EQ(config[i].downloadfile, p.downloadfile);
        EXPECT_EQ(config[i].size, p.size_sectors);
        EXPECT_EQ(mbr->partitions[i].name, p.name);
        EXPECT_EQ(mbr->partitions[i].address(), p.start_sector);
        EXPECT_EQ(mbr->partitions[i].sectors(), p.size_sectors);
        if (!p.has_image) continue;
        auto probe = read_entry_range(reader, "RFSFAT16", download_file_subtype(p.downloadfile), 0,
                                      std::min<std::uint64_t>(28, p.image_size));
        ASSERT_TRUE(probe) << p.name;
        EXPECT_EQ(is_sparse_image(*probe), p.sparse) << p.name;
        if (p.sparse) {
            EXPECT_EQ(tb::expand_sparse_bytes(p.image), p.expanded) << p.name;
        }
    }
    // Boot files and the FEL-stage fields the engine reads.
    auto fes = *read_item(reader, "fes");
    ASSERT_GE(fes.size(), 48u);
    EXPECT_EQ(std::string(fes.begin() + 4, fes.begin() + 12), "eGON.FES");
    auto uboot = *read_item(reader, "uboot");
    ASSERT_GE(uboot.size(), 1296u);
    EXPECT_EQ(uboot[44] | uboot[45] << 8 | uboot[46] << 16 | uboot[47] << 24, 0x4A000000);
    EXPECT_TRUE(read_item(reader, "board_config"));
    EXPECT_TRUE(read_item(reader, "boot0_nand"));
    EXPECT_TRUE(read_item(reader, "boot0_card"));
    EXPECT_TRUE(read_item(reader, "boot0_nor"));
    EXPECT_TRUE(read_item(reader, "bootpkg"));
    EXPECT_TRUE(read_item(reader, "bootpkg_nor"));
    EXPECT_FALSE(read_item(reader, "gpt"));
    auto dtb = *read_item(reader, "dtb");
    EXPECT_EQ(fdt_check_header(dtb.data()), 0);
}

INSTANTIATE_TEST_SUITE_P(HeaderVersions, TypicalPackages, ::testing::Values(0x100u, 0x200u, 0x300u),
                         [](const auto& p) { return fmt::format("v{:x}", p.param); });

TEST(PackageBuilder, MbrCopiesCarryTheirIndexAndAZlibCrc) {
    const tb::Bytes mbr =
        tb::build_sunxi_mbr({.entries = {{"boot", "DISK", 32768, 100, 0x8000, 0, 0}}});
    ASSERT_EQ(mbr.size(), 4u * 16384);
    for (std::uint32_t c = 0; c < 4; ++c) {
        const std::span<const std::uint8_t> block(mbr.data() + 16384 * c, 16384);
        auto parsed = parse_sunxi_mbr(block);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->index, c);
        EXPECT_EQ(parsed->crc32, ::crc32(0, block.data() + 4, 16384 - 4));
    }
    tb::MbrSpec bad{.entries = {}, .corrupt_crc = true};
    const tb::Bytes damaged = tb::build_sunxi_mbr(bad);
    EXPECT_NE(parse_sunxi_mbr(damaged)->crc32, tb::sunxi_mbr_crc(damaged));
}

TEST(PackageBuilder, KnobsPlantTheDamageAsked) {
    tb::TempDir dir;
    tb::TypicalPackage pkg = tb::typical_package();
    pkg.remove_item("12345678", "1234567890___MBR");
    pkg.item("COMMON", "SYS_CONFIG_BIN00")->length_override = 1u << 30;
    const auto built = pkg.write(dir / "fw.img");
    ImageReader reader;
    ASSERT_TRUE(open_image(reader, built.path.string()));
    EXPECT_EQ(read_item(reader, "mbr").error().message(),
              "File not found: 12345678/1234567890___MBR");
    EXPECT_TRUE(read_item(reader, "sys_config_bin").error().is<PackerError::InvalidRange>());

    tb::PackageSpec spec;
    spec.items.push_back(tb::PackageItem::bytes("A", "B", "c", {1, 2, 3}));
    spec.patch_file_header = [](std::size_t, std::span<std::uint8_t, 1024> r) { r[16] = 'Z'; };
    spec.patches.push_back({8, {0x00, 0x02}});  // header version 0x200 after the fact
    const tb::Bytes bytes = tb::build_package_bytes(spec);
    ImageReader r2;
    const auto path = dir / "patched.img";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(open_image(r2, path.string()));
    EXPECT_EQ(summarize_header(r2).header_version, 0x200u);
    EXPECT_NE(find_entry(r2, "A", "Z"), nullptr);
}

TEST(PackageBuilder, GeneratedPartitionStaysOutOfMemoryAndReadsBack) {
    tb::TempDir dir;
    tb::TypicalPackageOptions o;
    o.header_version = 0x300;
    tb::PartitionPlan big;
    big.name = "data";
    big.downloadfile = "data.fex";
    big.size_sectors = (64ull << 20) / 512;
    big.generated_length = 48ull << 20;
    big.generator = tb::pattern_generator(77);
    o.partitions.insert(o.partitions.end() - 1, big);
    const tb::TypicalPackage pkg = tb::typical_package(o);
    const tb::TypicalPartition* p = pkg.partition("data");
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->image.empty());
    EXPECT_EQ(p->image_size, 48ull << 20);
    const auto built = pkg.write(dir / "fw.img");
    ImageReader reader;
    ASSERT_TRUE(open_image(reader, built.path.string()));
    auto tail =
        read_entry_range(reader, "RFSFAT16", "DATA_FEX00000000", (48ull << 20) - 4096, 4096);
    ASSERT_TRUE(tail);
    tb::Bytes expect(4096);
    tb::fill_pattern(77, (48ull << 20) - 4096, expect);
    EXPECT_EQ(*tail, expect);
}

}  // namespace
}  // namespace kaldur
