// IMAGEWTY reader: opening, summary, lookups and ranged reads over builder packages.
#include <sys/stat.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "firmware/image_reader.hpp"
#include "package_builder.hpp"
#include "temp_dir.hpp"

namespace kaldur {
namespace {

namespace tb = q880::testsupport;
using q880::testsupport::TempDir;
using ::testing::ElementsAre;

// Builds IMAGEWTY packages on disk, opens them with ImageReader and checks the summary, the
// lookups, the ranged reads and the exact error texts. Opened writes a spec and opens it in one
// step, while open_bytes takes bytes that a test has damaged first. A failed open has to leave the
// reader empty, and several tests look at the reader afterwards for that reason. Expected offsets
// and sizes come from what the builder reports, so the tests do not repeat its layout rules.
void write_file(const std::filesystem::path& p, const tb::Bytes& bytes) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Four items in a fixed order that tests index directly: 0 is FES, 1 U-Boot, 2 the partition text
// and 3 the root file system. Their lengths of 600, 3000 and 10000 bytes are not multiples of
// 1024, so the stored length differs from the real one.
tb::PackageSpec small_spec(std::uint32_t version) {
    tb::PackageSpec spec;
    spec.header_version = version;
    spec.items.push_back(
        tb::PackageItem::bytes("FES", "FES_1-0000000000", "fes1.fex", tb::pattern_bytes(1, 600)));
    spec.items.push_back(tb::PackageItem::bytes("12345678", "UBOOT_0000000000", "u-boot.fex",
                                                tb::pattern_bytes(2, 3000)));
    spec.items.push_back(tb::PackageItem::text("COMMON", "SYS_CONFIG000000", "sys_partition.fex",
                                               "[partition_start]\n"));
    spec.items.push_back(tb::PackageItem::bytes("RFSFAT16", "ROOTFS_FEX000000", "rootfs.fex",
                                                tb::pattern_bytes(3, 10000)));
    return spec;
}

// Opening a package built with `spec`; the reader stays usable afterwards.
struct Opened {
    // Declared before the reader and so destroyed after it: the directory object outlives the
    // reader that has a file open in it.
    TempDir dir;
    ImageReader reader;
    tb::BuiltPackage built;
    // Kept instead of asserted here, because ASSERT macros cannot be used in a constructor. Each
    // test checks it before it uses the reader.
    tl::expected<void, PackerError> result;

