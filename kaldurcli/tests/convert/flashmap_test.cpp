// Flash map lookup: the node's children and properties, blobs that libfdt
// refuses, and the search for a device tree appended to U-Boot.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "convert/flashmap.hpp"
#include "convert_support.hpp"

namespace kaldur::test {
namespace {

using Map = FlashMap;
// Stands for an absent value. The expected maps list the sdmmc offset, the nor offset and the nor
// uboot_start, in that order.
constexpr auto none = std::nullopt;

TEST(FlashMapRead, ChildrenAndProperties) {
    struct Case {
        const char* name;
        std::vector<DtChild> children;
        Map expected;
    };
    // The repeated nor_map child shows that a later child replaces the whole pair: the result is 9
    // with no uboot_start, not 9 with the 8 left from the first. In the wide case the second cell,
    // 0xDEADBEEF, must not show up. Names must match in full, so sdmmc_map@0 is not sdmmc_map.
    const std::vector<Case> cases = {
        {"all three",
         {{"sdmmc_map", {{"logic_offset", 0x8000}}},
          {"nor_map", {{"logic_offset", 0x400}, {"uboot_start", 0x30}}}},
         {0x8000, 0x400, 0x30}},
        {"nor without uboot_start", {{"nor_map", {{"logic_offset", 0x500}}}}, {none, 0x500, none}},
        {"8-byte property reads its first cell",
         {{"sdmmc_map", {{"logic_offset", 0xA000}}, true}},
         {0xA000, none, none}},
        {"unit address does not count",
         {{"sdmmc_map@0", {{"logic_offset", 1}}}, {"nor_map@1", {{"logic_offset", 2}}}},
         {none, none, none}},
        {"later child replaces, absent values included",
         {{"nor_map", {{"logic_offset", 7}, {"uboot_start", 8}}},
          {"nor_map", {{"logic_offset", 9}}}},
         {none, 9, none}},
        {"other children ignored",
         {{"nand_map", {{"logic_offset", 3}}}, {"sdmmc_map", {{"other", 4}}}},
         {}},
        {"no children", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto map = read_flashmap(flashmap_dtb(c.children));
        // A flash map node without usable children is a success with an empty map; a missing node
        // is an error, as a later test shows.
        ASSERT_TRUE(map) << map.error();
        EXPECT_EQ(*map, c.expected);
    }
}

TEST(FlashMapRead, ShortPropertyIsAbsent) {
    TempDir dir;
    // Compiled with dtc because flashmap_dtb writes properties of 4 or 8 bytes and cannot make the
    // 2-byte one needed here.
    const std::string dts = R"(/dts-v1/;
/ {
    soc {
        sunxi_flashmap {
            sdmmc_map { logic_offset = [00 01]; };
            nor_map { logic_offset = <0x00000400 0x11111111>; uboot_start = <0x30>; };
        };
    };
};
)";
    write_file(dir / "map.dts",
               std::span(reinterpret_cast<const std::uint8_t*>(dts.data()), dts.size()));
    // Needs dtc on the path; without it the shell's exit code fails the assertion below.
    const auto r = run_command(fmt::format("dtc -q -I dts -O dtb -o '{}' '{}'",
                                           (dir / "map.dtb").string(), (dir / "map.dts").string()));
    ASSERT_EQ(r.code, 0) << r.output;
    auto map = read_flashmap(read_file(dir / "map.dtb"));
    ASSERT_TRUE(map) << map.error();
    // Two bytes cannot fill a u32, so the sdmmc offset is absent rather than read as 1. That one
    // bad property does not spoil the map: nor_map is still read, and its longer value yields the
    // first cell, 0x400.
    EXPECT_EQ(*map, (Map{none, 0x400, 0x30}));
}

TEST(FlashMapRead, RefusedBlobsAndMissingNode) {
    const Bytes good = flashmap_dtb({{"sdmmc_map", {{"logic_offset", 1}}}});
    auto missing = read_flashmap(flashmap_dtb({}, false));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "sunxi_flashmap node not found");

