// The raw subcommand: the raw MBR (fields, per-copy CRC), the preparation's
// derived values and refusals, and whole runs against the emulated device
// through the flash engine in virtual time.
#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>

#include "commands/raw.hpp"
#include "convert_support.hpp"
#include "flash_rig.hpp"

namespace kaldur::test {
namespace {

namespace emu = q880::emu;
// Type under which the emulated device keeps the MBR it was sent; the run tests fetch it back with
// special_target.
constexpr std::uint32_t kMbrType = 0x7F01;
// Sector count at which 32-bit sector numbers wrap. Logic-offset mode places the image at this
// value minus the offset.
constexpr std::uint64_t k2p32 = 4294967296ULL;

std::uint32_t now32() {
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// Every field of every copy, and that copies differ only in index and CRC.
void expect_raw_mbr(const Bytes& mbr, std::uint32_t copies, std::uint64_t start,
                    std::uint64_t sectors) {
    // A failed ASSERT in this void helper leaves only the helper; the calling test goes on.
    ASSERT_EQ(mbr.size(), copies * 16384ULL);
    const std::uint32_t stamp = le32(mbr, 28);
    // The subtraction is unsigned: a stamp later than the clock wraps to a huge value, so this
    // rejects future stamps as well as those older than ten minutes.
    EXPECT_LE(now32() - stamp, 600u);
    for (std::uint32_t i = 0; i < copies; ++i) {
        SCOPED_TRACE(i);
        const auto block = slice(mbr, i * 16384ULL, 16384);
        // The CRC covers everything after itself, including the copy index at offset 20, so it has
        // to be computed separately for each copy.
        EXPECT_EQ(le32(block, 0), reference_crc32(block.subspan(4)));
        EXPECT_EQ(le32(block, 4), 0x200u);
        EXPECT_EQ(std::string(block.begin() + 8, block.begin() + 16), "softw411");
        EXPECT_EQ(le32(block, 16), copies);
        EXPECT_EQ(le32(block, 20), i);
        EXPECT_EQ(le32(block, 24), 1u);
        EXPECT_EQ(le32(block, 28), stamp);
        // 64-bit values are split with the high word first, each word being little-endian: start
        // 0x1FFFF6000 is stored as 1, then 0xFFFF6000.
        EXPECT_EQ(le32(block, 32), static_cast<std::uint32_t>(start >> 32));
        EXPECT_EQ(le32(block, 36), static_cast<std::uint32_t>(start));
        EXPECT_EQ(le32(block, 40), static_cast<std::uint32_t>(sectors >> 32));
        EXPECT_EQ(le32(block, 44), static_cast<std::uint32_t>(sectors));
        const Bytes classname = {'D', 'I', 'S', 'K', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        const Bytes name = {'r', 'a', 'w', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        EXPECT_TRUE(std::ranges::equal(block.subspan(48, 16), classname));
        EXPECT_TRUE(std::ranges::equal(block.subspan(64, 16), name));
        // The name ends at offset 79; from there to the end of the 16 KiB block everything must be
        // zero, so stray data of a further entry would show here.
        EXPECT_TRUE(all_equal(block.subspan(80), 0));
    }
}

// Start and length both need more than 32 bits, so a lost high word or swapped halves would show.
// The start equals 2^33 - 40960.
TEST(RawMbr, FieldsAndCopies) {
    for (std::uint32_t copies : {1u, 4u}) {
        auto mbr = build_raw_mbr(copies, 0x1FFFF6000ULL, 0x100000002ULL);
        ASSERT_TRUE(mbr);
        expect_raw_mbr(*mbr, copies, 0x1FFFF6000ULL, 0x100000002ULL);
    }
}

// 1024 copies of 16 KiB make 16 MiB, the largest size accepted. The second count would ask for
// almost 64 TiB, so the count has to be checked before memory is requested.
TEST(RawMbr, CopyCountBeyondTheMbrAreaIsRefusedWithoutReserving) {
    for (std::uint32_t copies : {1025u, 0xFFFFFFFFu}) {
        auto mbr = build_raw_mbr(copies, 0, 1);
        ASSERT_FALSE(mbr);
        EXPECT_EQ(mbr.error(), "Unable to allocate MBR copy data");
    }
    EXPECT_TRUE(build_raw_mbr(1024, 0, 1));
}

// Checks the plan that run_raw_flash returns, with no device involved. Both file builders write to
// fixed names in the fixture's directory, so a second call to either replaces the file that an
// earlier returned path points to.
class RawPrepare : public ::testing::Test {
  protected:
    std::filesystem::path package(std::optional<Bytes> mbr = std::nullopt) {
        tsup::TypicalPackageOptions po;
        po.partitions = {};
        tsup::TypicalPackage pkg = tsup::typical_package(po);
        if (mbr)
            set_item(pkg.spec, tsup::items::kMbr[0], tsup::items::kMbr[1], "sunxi_mbr.fex", *mbr);
        const auto path = dir_ / "boot.img";
        pkg.write(path);
        return path;
    }
    std::filesystem::path image(std::size_t size) {
        const auto path = dir_ / "disk.raw";
        write_file(path, tsup::pattern_bytes(77, size));
        return path;
    }
    // Builds a single block whose count field at offset 16 can claim any number of copies. The CRC
    // is computed after the count is patched, since the count lies in the range it covers;
    // flipping its lowest bit gives the bad-CRC variant.
    static Bytes mbr_with_copies(std::uint32_t copies, bool good_crc) {
        tsup::MbrSpec spec;
        spec.copies = 1;
        spec.entries = {{"boot", "DISK", 32768, 1024}};
        Bytes b = tsup::build_sunxi_mbr(spec);
        for (int i = 0; i < 4; ++i)
            b[16 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(copies >> (8 * i));
        const std::uint32_t crc = tsup::sunxi_mbr_crc(b) ^ (good_crc ? 0u : 1u);
        for (int i = 0; i < 4; ++i)
            b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (8 * i));
        return b;
    }
    TempDir dir_;
};

// In logic-offset mode the copy count comes from the package's MBR, provided that it is long
// enough, its CRC matches and the count is not 0; otherwise it falls back to 1 without an error.
// Command mode uses 1 copy and start 0 whatever the package or the offset says.
TEST_F(RawPrepare, DerivedValues) {
    struct Case {
        const char* name;
        RawMode mode;
        RawStorage storage;
        std::optional<std::uint64_t> logic;
        std::optional<Bytes> mbr;
        std::uint64_t start;
        std::uint32_t copies;
    };
    // Without an explicit offset the storage kind picks one: 40960 sectors for Sdmmc and Ufs gives
    // start 4294926336, and 2106 for Nor gives 4294965190. The start is not reduced modulo 2^32,
    // so offset 0 yields 4294967296 itself. The short MBR of 16383 bytes lacks one byte of a whole
    // block.
    const std::vector<Case> cases = {
        {"command", RawMode::Command, RawStorage::Sdmmc, 100, std::nullopt, 0, 1},
        {"sdmmc default, package MBR with 4 copies",
         RawMode::LogicOffset,
         RawStorage::Sdmmc,
         {},
         std::nullopt,
         k2p32 - 40960,
         4},
        {"ufs default", RawMode::LogicOffset, RawStorage::Ufs, {}, std::nullopt, k2p32 - 40960, 4},
        {"nor default", RawMode::LogicOffset, RawStorage::Nor, {}, std::nullopt, k2p32 - 2106, 4},
        {"offset 0 wraps to 2^32", RawMode::LogicOffset, RawStorage::Sdmmc, 0, std::nullopt, k2p32,
         4},
        {"offset 2^32", RawMode::LogicOffset, RawStorage::Sdmmc, k2p32, std::nullopt, 0, 4},
        {"package MBR with a bad CRC",
         RawMode::LogicOffset,
         RawStorage::Sdmmc,
         {},
         mbr_with_copies(4, false),
         k2p32 - 40960,
         1},
        {"package MBR with copy 0",
         RawMode::LogicOffset,
         RawStorage::Sdmmc,
         {},
         mbr_with_copies(0, true),
         k2p32 - 40960,
         1},
        {"package MBR too short",
         RawMode::LogicOffset,
         RawStorage::Sdmmc,
         {},
         Bytes(16383, 0),
         k2p32 - 40960,
         1},
        {"command mode ignores the package MBR",
         RawMode::Command,
         RawStorage::Sdmmc,
         {},
         mbr_with_copies(7, true),
         0,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawOptions o;
        o.firmware = package(c.mbr);
        o.image = image(1000);
        o.mode = c.mode;
        o.storage = c.storage;
        o.logic_offset = c.logic;
        o.bus = 2;
        o.port = 7;
        auto plan = run_raw_flash(o);
        ASSERT_TRUE(plan) << plan.error();
        const FlashOptions& f = plan->options;
        ASSERT_TRUE(f.custom_mbr);
        // The 1000 image bytes round up to 2 sectors in the MBR, while the external partition
        // below keeps the exact byte size.
        expect_raw_mbr(f.custom_mbr->mbr, c.copies, c.start, 2);
        ASSERT_EQ(f.custom_mbr->external_partitions.size(), 1u);
        const ExternalPartition& p = f.custom_mbr->external_partitions[0];
        EXPECT_EQ(p.name, "raw");
        EXPECT_EQ(p.path, o.image);
        EXPECT_EQ(p.start_sector, c.start);
        EXPECT_EQ(p.size, 1000u);
        EXPECT_EQ(p.wrap, c.mode == RawMode::LogicOffset);
        EXPECT_FALSE(f.partitions);
        EXPECT_EQ(f.bus, 2);
        EXPECT_EQ(f.port, 7);
        EXPECT_FALSE(f.verify);
        EXPECT_EQ(f.mode, FlashMode::FullErase);
        EXPECT_EQ(f.post_action, PostAction::Reboot);
        // The plan carries the opened package along with the options.
        EXPECT_TRUE(plan->package.loaded());
    }
}

TEST_F(RawPrepare, Refusals) {
    const auto fw = package();
    const auto img = image(512);
    write_file(dir_ / "empty.raw", Bytes{});
    write_file(dir_ / "plain.img", tsup::pattern_bytes(3, 2048));
    struct Case {
        const char* name;
        std::function<void(RawOptions&)> set;
        std::string error;
    };
    // The copy-count case has to stay last: its setter calls package() again, which overwrites the
    // boot.img that fw also names, so a later case would start from that altered package. Its CRC
    // is good, so the count 0x7FFFFFFF is believed and then exceeds the limit of 1024 copies. An
    // offset of exactly 2^32 is still accepted, hence the + 1 in the offset case.
    const std::vector<Case> cases = {
        {"no firmware", [&](RawOptions& o) { o.firmware = dir_ / "none.img"; },
         fmt::format("Firmware file not found: {}", (dir_ / "none.img").string())},
        {"no image", [&](RawOptions& o) { o.image = dir_ / "none.raw"; },
         fmt::format("Raw image file not found: {}", (dir_ / "none.raw").string())},
        {"empty image", [&](RawOptions& o) { o.image = dir_ / "empty.raw"; }, "Raw image is empty"},
        {"not a package", [&](RawOptions& o) { o.firmware = dir_ / "plain.img"; },
         "Failed to load firmware: Encrypted firmware not supported"},
        {"offset past 2^32", [](RawOptions& o) { o.logic_offset = k2p32 + 1; },
         "Logic offset must be between 0 and 4294967296 sectors"},
        {"copy count no MBR area holds",
         [&](RawOptions& o) { o.firmware = package(mbr_with_copies(0x7FFFFFFF, true)); },
         "Unable to allocate MBR copy data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from valid options and changes one of them, so the error can be traced
        // to that change.
        RawOptions o;
        o.firmware = fw;
        o.image = img;
        c.set(o);
        auto plan = run_raw_flash(o);
        ASSERT_FALSE(plan);
        EXPECT_EQ(plan.error(), c.error);
    }
}

// Runs the whole command against the emulated device. The hook given to run_raw_with puts the
// rig's clock into the flash context, so that waits pass in virtual time, and the rig's reporter
// collects the log lines that the tests compare.
class RawRun : public ::testing::Test {
  protected:
    tl::expected<void, std::string> run(const RawOptions& o) {
        return run_raw_with(o, rig_.reporter(),
                            [this](FlashContext& c) { c.clock = rig_.flash_clock(); });
    }
    std::filesystem::path boot_package() {
        const auto path = rig_.dir() / "boot.img";
        tsup::typical_package().write(path);
        return path;
    }
    FlashRig rig_;
};

TEST_F(RawRun, CommandModeWritesTheImageFromSectorZero) {
    auto dev = rig_.plug(fes_config(0));
    // 3 MiB is 6144 sectors and the 700 extra bytes need 2 more, so the MBR must say 6146. Only
    // 188 bytes of the last sector belong to the image.
    const Bytes disk = tsup::pattern_bytes(31, 3 * 1024 * 1024 + 700);  // ends mid-sector
    const auto img = rig_.dir() / "disk.raw";
    write_file(img, disk);
    RawOptions o;
    o.firmware = boot_package();
    o.image = img;
    o.mode = RawMode::Command;
    auto r = run(o);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(dev->protocol_errors().empty());
    EXPECT_TRUE(dev->read_storage(0, disk.size()) == disk);
    // Writes may reach the end of the partly filled last sector, at byte 3146752, but no further.
    for (const emu::Extent& e : dev->storage_extents())
        EXPECT_LE(e.end, (disk.size() + 511) / 512 * 512);

    auto mbr = dev->special_target(kMbrType);
    ASSERT_TRUE(mbr);
    expect_raw_mbr(*mbr, 1, 0, (disk.size() + 511) / 512);

    const auto lines = rig_.lines_without_debug();
    // Stops the test before the indexing below could run off a short log.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "[INFO] Loading boot firmware: " + o.firmware.string());
    EXPECT_EQ(lines[1], "[INFO] Loading raw image: " + img.string());
    EXPECT_EQ(lines[lines.size() - 2], "");
    EXPECT_EQ(lines.back(), "[OKAY] Raw image flashed successfully");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[OKAY] Device will reboot"), lines.end())
        << fmt::format("{}", fmt::join(lines, "\n"));
}

TEST_F(RawRun, LogicOffsetModeFromFelLandsBelowTheWrap) {
    auto dev = rig_.plug();
    const Bytes disk = tsup::pattern_bytes(32, 256 * 1024);
    const auto img = rig_.dir() / "disk.raw";
    write_file(img, disk);
    RawOptions o;
    o.firmware = boot_package();
    o.image = img;
    // Mode and offset keep their defaults, which lead to logic-offset placement with the 2106
    // sectors for Nor.
    o.storage = RawStorage::Nor;
    auto r = run(o);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(dev->protocol_errors().empty());
    const std::uint64_t start = k2p32 - 2106;
    // The image covers sectors 4294965190 to 4294965701, all below 2^32. read_storage takes a byte
    // offset, hence the factor 512; start is 64 bits wide so that the product fits.
    EXPECT_TRUE(dev->read_storage(start * 512, disk.size()) == disk);

    auto mbr = dev->special_target(kMbrType);
    ASSERT_TRUE(mbr);
    expect_raw_mbr(*mbr, 4, start, 512);  // the package's MBR has 4 copies
    EXPECT_EQ(rig_.lines_without_debug().back(), "[OKAY] Raw image flashed successfully");
}

// A failure to open the device is both logged as an [ERRO] line and returned. A preparation
// failure is only returned: the last line is still the one about loading the image, so showing the
// error is left to the caller.
TEST_F(RawRun, FailuresAreReportedAndReturned) {
    // No device on the bus.
    const auto img = rig_.dir() / "disk.raw";
    write_file(img, tsup::pattern_bytes(33, 4096));
    RawOptions o;
    o.firmware = boot_package();
    o.image = img;
    auto r = run(o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to open device: Device not found");
    const auto lines = rig_.lines_without_debug();
    EXPECT_EQ(lines.back(), "[ERRO] Raw flash failed: Failed to open device: Device not found");

    // A preparation failure returns before any device is touched.
    o.image = rig_.dir() / "missing.raw";
    // There is still no device, yet the error names the image, which shows that preparation comes
    // before opening the device.
    r = run(o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Raw image file not found: " + o.image.string());
    EXPECT_EQ(rig_.lines_without_debug().back(), "[INFO] Loading raw image: " + o.image.string());
}

}  // namespace
}  // namespace kaldur::test