    explicit Opened(const tb::PackageSpec& spec) {
        built = tb::write_package(spec, dir / "fw.img");
        result = open_image(reader, built.path.string());
    }
};

// Writes to the same raw.img on every call, replacing the last one. The reader belongs to the
// caller, so its state can be checked after a failure, and one reader can be opened twice.
tl::expected<void, PackerError> open_bytes(const TempDir& dir, const tb::Bytes& bytes,
                                           ImageReader& reader) {
    write_file(dir / "raw.img", bytes);
    return open_image(reader, (dir / "raw.img").string());
}

// ---------------------------------------------------------------------------

TEST(PackerErrorText, EveryVariantHasItsFixedText) {
    struct Case {
        PackerError error;
        std::string text;
    };
    // The texts are written out in full because they are fixed output. The range case uses 2^64 -
    // 1 to show that the start prints as an unsigned number.
    const Case cases[] = {
        {PackerError::Io{IoError::from_errno(ENOENT)},
         "IO error: No such file or directory (os error 2)"},
        {PackerError::Io{IoError::unexpected_eof()}, "IO error: failed to fill whole buffer"},
        {PackerError::InvalidMagic{"ABCDEFGH"}, "Invalid magic: expected IMAGEWTY, got ABCDEFGH"},
        {PackerError::EncryptedNotSupported{}, "Encrypted firmware not supported"},
        {PackerError::UnknownHeaderVersion{1024}, "Unknown header version: 1024"},
        {PackerError::FileNotFound{"12345678/UBOOT_0000000000"},
         "File not found: 12345678/UBOOT_0000000000"},
        {PackerError::ImageNotLoaded{}, "Image not loaded"},
        {PackerError::ParseError{"File header table exceeds firmware size"},
         "Parse error: File header table exceeds firmware size"},
        {PackerError::InvalidRange{18446744073709551615ull, 2, 4096},
         "Invalid data range: start=18446744073709551615, length=2, available=4096"},
    };
    for (const Case& c : cases) {
        // The message method and the fmt formatter are separate ways to the text and must agree.
        EXPECT_EQ(c.error.message(), c.text);
        EXPECT_EQ(fmt::format("{}", c.error), c.text);
    }
    EXPECT_EQ(PackerError(PackerError::InvalidRange{1, 2, 3}).debug(),
              "InvalidRange { start: 1, length: 2, available: 3 }");
    EXPECT_EQ(PackerError(PackerError::FileNotFound{"x"}).debug(), "FileNotFound(\"x\")");
}

// ---------------------------------------------------------------------------

TEST(OpenImage, RefusesShortWrongAndDamagedHeaders) {
    TempDir dir;
    const tb::Bytes good = tb::build_package_bytes(small_spec(0x100));
    // Makes n zero bytes that start with the magic. The copy is limited to n, so a length below 8
    // would get just part of it.
    auto with_magic = [](std::size_t n) {
        tb::Bytes b(n, 0);
        std::memcpy(b.data(), "IMAGEWTY", std::min<std::size_t>(n, 8));
        return b;
    };
    struct Case {
        const char* what;
        tb::Bytes bytes;
        std::string text;
    };
    tb::Bytes v400 = good;
    // The version is the little-endian word at byte 8, so the bytes 00 04 make 0x400, which is
    // 1024 in the message.
    v400[8] = 0x00;
    v400[9] = 0x04;
    tb::Bytes other_magic = good;
    std::memcpy(other_magic.data(), "IMAGEWTZ", 8);
    tb::Bytes not_utf8 = good;
    // 0xFF never occurs in valid UTF-8, so this magic cannot be turned into text and must still
    // give the ordinary refusal.
    not_utf8[0] = 0xFF;
    // The lengths stand on both sides of the two reads: 7 bytes cannot fill the 8-byte magic, 8
    // bytes hold the magic with no header behind it, and 1023 is one short of the 1024-byte
    // header. A full-sized header with a different magic counts as encrypted, not as a bad magic.
    const Case cases[] = {
        {"empty", {}, "IO error: failed to fill whole buffer"},
        {"7 bytes", tb::Bytes(good.begin(), good.begin() + 7),
         "IO error: failed to fill whole buffer"},
        {"8 bytes, magic only", with_magic(8), "IO error: failed to fill whole buffer"},
        {"1023 bytes", with_magic(1023), "IO error: failed to fill whole buffer"},
        {"other magic", other_magic, "Encrypted firmware not supported"},
        {"magic not UTF-8", not_utf8, "Encrypted firmware not supported"},
        {"version 0x400", v400, "Unknown header version: 1024"},
    };
    for (const Case& c : cases) {
        ImageReader reader;
        auto r = open_bytes(dir, c.bytes, reader);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().message(), c.text) << c.what;
        // None of the failures may leave half a package behind: no file, no entries and not
        // loaded.
        EXPECT_FALSE(reader.loaded()) << c.what;
        EXPECT_FALSE(reader.has_file()) << c.what;
        EXPECT_TRUE(reader.entries().empty()) << c.what;
    }
}

TEST(OpenImage, MissingFileIsIo) {
    ImageReader reader;
    auto r = open_image(reader, "/nonexistent/dir/fw.img");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "IO error: No such file or directory (os error 2)");
}

// Opening a pipe waits for a writer and reading a device may wait for ever:
// anything but a regular file is refused by its type, without a blocking open,
// and the reader stays empty.
TEST(OpenImage, AnythingButARegularFileIsRefusedWithoutWaiting) {
    TempDir dir;
    const std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = (dir / "folder").string();
    std::filesystem::create_directory(folder);
    const std::string link = (dir / "link").string();
    std::filesystem::create_symlink(fifo, link);
    // The link points to the pipe, so the check has to look at what the link leads to. /dev/null
    // stands for the devices.
    for (const std::string& path : {fifo, folder, link, std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        ImageReader reader;
        tb::write_package(small_spec(0x100), dir / "fw.img");
        // A good package is opened first. The empty reader below then shows that the refused open
        // cleared it, which a fresh reader could not show.
        ASSERT_TRUE(open_image(reader, (dir / "fw.img").string()));
        const auto r = open_image(reader, path);
        ASSERT_FALSE(r);
        // The message names the path as it was given, so the link appears under its own name and
        // not that of the pipe.
        EXPECT_EQ(r.error().message(), "IO error: Not a regular file: " + path);
        EXPECT_FALSE(reader.has_file());
        EXPECT_FALSE(reader.loaded());
        EXPECT_TRUE(reader.entries().empty());
    }
}

TEST(OpenImage, EncryptedPackageSummarisesAsEncryptedWithZeros) {
    TempDir dir;
    tb::Bytes b = tb::build_package_bytes(small_spec(0x100));
    // Replaces just the magic; the version, sizes and entries behind it remain intact in the file.
    // The zeros in the summary therefore show that those fields are not taken over once the magic
    // is refused.
    std::memcpy(b.data(), "\x8f\x1c\x22\x90\x10\x00\x00\x00", 8);
    ImageReader reader;
    auto r = open_bytes(dir, b, reader);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<PackerError::EncryptedNotSupported>());
    // Works on the reader of the failed open: the encrypted flag is the one thing it still
    // reports.
    const ImageHeader h = summarize_header(reader);
    EXPECT_TRUE(h.encrypted);
    EXPECT_EQ(h.magic, (std::array<std::uint8_t, 8>{}));
    EXPECT_EQ(h.header_version, 0u);
    EXPECT_EQ(h.image_size, 0u);
    EXPECT_EQ(h.file_count, 0u);
    EXPECT_TRUE(h.entries.empty());
}

