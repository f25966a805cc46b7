// sys_partition text and sunxi MBR parsing, and where the partitions of a table
// lie on the storage.
#include <cstring>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/partition.hpp"
#include "firmware/partition_image.hpp"
#include "firmware/sunxi_mbr.hpp"
#include "package_builder.hpp"

namespace kaldur {
namespace {

namespace tb = q880::testsupport;

std::vector<std::string> names(const std::vector<PartitionConfig>& v) {
    std::vector<std::string> out;
    for (const auto& p : v) out.push_back(p.name);
    return out;
}

TEST(PartitionConfigParse, VendorFileRoundTrip) {
    const std::vector<tb::SysPartitionEntry> entries = {
        {"boot-resource", 65536, "boot-resource.fex", 0x8000, false, false, false},
        {"env", 32768, "env.fex", 0x8000, false, true, false},
        {"private", 32768, "", 0x8000, true, false, true},
        {"UDISK", 0, "", 0x8100, false, false, false},
    };
    const auto parsed = parse_partition_config(tb::sys_partition_text(entries));
    ASSERT_EQ(parsed.size(), 4u);
    EXPECT_EQ(parsed[0], (PartitionConfig{"boot-resource", "boot-resource.fex", 65536, 0x8000,
                                          false, false, false, false}));
    EXPECT_EQ(parsed[1],
              (PartitionConfig{"env", "env.fex", 32768, 0x8000, false, false, true, false}));
    EXPECT_EQ(parsed[2], (PartitionConfig{"private", "", 32768, 0x8000, true, false, false, true}));
    EXPECT_EQ(parsed[3], (PartitionConfig{"UDISK", "", 0, 0x8100, false, false, false, false}));
}

TEST(PartitionConfigParse, SectionsAndComments) {
    struct Case {
        const char* what;
        const char* text;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"keys before the area are ignored",
         "[mbr]\nname = early\nsize = 16384\n[partition_start]\n[partition]\nname = boot\n",
         {"boot"}},
        {"section without a name is dropped",
         "[partition]\nsize = 1\n[partition]\nname = a\n[partition]\nsize = 2\n",
         {"a"}},
        {"comments and blank lines",
         "[partition]\n; name = no\n// name = no\n\n   name = yes  \n",
         {"yes"}},
        {"[partition_end] closes the area",
         "[partition]\nname = a\n[partition_end]\nname = b\n[partition]\nname = c\n",
         {"a", "c"}},
        {"CRLF lines", "[partition]\r\nname = a\r\n[partition]\r\nname = b\r\n", {"a", "b"}},
        {"nothing", "", {}},
        {"no area at all", "name = x\n", {}},
        {"[partition_start] alone opens the area", "[partition_start]\nname = x\n", {"x"}},
        {"Unicode white space trimmed",
         "\xE3\x80\x80[partition]\xC2\xA0\nname = a\xE2\x80\x83\n",
         {"a"}},
    };
    for (const Case& c : cases) EXPECT_EQ(names(parse_partition_config(c.text)), c.names) << c.what;
}

TEST(PartitionConfigParse, MbrLineInsideTheAreaKeepsThePartitionOpen) {
    const auto v =
        parse_partition_config("[partition]\nname = a\n[mbr]\nsize = 99\ndownloadfile = a.fex\n");
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].size, 99u);
    EXPECT_EQ(v[0].downloadfile, "a.fex");
}

TEST(PartitionConfigParse, UnnamedRecordSurvivesASectionLineUntilTheNextPartition) {
    // Keys given before a name survive [partition_end] and are completed after
    // [partition_start] reopens the area.
    const auto v =
        parse_partition_config("[partition]\nsize = 7\n[other]\n[partition_start]\nname = late\n");
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].name, "late");
    EXPECT_EQ(v[0].size, 7u);
}

