// The flasher's inspect report as FirmwareInfo: its golden reports and the edge cases.
#include <gtest/gtest.h>

#include "flasher/inspect_parser.hpp"
#include "flasher_test_support.hpp"

namespace ostrel::flasher {
namespace {

using testing::read_text;

std::string golden(const std::string& name) {
    return read_text(std::filesystem::path(KALDUR_GOLDEN_DIR) / name);
}

// Flattens each entry to "filename|file_type|size|offset" in table order, so one vector comparison
// checks the number of rows, their order and all four columns at once.
std::vector<std::string> rows(const FirmwareInfo& info) {
    std::vector<std::string> out;
    for (const auto& e : info.entries) {
        out.push_back(e.filename + "|" + e.file_type + "|" + e.size + "|" + e.offset);
    }
    return out;
}

TEST(ParseInspectOutput, ReadsTheHeaderAndFileTableOfEveryPackageVersion) {
    struct Case {
        const char* golden;
        const char* header_version;
        const char* image_size;
        std::uint64_t count;
        const char* rootfs;  // the sparse image's row
    };
    // The reports with an MBR agree on every size. Without it the count drops from 16 to 15, and
    // both the image size and the rootfs offset shrink by the same 66560 bytes: 718848 - 652288
    // and 693248 - 626688. The sparse row is expected without its mark.
    const Case cases[] = {
        {"inspect_v100.stdout", "0x00000100", "702.0 KB (718848 bytes)", 16,
         "rootfs.fex|RFSFAT16|24.1 KB|693248"},
        {"inspect_v200.stdout", "0x00000200", "702.0 KB (718848 bytes)", 16,
         "rootfs.fex|RFSFAT16|24.1 KB|693248"},
        {"inspect_v300.stdout", "0x00000300", "702.0 KB (718848 bytes)", 16,
         "rootfs.fex|RFSFAT16|24.1 KB|693248"},
        {"inspect_bad_mbr.stdout", "0x00000100", "702.0 KB (718848 bytes)", 16,
         "rootfs.fex|RFSFAT16|24.1 KB|693248"},
        {"inspect_no_mbr.stdout", "0x00000100", "637.0 KB (652288 bytes)", 15,
         "rootfs.fex|RFSFAT16|24.1 KB|626688"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.golden);
        const std::string text = golden(c.golden);
        // The path is only carried through: the parser gets the report as text, and info.path must
        // equal the name passed here.
        const FirmwareInfo info = parse_inspect_output("fw.img", text);
        EXPECT_EQ(info.path, "fw.img");
        EXPECT_EQ(info.magic, "IMAGEWTY");
        EXPECT_EQ(info.header_version, c.header_version);
        EXPECT_EQ(info.image_size, c.image_size);
        EXPECT_EQ(info.embedded_count, c.count);
        EXPECT_EQ(info.version, "0x00100234");
        EXPECT_FALSE(info.encrypted);
        EXPECT_EQ(info.bootpkg_size_text, std::nullopt);
        EXPECT_EQ(info.raw, text);
        const auto r = rows(info);
        // This must be an ASSERT, because front() and back() below are undefined on an empty
        // vector. It also ties the number of rows to the count that the header gave.
        ASSERT_EQ(r.size(), c.count);  // MBR rows never become entries
        EXPECT_TRUE(r.front().starts_with("fes1.fex|FES|8.0 KB|")) << r.front();
        EXPECT_EQ(r.back(), c.rootfs);
    }
}

// Several expected names contain blanks, such as "a b:c" and "dup name", so columns cannot be
// found by counting words from the left: type, size and offset must still come out right after a
// name of several words. Path-like names pass through as plain text, unaltered.
TEST(ParseInspectOutput, KeepsLongCjkAndOddNamesWhole) {
    const FirmwareInfo info = parse_inspect_output("fw.img", golden("inspect_odd_names.stdout"));
    EXPECT_EQ(info.embedded_count, 17u);
    // The 34-character name stands whole, while the next one is 33 characters and an ellipsis,
    // again 34; the ellipsis stays part of the name. Offsets are not unique keys: empty.bin takes
    // 0 bytes, so dup:name starts at the same 55296. The "[31m" in the ctl name stays because
    // U+FFFD, not an escape character, stands before it.
    EXPECT_EQ(
        rows(info),
        (std::vector<std::string>{
            "sys_partition.fex|COMMON|773 B|18432",
            "sunxi_mbr.fex|12345678|16.0 KB|19456",
            "boot.fex|RFSFAT16|4.1 KB|35840",
            "long.fex|12345678|2.9 KB|40960",
            "evil.fex|RFSFAT16|4 B|44032",
            "abcdefghijklmnopqrstuvwxyz01234567|COMMON|2 B|45056",
            "abcdefghijklmnopqrstuvwxyz0123456…|COMMON|2 B|46080",
            "系统配置文件名称很长很长很长很长很长很长很长很长很长很长很长很长很…|COMMON|1.5 KB|"
            "47104",
            "a b:c|COMMON|3 B|49152",
            ". ..|COMMON|4 B|50176",
            "../../escape.txt|COMMON|6 B|51200",
            "..\\win\\path.txt|COMMON|3 B|52224",
            "ctl\uFFFD[31mred\uFFFD\uFFFD.bin|COMMON|7 B|53248",
            "bad\uFFFD\uFFFD.bin|COMMON|3 B|54272",
            "empty.bin|COMMON|0 B|55296",
            "dup:name|COMMON|5 B|55296",
            "dup name|COMMON|6 B|56320",
        }));
}

TEST(ParseInspectOutput, EdgeCases) {
    // The "(3 entries)" in this heading is not where the count comes from: the case with negative
    // and overflowing counts puts a single row under it and expects 1. Cases may therefore add as
    // many rows as they like.
    const std::string header = "Embedded Files (3 entries)\n  filename  type  size  offset\n";
    struct Case {
        const char* what;
        std::string text;
        // Each case looks only at the fields it is about, so a failure points at one rule and the
        // other fields stay unchecked.
        std::function<void(const FirmwareInfo&)> check;
    };
    // A repeated label overrides the earlier one: "Encrypted: true" followed by "Encrypted: true."
    // ends up false, which also shows that the whole value must match and not just its beginning.
    // A count that cannot be used becomes 0, and 0 then gives way to the number of rows, so "-5"
    // and the twenty-digit number with one row yield 1.
    const Case cases[] = {
        {"count 0 falls back to the rows",
         "  Embedded files  : 0\n" + header + "a T 1 B 1\nb T 2 B 2\nc T 3 B 3\n",
         [](const FirmwareInfo& i) { EXPECT_EQ(i.embedded_count, 3u); }},
        {"a count is kept",
         "  Embedded files  : 7\n" + header + "a T 1 B 1\nb T 2 B 2\nc T 3 B 3\n",
         [](const FirmwareInfo& i) { EXPECT_EQ(i.embedded_count, 7u); }},
        {"count with plus", "Embedded files: +5\n",
         [](const FirmwareInfo& i) { EXPECT_EQ(i.embedded_count, 5u); }},
        {"negative or overflowing counts are 0",
         "Embedded files: -5\nEmbedded files: 99999999999999999999\n" + header + "a T 1 B 1\n",
         [](const FirmwareInfo& i) { EXPECT_EQ(i.embedded_count, 1u); }},
        {"encrypted TRUE", "  Encrypted       : TRUE\n",
         [](const FirmwareInfo& i) { EXPECT_TRUE(i.encrypted); }},
        {"encrypted other words", "Encrypted: true\nEncrypted: true.\n",
         [](const FirmwareInfo& i) { EXPECT_FALSE(i.encrypted); }},
        {"encrypted digit", "Encrypted: 1\n",
         [](const FirmwareInfo& i) { EXPECT_FALSE(i.encrypted); }},
        {"the value keeps tabs and later colons", "Magic\t: IMA:GE\n",
         [](const FirmwareInfo& i) { EXPECT_EQ(i.magic, "\t: IMA:GE"); }},
        {"five words: a two-word size", header + "boot.fex RFSFAT16 96.1 KB 593920\n",
         [](const FirmwareInfo& i) {
             // The words are boot.fex, RFSFAT16, 96.1, KB and 593920. The third and fourth are
             // joined again with a blank to form the size, and the last is the offset.
             EXPECT_EQ(rows(i), std::vector<std::string>{"boot.fex|RFSFAT16|96.1 KB|593920"});
         }},
        {"sparse mark, coloured or not",
         header + "rootfs.fex RFSFAT16 24.1 KB 693248 [sparse]\n" +
             "b.fex RFSFAT16 1 B 7 \x1b[33m[sparse]\x1b[0m\n",
         [](const FirmwareInfo& i) {
             // The mark has to go before the words are counted, or "[sparse]" would be taken for
             // the offset. The next case shows the same order: "a b c [sparse]" has four words,
             // but only three without the mark, so it gives no entry.
             EXPECT_EQ(rows(i), (std::vector<std::string>{"rootfs.fex|RFSFAT16|24.1 KB|693248",
                                                          "b.fex|RFSFAT16|1 B|7"}));
         }},
        {"fewer than four words are skipped", header + "a b c\n" + "a b c [sparse]\n",
         [](const FirmwareInfo& i) { EXPECT_TRUE(i.entries.empty()); }},
        {"a file named like a label is read as the label",
         header + "Version_x.fex COMMON 2 B 100\n",
         [](const FirmwareInfo& i) {
             // Labels are tried before table rows, even inside an open table. The line begins with
             // "Version", so the rest of it becomes the version and no entry is made.
             EXPECT_TRUE(i.entries.empty());
             EXPECT_EQ(i.version, "_x.fex COMMON 2 B 100");
         }},
        {"a header without offset opens no table", "filename type size\na T 1 B 1\n",
         [](const FirmwareInfo& i) { EXPECT_TRUE(i.entries.empty()); }},
        {"MBR closes the table", header + "a T 1 B 1\nMBR Partitions\n  boot DISK 32768 64 rw\n",
         [](const FirmwareInfo& i) { EXPECT_EQ(i.entries.size(), 1u); }},
        {"the last boot package wins",
         header + "rtos_pkg_nor.fex T 1.0 KB 1\nrtos_pkg_nor.fex T 2.0 KB 2\n",
         [](const FirmwareInfo& i) { EXPECT_EQ(i.bootpkg_size_text, "2.0 KB"); }},
        {"empty output", "",
         [](const FirmwareInfo& i) {
             // Empty output is not an error: the result simply keeps its empty values. The boot
             // package size is absent here, not an empty string, and callers can tell the two
             // apart.
             EXPECT_EQ(i.magic, "");
             EXPECT_EQ(i.embedded_count, 0u);
             EXPECT_TRUE(i.entries.empty());
             EXPECT_FALSE(i.encrypted);
             EXPECT_FALSE(i.bootpkg_size_text);
             EXPECT_EQ(i.raw, "");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.check(parse_inspect_output("p", c.text));
    }
}

}  // namespace
}  // namespace ostrel::flasher