TEST(OpenImage, FileTableMustFitTheFile) {
    TempDir dir;
    // No items, only the header: a 1024-byte file with a count of 0 is fine.
    tb::PackageSpec empty;
    {
        ImageReader reader;
        ASSERT_TRUE(open_bytes(dir, tb::build_package_bytes(empty), reader));
        EXPECT_TRUE(reader.loaded());
        EXPECT_TRUE(reader.entries().empty());
    }
    // A count of 2 needs exactly 3072 bytes.
    for (std::uint32_t version : {0x100u, 0x300u}) {
        tb::PackageSpec spec;
        spec.header_version = version;
        // The spec has no items, so the count is forced and the file is cut to 1024 + 2 * 1024 =
        // 3072 bytes, the smallest size that passes.
        spec.file_count = 2;
        spec.truncate_to = 3072;
        ImageReader reader;
        ASSERT_TRUE(open_bytes(dir, tb::build_package_bytes(spec), reader)) << version;
        EXPECT_EQ(reader.entries().size(), 2u);

        spec.file_count = 3;
        spec.truncate_to = 4095;  // one byte short of 1024 * 3 + 1024
        // Uses the reader that has just opened successfully, so the checks also cover a loaded
        // reader being emptied by a table that does not fit.
        auto r = open_bytes(dir, tb::build_package_bytes(spec), reader);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "Parse error: File header table exceeds firmware size");
        EXPECT_FALSE(reader.loaded());
    }
    // The largest count cannot overflow the check.
    tb::PackageSpec huge;
    // 1024 * 4294967295 + 1024 is 2^42. In 32-bit arithmetic it would wrap to 0 and any file would
    // seem large enough.
    huge.file_count = 0xFFFFFFFFu;
    ImageReader reader;
    auto r = open_bytes(dir, tb::build_package_bytes(huge), reader);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<PackerError::ParseError>());
}

// A reader that holds four entries is pointed at a missing file. Nothing of the first package may
// remain, neither in the summary nor for reads.
TEST(OpenImage, ReopeningClearsThePreviousPackage) {
    Opened o(small_spec(0x200));
    ASSERT_TRUE(o.result);
    ASSERT_EQ(o.reader.entries().size(), 4u);
    auto r = open_image(o.reader, (o.dir / "missing.img").string());
    ASSERT_FALSE(r);
    EXPECT_FALSE(o.reader.loaded());
    EXPECT_TRUE(o.reader.entries().empty());
    EXPECT_EQ(summarize_header(o.reader).header_version, 0u);
    auto read = read_item(o.reader, "fes");
    ASSERT_FALSE(read);
    // ImageNotLoaded and not FileNotFound: the item name is known, and what is lacking is an open
    // package.
    EXPECT_TRUE(read.error().is<PackerError::ImageNotLoaded>());
}

// ---------------------------------------------------------------------------

class Versions : public ::testing::TestWithParam<std::uint32_t> {};