TEST(PartitionConfigParse, Values) {
    struct Case {
        const char* line;
        std::uint64_t size;
        std::uint32_t user_type;
        bool ro;
        const char* downloadfile;
    };
    const Case cases[] = {
        {"size = 0x8000", 32768, 0, false, ""},
        {"size = 0X10", 16, 0, false, ""},
        {"size = 0x", 0, 0, false, ""},
        {"size = -1", 0, 0, false, ""},
        {"size = +512", 512, 0, false, ""},
        {"size = ++5", 0, 0, false, ""},
        {"size = 12a", 0, 0, false, ""},
        {"size = 0x+10", 16, 0, false, ""},
        {"size = 18446744073709551615", 18446744073709551615ull, 0, false, ""},
        {"size = 18446744073709551616", 0, 0, false, ""},
        {"size = \"1024\"", 1024, 0, false, ""},
        {"user_type = 0x8000", 0, 0x8000, false, ""},
        {"user_type = 4294967296", 0, 0, false, ""},
        {"user_type = 0xFFFFFFFF", 0, 0xFFFFFFFFu, false, ""},
        {"ro = yes", 0, 0, true, ""},
        {"ro = 1", 0, 0, true, ""},
        {"ro =", 0, 0, true, ""},
        {"ro = 0", 0, 0, false, ""},
        {"ro = 00", 0, 0, true, ""},
        {"downloadfile = \"boot.fex\"", 0, 0, false, "boot.fex"},
        {"downloadfile = \"\"a\"b\"\"", 0, 0, false, "a\"b"},
        {"downloadfile = x=y", 0, 0, false, "x=y"},
        {"downloadfile", 0, 0, false, ""},
        {"DOWNLOADFILE = caps.fex", 0, 0, false, ""},
    };
    for (const Case& c : cases) {
        const std::string text = std::string("[partition]\nname = p\n") + c.line + "\n";
        const auto v = parse_partition_config(text);
        ASSERT_EQ(v.size(), 1u) << c.line;
        EXPECT_EQ(v[0].size, c.size) << c.line;
        EXPECT_EQ(v[0].user_type, c.user_type) << c.line;
        EXPECT_EQ(v[0].ro, c.ro) << c.line;
        EXPECT_EQ(v[0].downloadfile, c.downloadfile) << c.line;
    }
    // A key given twice keeps the last value; flags other than ro work alike.
    const auto v = parse_partition_config(
        "[partition]\nname = a\nname = b\nkeydata = 1\nencrypt = x\nverify = 0\n");
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].name, "b");
    EXPECT_TRUE(v[0].keydata);
    EXPECT_TRUE(v[0].encrypt);
    EXPECT_FALSE(v[0].verify);
}

TEST(PartitionConfigParse, InvalidUtf8IsReplacedNotRefused) {
    const std::string text = "[partition]\nname = b\xFFoot\n";
    const auto v = parse_partition_config(text);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].name, "b\xEF\xBF\xBDoot");
}

// ---------------------------------------------------------------------------

TEST(SunxiMbrParse, BuilderTableReadsBack) {
    tb::MbrSpec spec;
    spec.entries = {
        {"boot-resource", "DISK", 32768, 1024, 0x8000, 0, 0},
        {"0123456789abcdef", "DISK", (1ull << 32), 2048, 0x8000, 1,
         1},  // full 16-byte name, high address word
        {"UDISK", "DISK", 40000, 0, 0x8100, 0, 0},
    };
    spec.stamp = 7;
    const tb::Bytes bytes = tb::build_sunxi_mbr(spec);
    ASSERT_EQ(bytes.size(), 65536u);
    auto mbr = parse_sunxi_mbr(bytes);
    ASSERT_TRUE(mbr) << mbr.error();
    EXPECT_EQ(mbr->magic, "softw411");
    EXPECT_EQ(mbr->version, 0x200u);
    EXPECT_EQ(mbr->copy, 4u);
    EXPECT_EQ(mbr->index, 0u);
    EXPECT_EQ(mbr->count, 3u);
    EXPECT_EQ(mbr->stamp, 7u);
    EXPECT_EQ(mbr->crc32, tb::sunxi_mbr_crc(bytes));
    ASSERT_EQ(mbr->partitions.size(), 3u);
    EXPECT_EQ(mbr->partitions[0].name, "boot-resource");
    EXPECT_EQ(mbr->partitions[0].classname, "DISK");
    EXPECT_EQ(mbr->partitions[0].address(), 32768u);
    EXPECT_EQ(mbr->partitions[0].sectors(), 1024u);
    EXPECT_EQ(mbr->partitions[1].name, "0123456789abcdef");
    EXPECT_EQ(mbr->partitions[1].addrhi, 1u);
    EXPECT_EQ(mbr->partitions[1].addrlo, 0u);
    EXPECT_EQ(mbr->partitions[1].address(), 4294967296ull);
    EXPECT_EQ(mbr->partitions[1].keydata, 1u);
    EXPECT_EQ(mbr->partitions[1].ro, 1u);
    EXPECT_EQ(mbr->partitions[2].user_type, 0x8100u);
}