    struct Case {
        const char* name;
        // A function rather than ready bytes, so each damage is done to a fresh copy and good
        // stays intact for the next case.
        std::function<Bytes()> blob;
        std::string error;
    };
    // The truncated case cuts four bytes but leaves the size in the header, which then claims more
    // than there is. An empty error string means that just the common prefix is checked.
    const std::vector<Case> cases = {
        {"magic",
         [&] {
             Bytes b = good;
             b[0] = 0;
             return b;
         },
         "Failed to parse DTB: FDT_ERR_BADMAGIC"},
        {"total size beyond the bytes", [&] { return Bytes(good.begin(), good.end() - 4); },
         "Failed to parse DTB: FDT_ERR_TRUNCATED"},
        {"empty", [] { return Bytes{}; }, "Failed to parse DTB: FDT_ERR_TRUNCATED"},
        {"broken structure block",
         [&] {
             Bytes b = good;
             // Bytes 8 to 11 of the header hold the big-endian offset of the structure block.
             const std::uint32_t off_struct =
                 static_cast<std::uint32_t>(b[8]) << 24 | b[9] << 16 | b[10] << 8 | b[11];
             // The block opens with the begin-node tag 00 00 00 01; changing its last byte gives
             // 0x77, which is no tag of the format.
             b[off_struct + 3] = 0x77;  // first tag becomes an unknown token
             return b;
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto map = read_flashmap(c.blob());
        ASSERT_FALSE(map);
        if (c.error.empty()) {
            // Which libfdt code a bad tag produces is left open, so the test does not depend on
            // that detail.
            EXPECT_TRUE(map.error().starts_with("Failed to parse DTB: FDT_ERR_")) << map.error();
        } else {
            EXPECT_EQ(map.error(), c.error);
        }
    }
}

// The installed libfdt trusts parts of old or odd headers (a version 2 header
// crashed fdt_check_full); such blobs are refused before libfdt sees them.
TEST(FlashMapRead, HeadersLibfdtCannotHandleSafelyAreRefused) {
    const Bytes good = flashmap_dtb({{"sdmmc_map", {{"logic_offset", 1}}}});
    const auto word = [&](std::size_t at) {
        return static_cast<std::uint32_t>(good[at]) << 24 | good[at + 1] << 16 | good[at + 2] << 8 |
               good[at + 3];
    };
    // The word at offset 4 is the total size, used below to push blocks past the end.
    const std::uint32_t total = word(4);
    struct Case {
        const char* name;
        Bytes blob;
        std::string error;
    };
    // Each row changes header words and leaves the rest of the blob valid, so the refusal must
    // come from the header. A strings or structure size equal to the total overshoots because the
    // block does not start at 0. In the last row the map starts 8 to 11 bytes before the end,
    // while one reservation entry, the terminator included, takes 16.
    const std::vector<Case> cases = {
        {"version 2", with_header_word(with_header_word(good, 20, 2), 24, 2), "FDT_ERR_BADVERSION"},
        {"version 15", with_header_word(with_header_word(good, 20, 15), 24, 2),
         "FDT_ERR_BADVERSION"},
        {"newer than libfdt reads", with_header_word(with_header_word(good, 20, 18), 24, 18),
         "FDT_ERR_BADVERSION"},
        {"structure block not on a word", with_header_word(good, 8, word(8) + 2),
         "FDT_ERR_BADSTRUCTURE"},
        {"strings block past the total size", with_header_word(good, 32, total),
         "FDT_ERR_TRUNCATED"},
        {"structure block past the total size", with_header_word(good, 36, total),
         "FDT_ERR_TRUNCATED"},
        {"strings inside the structure block", with_header_word(good, 12, word(8) + 4),
         "FDT_ERR_BADLAYOUT"},
        {"reservation map without its end", with_header_word(good, 16, total / 4 * 4 - 8),
         "FDT_ERR_TRUNCATED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto map = read_flashmap(c.blob);
        ASSERT_FALSE(map);
        EXPECT_EQ(map.error(), "Failed to parse DTB: " + c.error);
    }
    // Version 16 (no structure size in the header) is still read.
    auto v16 = read_flashmap(with_header_word(good, 20, 16));
    // Guards the other side of the limit: the version check must not turn away blobs that can be
    // read.
    ASSERT_TRUE(v16) << v16.error();
    EXPECT_EQ(v16->sdmmc_logic_offset, 1u);
}

// A package holding only a U-Boot item and, optionally, a dtb item.
class FlashMapPackage : public ::testing::Test {
  protected:
    // Writes a package, opens it and runs the search, so a test covers the path from file to map.
    // A nullopt dtb leaves the item out entirely, which differs from an item with bad content. The
    // same file is rewritten on each call, so a test may call this repeatedly.
    std::optional<Map> find(const Bytes& uboot, std::optional<Bytes> dtb) {
        tsup::PackageSpec spec;
        set_item(spec, tsup::items::kUboot[0], tsup::items::kUboot[1], "u-boot.fex", uboot);
        if (dtb) set_item(spec, tsup::items::kDtb[0], tsup::items::kDtb[1], "sunxi.fex", *dtb);
        const auto path = dir_ / "fw.img";
        tsup::write_package(spec, path);
        ImageReader reader;
        // The failure is recorded but does not stop the function, so the search still runs
        // afterwards.
        if (auto r = open_image(reader, path.string()); !r) ADD_FAILURE() << r.error().message();
        return find_flashmap(reader);
    }

    // Builds pattern bytes, then the trees in the given order, then zero padding. The last tree in
    // the list therefore sits highest, which the tests on search order rely on.
    static Bytes uboot_with(std::size_t code_size, const std::vector<Bytes>& trees,
                            std::size_t tail = 0) {
        Bytes b = tsup::pattern_bytes(2, code_size);
        for (const Bytes& t : trees) {
            // Rounds the size up to a multiple of four: 4097 becomes 4100, 4096 stays.
            b.resize((b.size() + 3) / 4 * 4, 0);  // appended trees start on a word
            b.insert(b.end(), t.begin(), t.end());
        }
        b.insert(b.end(), tail, 0);
        return b;
    }

    TempDir dir_;
};

// The values differ between the trees, so a result shows which one was used. They are built before
// main; flashmap_dtb uses no global objects, so the initialisation order between source files does
// not matter.
const Bytes kSdmmc = flashmap_dtb({{"sdmmc_map", {{"logic_offset", 0x1234}}}});
const Bytes kNor = flashmap_dtb({{"nor_map", {{"logic_offset", 0x99}, {"uboot_start", 0x40}}}});
const Bytes kNoNode = flashmap_dtb({}, false);

TEST_F(FlashMapPackage, DtbItemWins) {
    // The nor values stay absent although the appended tree has them: the map comes from one tree
    // and is not merged.
    EXPECT_EQ(find(uboot_with(4096, {kNor}), kSdmmc), (Map{0x1234, none, none}));
}

// Three ways for the dtb item to be of no use: it lacks the node, it is not in the package, or it
// is no device tree at all.
TEST_F(FlashMapPackage, FallsBackToTreeAppendedToUboot) {
    EXPECT_EQ(find(uboot_with(4096, {kNor}), kNoNode), (Map{none, 0x99, 0x40}));
    EXPECT_EQ(find(uboot_with(4096, {kNor}), std::nullopt), (Map{none, 0x99, 0x40}));
    EXPECT_EQ(find(uboot_with(4096, {kNor}), Bytes{1, 2, 3}), (Map{none, 0x99, 0x40}));
}

TEST_F(FlashMapPackage, HighestAppendedTreeDecides) {
    EXPECT_EQ(find(uboot_with(4096, {kSdmmc, kNor}), std::nullopt), (Map{none, 0x99, 0x40}));
    // The higher tree parses but lacks the node: the lower one is not consulted.
    EXPECT_EQ(find(uboot_with(4096, {kNor, kNoNode}), std::nullopt), std::nullopt);
}

TEST_F(FlashMapPackage, CandidatesThatDoNotQualifyAreSkipped) {
    // A stray magic with a zero size, one with a size past the end, and a tree
    // followed by padding: the search goes on downwards to the real tree.
    Bytes uboot = uboot_with(4096, {kSdmmc}, 64);
    // Both strays start with the device tree magic. The first gives a size of 0, the second
    // 0x10000000, which is 256 MiB and far beyond the image.
    const Bytes stray_zero = {0xD0, 0x0D, 0xFE, 0xED, 0, 0, 0, 0};
    const Bytes stray_long = {0xD0, 0x0D, 0xFE, 0xED, 0x10, 0, 0, 0};
    // Both copies land inside the 64 bytes of padding, so the real tree below them stays whole.
    std::copy(stray_zero.begin(), stray_zero.end(), uboot.end() - 16);
    std::copy(stray_long.begin(), stray_long.end(), uboot.end() - 32);
    EXPECT_EQ(find(uboot, std::nullopt), (Map{0x1234, none, none}));
}

TEST_F(FlashMapPackage, UnalignedTreeIsNotFound) {
    // Built by hand because uboot_with would pad 4097 to 4100 and so align the tree.
    Bytes unaligned = tsup::pattern_bytes(2, 4097);
    unaligned.insert(unaligned.end(), kSdmmc.begin(), kSdmmc.end());
    EXPECT_EQ(find(unaligned, std::nullopt), std::nullopt);
    EXPECT_EQ(find(uboot_with(4096, {}), std::nullopt), std::nullopt);
}

TEST_F(FlashMapPackage, OldHeadersInTheDtbItemOrAfterUbootGiveNoMap) {
    // Lowers the version and the last compatible version, the same damage as the "version 2" row
    // above.
    const Bytes old = with_header_word(with_header_word(kSdmmc, 20, 2), 24, 2);
    EXPECT_EQ(find(uboot_with(4096, {}), old), std::nullopt);
    EXPECT_EQ(find(uboot_with(4096, {old}), std::nullopt), std::nullopt);
    // A sound tree below an old one is still found.
    EXPECT_EQ(find(uboot_with(4096, {kNor, old}), old), (Map{none, 0x99, 0x40}));
}

TEST_F(FlashMapPackage, TreeFarFromTheEndAndAcrossScanWindows) {
    // Half a MiB of padding after the tree: the search crosses windows of
    // 256 KiB, and the tree straddles the boundary between two of them.
    const std::size_t half = (kNor.size() / 2) & ~std::size_t{3};
    // Padding plus tree come to 512 KiB + half, so the tree starts that far from the end. The 512
    // KiB mark, two windows up from the end, then falls inside the tree with half bytes before it.
    // The 300 KiB of code are a multiple of four, so no bytes are added in front of the tree.
    Bytes uboot = uboot_with(300 * 1024, {kNor}, 512 * 1024 + half - kNor.size());
    EXPECT_EQ(find(uboot, std::nullopt), (Map{none, 0x99, 0x40}));
}

}  // namespace
}  // namespace kaldur::test