// Runs once per header version. The header fields get distinct values, so two fields read from
// each other's place would be noticed.
TEST_P(Versions, SummaryMatchesWhatWasBuilt) {
    const std::uint32_t version = GetParam();
    tb::PackageSpec spec = small_spec(version);
    spec.attr = 0x04D00000;
    spec.version = 0x00100234;
    spec.header_size = 0x60;
    Opened o(spec);
    ASSERT_TRUE(o.result) << o.result.error().message();
    const ImageHeader h = summarize_header(o.reader);
    EXPECT_EQ(std::string(h.magic.begin(), h.magic.end()), "IMAGEWTY");
    EXPECT_EQ(h.header_version, version);
    EXPECT_EQ(h.header_size, 0x60u);
    EXPECT_EQ(h.attr, 0x04D00000u);
    EXPECT_EQ(h.version, 0x00100234u);
    EXPECT_EQ(h.image_size, o.built.size);
    EXPECT_EQ(h.file_count, 4u);
    EXPECT_FALSE(h.encrypted);
    // Must stop the test on a mismatch, since the loop below indexes both lists with the same i.
    ASSERT_EQ(h.entries.size(), o.built.items.size());
    for (std::size_t i = 0; i < h.entries.size(); ++i) {
        const ImageEntryInfo& e = h.entries[i];
        EXPECT_EQ(e.filename, o.built.items[i].filename);
        EXPECT_EQ(e.main_type, o.built.items[i].main_type);
        EXPECT_EQ(e.sub_type, o.built.items[i].sub_type);
        EXPECT_EQ(e.offset, o.built.items[i].offset);
        EXPECT_EQ(e.length, o.built.items[i].length);
        // Rounds up to whole 1024-byte blocks: 600 becomes 1024, 3000 becomes 3072 and 10000
        // becomes 10240.
        EXPECT_EQ(e.stored_length, (o.built.items[i].length + 1023) / 1024 * 1024);
    }
    auto fes = read_item(o.reader, "fes");
    ASSERT_TRUE(fes);
    EXPECT_EQ(*fes, spec.items[0].data);
    auto rootfs = read_entry(o.reader, "RFSFAT16", "ROOTFS_FEX000000");
    ASSERT_TRUE(rootfs);
    EXPECT_EQ(*rootfs, spec.items[3].data);
}

// The names use the version in hex, so the cases appear as v100, v200 and v300.
INSTANTIATE_TEST_SUITE_P(HeaderVersions, Versions, ::testing::Values(0x100u, 0x200u, 0x300u),
                         [](const auto& p) { return fmt::format("v{:x}", p.param); });

TEST(Summary, CountAndImageSizeComeFromTheVersionsOwnFields) {
    // 0x300: the count at 60 and the whole u64 at 24; the word at 56 is only carried.
    tb::PackageSpec v3 = small_spec(0x300);
    // Needs more than 32 bits, so reading just the low word at 24 would give a different size.
    v3.image_size = 0x123456789ABull;
    v3.header_words[56] = 77;
    Opened o3(v3);
    ASSERT_TRUE(o3.result);
    ImageHeader h3 = summarize_header(o3.reader);
    EXPECT_EQ(h3.image_size, 0x123456789ABull);
    EXPECT_EQ(h3.raw_size_field, 0x123456789ABull);
    EXPECT_EQ(h3.file_count, 4u);
    EXPECT_EQ(h3.word_at(56), 77u);

    // 0x100: the count at 56, and only the low 32 bits at 24 are the size.
    tb::PackageSpec v1 = small_spec(0x100);
    v1.image_size = 0x5000;
    // Sets the word above the size, so the 64-bit field at 24 reads 0x100005000. For this version
    // the image size must stay 0x5000 while the raw field keeps all 64 bits.
    v1.header_words[28] = 0x1;
    // 99 lies where version 0x300 keeps its count. A reader that used the wrong field would look
    // for 99 entries instead of 4.
    v1.header_words[60] = 99;
    Opened o1(v1);
    ASSERT_TRUE(o1.result);
    ImageHeader h1 = summarize_header(o1.reader);
    EXPECT_EQ(h1.image_size, 0x5000u);
    EXPECT_EQ(h1.raw_size_field, 0x100005000ull);
    EXPECT_EQ(h1.file_count, 4u);
    EXPECT_EQ(h1.word_at(60), 99u);
    EXPECT_EQ(h1.word_at(76), 0u);
}

// ---------------------------------------------------------------------------