TEST(SunxiMbrParse, Refusals) {
    auto mbr_with = [](auto edit) {
        tb::MbrSpec s;
        s.entries = {{"boot", "DISK", 100, 100, 0x8000, 0, 0}};
        s.copies = 1;
        edit(s);
        return tb::build_sunxi_mbr(s);
    };
    struct Case {
        const char* what;
        tb::Bytes bytes;
        std::string text;  // empty: accepted
    };
    const Case cases[] = {
        {"16383 bytes", mbr_with([](tb::MbrSpec& s) { s.size_override = 16383; }),
         "Data too short for Sunxi MBR"},
        {"empty", {}, "Data too short for Sunxi MBR"},
        {"other magic", mbr_with([](tb::MbrSpec& s) { s.magic = "softw412"; }),
         "Invalid MBR magic"},
        {"count 121", mbr_with([](tb::MbrSpec& s) { s.count_override = 121; }),
         "Partition count exceeds MBR capacity"},
        {"count 120", mbr_with([](tb::MbrSpec& s) { s.count_override = 120; }), ""},
        {"count 0", mbr_with([](tb::MbrSpec& s) { s.count_override = 0; }), ""},
        {"bad CRC is not checked", mbr_with([](tb::MbrSpec& s) { s.corrupt_crc = true; }), ""},
        {"exactly 16384", mbr_with([](tb::MbrSpec&) {}), ""},
    };
    for (const Case& c : cases) {
        auto r = parse_sunxi_mbr(c.bytes);
        if (c.text.empty()) {
            EXPECT_TRUE(r) << c.what;
        } else {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error(), c.text) << c.what;
        }
    }
    // The check alone looks at length and magic only.
    EXPECT_TRUE(check_sunxi_mbr(mbr_with([](tb::MbrSpec& s) { s.count_override = 500; })));
    EXPECT_EQ(check_sunxi_mbr(tb::Bytes(100)).error(), "Data too short for Sunxi MBR");
    auto zero = parse_sunxi_mbr(mbr_with([](tb::MbrSpec& s) { s.count_override = 0; }));
    EXPECT_TRUE(zero->partitions.empty());
    auto full = parse_sunxi_mbr(mbr_with([](tb::MbrSpec& s) { s.count_override = 120; }));
    EXPECT_EQ(full->partitions.size(), 120u);
}

TEST(SunxiMbrParse, NamesLoseTrailingNulsOnly) {
    tb::Bytes b = tb::build_sunxi_mbr({.entries = {{"x", "DISK", 0, 0, 0, 0, 0}}, .copies = 1});
    // name field at 32 + 32: "a b \0\0..." keeps its inner and trailing space; invalid bytes become
    // U+FFFD.
    const char name[16] = {'a', ' ', 'b', ' ', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::memcpy(b.data() + 64, name, 16);
    b[48] = 0xC3;  // class name starts with a cut-off two-byte sequence
    auto mbr = parse_sunxi_mbr(b);
    ASSERT_TRUE(mbr);
    EXPECT_EQ(mbr->partitions[0].name, "a b ");
    EXPECT_EQ(mbr->partitions[0].classname, "\xEF\xBF\xBDISK");
}

// Partitions that will be written may not share a sector: the later write would
// destroy the earlier one. A length of 0 (the last partition, the rest of the
// storage) counts only as far as its image reaches.
TEST(PartitionExtents, OverlapsAreFoundAndBothPartitionsNamed) {
    using P = PartitionExtent;
    struct Case {
        const char* name;
        std::vector<P> parts;
        std::string error;  // empty: disjoint
    };
    const Case cases[] = {
        {"back to back", {{"a", 100, 50, 10}, {"b", 150, 50, 10}, {"UDISK", 200, 0, 0}}, ""},
        {"the same start",
         {{"env", 32768, 1024, 4096}, {"boot", 32768, 2048, 98404}},
         "Partition env (sectors 32768-33791) overlaps partition boot (sectors 32768-34815)"},
        {"named by start, not by table order",
         {{"b", 150, 60, 0}, {"a", 100, 51, 0}},
         "Partition a (sectors 100-150) overlaps partition b (sectors 150-209)"},
        {"inside a large earlier one",
         {{"big", 0, 1000, 0}, {"x", 10, 5, 0}, {"y", 900, 5, 0}},
         "Partition big (sectors 0-999) overlaps partition x (sectors 10-14)"},
        {"the rest of the storage after the others",
         {{"a", 0, 100, 0}, {"UDISK", 100, 0, 1 << 20}},
         ""},
        {"a length of 0 whose image runs into the next",
         {{"odd", 100, 0, 1025}, {"next", 102, 10, 0}},
         "Partition odd (sectors 100-102) overlaps partition next (sectors 102-111)"},
        {"an empty image of length 0 inside another", {{"a", 0, 100, 0}, {"e", 50, 0, 0}}, ""},
        {"at the end of the sector space",
         {{"a", UINT64_MAX - 9, 100, 0}, {"b", UINT64_MAX - 1, 1, 0}},
         fmt::format("Partition a (sectors {}-{}) overlaps partition b (sectors {}-{})",
                     UINT64_MAX - 9, UINT64_MAX - 1, UINT64_MAX - 1, UINT64_MAX - 1)},
        {"nothing to write", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = check_partitions_disjoint(c.parts);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

}  // namespace
}  // namespace kaldur