TEST(Lookup, TypeFieldsLoseTrailingPaddingOnly) {
    tb::PackageSpec spec;
    auto item = [](std::string sub, tb::Bytes raw_sub, std::string name) {
        tb::PackageItem i =
            tb::PackageItem::bytes("COMMON", std::move(sub), std::move(name), tb::to_bytes(name));
        // The raw field takes the place of the normal padded sub type, so the test decides each of
        // its 16 bytes.
        i.raw_sub_type = std::move(raw_sub);
        return i;
    };
    // Fills all 16 bytes, so there is no padding and no terminator and the name must come back
    // whole.
    spec.items.push_back(item("", tb::to_bytes(std::string("SYS_CONFIG_BIN00")), "a"));
    spec.items.push_back(item("", tb::to_bytes(std::string("  LEADING\0\0\0\0\0\0\0", 16)), "b"));
    // Spaces and NULs alternate at the end. Trimming has to take both kinds in any order, until
    // the G of TRAILING is reached. The explicit length of 16 keeps the NULs in the string.
    spec.items.push_back(item("", tb::to_bytes(std::string("TRAILING  \0 \0   ", 16)), "c"));
    tb::PackageItem main = tb::PackageItem::bytes("", "MAIN", "d", {1});
    main.raw_main_type = tb::to_bytes(std::string("COMMON  ", 8));
    spec.items.push_back(main);
    tb::PackageItem bad = tb::PackageItem::bytes("COMMON", "BAD", "", {2});
    // Has an invalid byte before the NUL and one more character after it, so replacement and
    // cutting are checked together.
    bad.raw_filename = tb::Bytes{'f', 0xFF, 'x', 0, 'y'};
    spec.items.push_back(bad);
    Opened o(spec);
    ASSERT_TRUE(o.result);

    EXPECT_NE(find_entry_by_subtype(o.reader, "SYS_CONFIG_BIN00"), nullptr);
    // The leading spaces belong to the name, so a search without them finds nothing.
    EXPECT_EQ(find_entry_by_subtype(o.reader, "LEADING"), nullptr);
    ASSERT_NE(find_entry_by_subtype(o.reader, "  LEADING"), nullptr);
    EXPECT_EQ(find_entry_by_subtype(o.reader, "  LEADING")->filename, "b");
    ASSERT_NE(find_entry_by_subtype(o.reader, "TRAILING"), nullptr);
    ASSERT_NE(find_entry(o.reader, "COMMON", "MAIN"), nullptr);
    EXPECT_EQ(find_entry(o.reader, "COMMON", "MAIN")->filename, "d");
    // File names stop at the first NUL and keep invalid bytes as U+FFFD.
    ASSERT_NE(find_entry_by_subtype(o.reader, "BAD"), nullptr);
    EXPECT_EQ(find_entry_by_subtype(o.reader, "BAD")->filename, "f\xEF\xBF\xBDx");
}

// Sub type DUP occurs three times, the pair BBB/DUP twice and the file name one twice. Each lookup
// must return the earliest match in table order: DUP gives item 1, BBB/DUP item 2 and the file
// name item 1 again.
TEST(Lookup, FirstOfEqualEntriesWins) {
    tb::PackageSpec spec;
    spec.items.push_back(tb::PackageItem::bytes("AAA", "DUP", "one", {1}));
    spec.items.push_back(tb::PackageItem::bytes("BBB", "DUP", "two", {2}));
    spec.items.push_back(tb::PackageItem::bytes("BBB", "DUP", "one", {3}));
    Opened o(spec);
    ASSERT_TRUE(o.result);
    EXPECT_EQ(find_entry_by_subtype(o.reader, "DUP")->filename, "one");
    EXPECT_EQ(find_entry(o.reader, "BBB", "DUP")->filename, "two");
    EXPECT_EQ(find_entry_by_filename(o.reader, "one")->main_type, "AAA");
    EXPECT_THAT(*read_entry_by_subtype(o.reader, "DUP"), ElementsAre(1));
    EXPECT_THAT(*read_entry(o.reader, "BBB", "DUP"), ElementsAre(2));
}

// Finds the same partition images by sub type, by both types, by file name and by location, and
// expects equal bytes from each way.
TEST(Lookup, TypicalPackageResolvesEveryWay) {
    TempDir dir;
    tb::TypicalPackage pkg = tb::typical_package();
    auto built = pkg.write(dir / "fw.img");
    ImageReader reader;
    ASSERT_TRUE(open_image(reader, built.path.string()));

    // By item name through the table.
    EXPECT_EQ(*read_item(reader, "fes"), pkg.fes);
    EXPECT_EQ(*read_item(reader, "uboot"), pkg.uboot);
    EXPECT_EQ(*read_item(reader, "dtb"), pkg.dtb);
    EXPECT_EQ(*read_item(reader, "sys_config_bin"), pkg.sys_config_bin);
    EXPECT_EQ(*read_item(reader, "mbr"), pkg.mbr);
    EXPECT_EQ(*read_item(reader, "sys_partition"), tb::to_bytes(pkg.sys_partition));
    // By sub type, by main + sub type, by file name, and located.
    for (const tb::TypicalPartition& p : pkg.partitions) {
        // A partition without an image has no entry in the package to look for.
        if (!p.has_image) continue;
        // Partitions are tied to entries by name alone: the sub type is derived from the download
        // file name, and it has to equal the one the builder stored.
        const std::string sub = download_file_subtype(p.downloadfile);
        EXPECT_EQ(sub, p.sub_type);
        EXPECT_EQ(*read_entry_by_subtype(reader, sub), p.image) << p.name;
        EXPECT_EQ(*read_entry(reader, "RFSFAT16", sub), p.image) << p.name;
        const ImageEntry* by_name = find_entry_by_filename(reader, p.downloadfile);
        ASSERT_NE(by_name, nullptr) << p.name;
        EXPECT_EQ(by_name->sub_type, sub);
        auto loc = entry_location(reader, "RFSFAT16", sub);
        ASSERT_TRUE(loc);
        EXPECT_EQ(loc, entry_location_by_filename(reader, p.downloadfile));
        EXPECT_EQ(loc->length, p.image.size());
        // The location is an absolute place in the file, so a plain range read with it must return
        // the same bytes as the entry read.
        EXPECT_EQ(*read_range(reader, loc->offset, loc->length), p.image);
    }
    EXPECT_FALSE(entry_location(reader, "RFSFAT16", "NOPE"));
    EXPECT_FALSE(entry_location_by_filename(reader, "nope.fex"));
}

TEST(Lookup, MissingEntriesNameWhatWasAskedFor) {
    Opened o(small_spec(0x100));
    ASSERT_TRUE(o.result);
    struct Case {
        tl::expected<Bytes, PackerError> result;
        std::string text;
    };
    // The text depends on how far the lookup came. A known item that the package lacks is named by
    // its two types, an unknown item name is repeated as given, and a search by sub type names
    // just that.
    const Case cases[] = {
        {read_item(o.reader, "gpt"), "File not found: 12345678/1234567890___GPT"},
        {read_item(o.reader, "no_such_item"), "File not found: no_such_item"},
        {read_entry_by_subtype(o.reader, "SYS_CONFIG_BIN00"), "File not found: SYS_CONFIG_BIN00"},
        {read_entry(o.reader, "COMMON", "DTB_CONFIG000000"),
         "File not found: COMMON/DTB_CONFIG000000"},
        {read_entry_range(o.reader, "RFSFAT16", "BOOT_FEX00000000", 0, 4),
         "File not found: RFSFAT16/BOOT_FEX00000000"},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(c.result) << c.text;
        EXPECT_EQ(c.result.error().message(), c.text);
    }
}

TEST(Lookup, ItemTable) {
    struct Row {
        const char* item;
        const char* main;
        const char* sub;
    };
    // The names and both type strings are what callers and packages have to agree on. A change in
    // the table has to be made here as well.
    const Row rows[] = {
        {"fes", "FES", "FES_1-0000000000"},
        {"uboot", "12345678", "UBOOT_0000000000"},
        {"uboot_crash", "12345678", "UBOOT_CRASH_0000"},
        {"mbr", "12345678", "1234567890___MBR"},
        {"gpt", "12345678", "1234567890___GPT"},
        {"sys_config", "COMMON", "SYS_CONFIG100000"},
        {"sys_config_bin", "COMMON", "SYS_CONFIG_BIN00"},
        {"sys_partition", "COMMON", "SYS_CONFIG000000"},
        {"board_config", "COMMON", "BOARD_CONFIG_BIN"},
        {"dtb", "COMMON", "DTB_CONFIG000000"},
        {"boot0_nand", "BOOT", "BOOT0_0000000000"},
        {"boot0_card", "12345678", "1234567890BOOT_0"},
        {"boot0_nor", "12345678", "1234567890BNOR_0"},
        {"bootpkg", "12345678", "BOOTPKG-00000000"},
        {"bootpkg_nor", "12345678", "BOOTPKG-NOR00000"},
    };
    for (const Row& r : rows) {
        auto t = lookup_item(r.item);
        ASSERT_TRUE(t) << r.item;
        EXPECT_EQ(t->main_type, r.main) << r.item;
        EXPECT_EQ(t->sub_type, r.sub) << r.item;
    }
    // Item names are matched by case: FES is a main type, and the item is called fes.
    EXPECT_FALSE(lookup_item("FES"));
    EXPECT_FALSE(lookup_item(""));
}

// ---------------------------------------------------------------------------

TEST(Ranges, ReadsOutsideTheFileOrTheEntryAreInvalidRanges) {
    tb::PackageSpec spec = small_spec(0x300);
    // 2^40 lies far beyond this small file, while the entry's length of 3000 stays plausible, so
    // the offset alone makes the read fail.
    spec.items[1].offset_override = 1ull << 40;  // U-Boot claims to live far beyond the end
    spec.items.push_back(tb::PackageItem::bytes("X", "HUGE", "huge", {1, 2, 3}));
    spec.items.back().length_override = ~0ull;  // and this one to be 16 EiB long
    Opened o(spec);
    ASSERT_TRUE(o.result);
    const std::uint64_t file_size = o.built.size;
    const std::uint64_t rootfs_len = 10000;
    // The appended item has index 4, after the four items of small_spec.
    const std::uint64_t huge_at = o.built.items[4].offset;

    auto uboot = read_item(o.reader, "uboot");
    ASSERT_FALSE(uboot);
    // A whole read reports the file offset as its start and the file size as available.
    EXPECT_EQ(uboot.error(), PackerError(PackerError::InvalidRange{1ull << 40, 3000, file_size}));

    auto past_entry = read_entry_range(o.reader, "RFSFAT16", "ROOTFS_FEX000000", 9000, 1001);
    ASSERT_FALSE(past_entry);
    // A range inside an entry is held against the entry first: 9000 + 1001 is one byte over 10000.
    // Start and available are then relative to the entry, not to the file.
    EXPECT_EQ(past_entry.error(), PackerError(PackerError::InvalidRange{9000, 1001, rootfs_len}));

    auto overflow = read_entry_range(o.reader, "RFSFAT16", "ROOTFS_FEX000000", ~0ull, 2);
    ASSERT_FALSE(overflow);
    // The sum of start and length wraps to 1, which would look like a valid end. The check must
    // not rely on that sum.
    EXPECT_EQ(overflow.error(), PackerError(PackerError::InvalidRange{~0ull, 2, rootfs_len}));

    // Entry offset + start overflowing 64 bits is refused before any read.
    auto wrap = read_entry_range(o.reader, "X", "HUGE", ~0ull - huge_at + 1, 0);
    ASSERT_FALSE(wrap);
    // The start is 2^64 - huge_at, which is inside the claimed length; adding the entry's offset
    // gives exactly 2^64. Even a length of 0 does not excuse it.
    EXPECT_EQ(wrap.error(), PackerError(PackerError::InvalidRange{~0ull - huge_at + 1, 0, ~0ull}));

    // A length the file cannot hold is refused before anything is allocated.
    auto whole = read_entry_by_subtype(o.reader, "HUGE");
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error(), PackerError(PackerError::InvalidRange{huge_at, ~0ull, file_size}));

    auto raw = read_range(o.reader, file_size - 1, 2);
    ASSERT_FALSE(raw);
    EXPECT_EQ(raw.error(), PackerError(PackerError::InvalidRange{file_size - 1, 2, file_size}));
    // Start equal to the file size is allowed for an empty read; one byte from there would be out
    // of range.
    EXPECT_TRUE(read_range(o.reader, file_size, 0));
    EXPECT_TRUE(read_range(o.reader, file_size - 1, 1));

    // The exact end of an entry is fine; so is an empty slice at its end.
    EXPECT_EQ(read_entry_range(o.reader, "RFSFAT16", "ROOTFS_FEX000000", 9000, 1000)->size(),
              1000u);
    EXPECT_TRUE(read_entry_range(o.reader, "RFSFAT16", "ROOTFS_FEX000000", rootfs_len, 0));
}

TEST(Ranges, NothingReadsWithoutAnOpenPackage) {
    ImageReader reader;
    EXPECT_TRUE(read_range(reader, 0, 1).error().is<PackerError::ImageNotLoaded>());
    EXPECT_TRUE(read_item(reader, "fes").error().is<PackerError::ImageNotLoaded>());
    EXPECT_TRUE(read_entry(reader, "A", "B").error().is<PackerError::ImageNotLoaded>());
    EXPECT_TRUE(read_entry_by_subtype(reader, "B").error().is<PackerError::ImageNotLoaded>());
    EXPECT_TRUE(read_entry_range(reader, "A", "B", 0, 1).error().is<PackerError::ImageNotLoaded>());
    // The location lookup has no error to give; without a package it simply finds nothing.
    EXPECT_FALSE(entry_location(reader, "A", "B"));
    // An unknown item name is reported as such even before anything is open.
    EXPECT_EQ(read_item(reader, "nope").error().message(), "File not found: nope");
}

TEST(Ranges, PackageThatShrinksAfterOpeningGivesInvalidRange) {
    Opened o(small_spec(0x100));
    ASSERT_TRUE(o.result);
    const std::uint64_t rootfs_at = o.built.items[3].offset;
    // Cuts the file 100 bytes into the entry while the reader is open. The entry table in memory
    // still says 10000 bytes.
    std::filesystem::resize_file(o.built.path, rootfs_at + 100);
    auto r = read_entry_range(o.reader, "RFSFAT16", "ROOTFS_FEX000000", 50, 100);
    ASSERT_FALSE(r);
    // The range fits the entry, so the failure comes from the file check. It reports absolute
    // offsets and the present size, which means that the size known at opening is not enough.
    EXPECT_EQ(r.error(),
              PackerError(PackerError::InvalidRange{rootfs_at + 50, 100, rootfs_at + 100}));
    EXPECT_EQ(r.error().message(),
              fmt::format("Invalid data range: start={}, length=100, available={}", rootfs_at + 50,
                          rootfs_at + 100));
    // What is still there reads fine.
    EXPECT_TRUE(read_entry_range(o.reader, "RFSFAT16", "ROOTFS_FEX000000", 0, 100));
}

TEST(Ranges, LargeGeneratedItemStreamsInSlices) {
    // 40 MiB read in 3 MiB slices gives 13 full ones and a last one of 1 MiB, so a short final
    // read is covered.
    constexpr std::uint64_t kLen = 40ull << 20;
    tb::PackageSpec spec;
    spec.header_version = 0x300;
    spec.items.push_back(tb::PackageItem::generated("RFSFAT16", "ROOTFS_FEX000000", "rootfs.fex",
                                                    kLen, tb::pattern_generator(9)));
    Opened o(spec);
    ASSERT_TRUE(o.result);
    std::vector<std::uint8_t> slice(3 << 20), expect(slice.size());
    for (std::uint64_t at = 0; at < kLen; at += slice.size()) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(slice.size(), kLen - at));
        ASSERT_TRUE(
            read_entry_range_into(o.reader, "RFSFAT16", "ROOTFS_FEX000000", at, {slice.data(), n}));
        // Works out the expected bytes for this position from the seed 9 that generated the item,
        // so no second copy of the 40 MiB is needed.
        tb::fill_pattern(9, at, {expect.data(), n});
        ASSERT_TRUE(std::equal(slice.begin(), slice.begin() + static_cast<std::ptrdiff_t>(n),
                               expect.begin()))
            << "at " << at;
    }
}

// ---------------------------------------------------------------------------

TEST(DownloadFileSubtype, Table) {
    struct Case {
        const char* name;
        const char* sub;
    };
    // The name is upper-cased, the dot becomes an underscore, and the result is cut or filled with
    // the digit 0 to 16 bytes. The limit counts bytes but never splits a character: nine é of two
    // bytes each keep eight. One expected string is written in two pieces because the A after \x89
    // would otherwise be read as part of the hex escape.
    const Case cases[] = {
        {"rootfs.fex", "ROOTFS_FEX000000"},
        {"boot-resource.fex", "BOOT-RESOURCE_FE"},
        {"a.b", "A_B0000000000000"},
        {"", "0000000000000000"},
        {"env.fex", "ENV_FEX000000000"},
        {"verylongname_more_than_16.fex", "VERYLONGNAME_MOR"},
        {"straße.img", "STRASSE_IMG00000"},  // full case mapping: ß -> SS
        {"éa.fex",
         "\xC3\x89"
         "A_FEX000000000"},  // É is two bytes
        {"ééééééééé", "\xC3\x89\xC3\x89\xC3\x89\xC3\x89\xC3\x89\xC3\x89\xC3\x89\xC3\x89"},
        {"aaaaaaaaaaaaaaaé", "AAAAAAAAAAAAAAA0"},  // É would end at byte 17: cut, then padded
    };
    for (const Case& c : cases) {
        const std::string got = download_file_subtype(c.name);
        EXPECT_EQ(got, c.sub) << c.name;
        // Counts bytes, since the sub type field in the package is 16 bytes wide whatever
        // characters it holds.
        EXPECT_EQ(got.size(), 16u) << c.name;
    }
}

}  // namespace
}  // namespace kaldur
