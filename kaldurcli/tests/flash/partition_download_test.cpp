// Partition downloads against the emulated device: sparse streaming, raw pieces,
// verification outcomes, sector ranges and external partitions.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <utility>

#include "firmware/sparse_format.hpp"
#include "firmware/sunxi_mbr.hpp"
#include "flash/fes_handler/partition/download.hpp"
#include "flash/fes_handler/partition/selection.hpp"
#include "flash_rig.hpp"

namespace kaldur {
namespace {

using namespace std::chrono_literals;
namespace emu = q880::emu;
namespace tsup = q880::testsupport;
using test::FlashRig;
using C = tsup::SparseChunk;

// Writes planned partitions to an emulated FES device, then compares its storage, its request
// records and the log lines with what the plan should give. sparse_plan and raw_plan describe a
// partition, and the package builder turns plans into a file. DirectDownload hands one such
// partition straight to download_partition, while the plain tests go through a whole flash run and
// so also see its range checks and its cleanup. ExternalCase adds an image outside the package
// with an MBR of its own. Faults must be injected after the device is plugged in and before the
// download starts.
bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// One package partition written straight through download_partition on a FES
// device, so that the only verify requests are the partition's own.
class DirectDownload : public ::testing::Test {
  protected:
    // Runs before each test, and tests with several cases call it again by hand for a fresh
    // device. The rig stays the same object, while dev and handle are replaced.
    void SetUp() override {
        dev = rig.plug(test::fes_config(0));
        auto opened = dev_open(1, 3);
        ASSERT_TRUE(opened) << opened.error();
        handle = std::move(*opened);
        // A whole run switches flash access on by itself; this fixture goes around it, so the
        // switch is made here.
        ASSERT_TRUE(dev_flash_access(handle.device(), true));
    }

    // Takes one plan the whole way: build the package, write and open it, pick the partition from
    // its MBR, download it. The package, reader and chosen partition are kept as members for the
    // tests to look at. Setup trouble is thrown, because ASSERT macros work only in functions
    // returning void, and the returned error is left to mean a failed download.
    tl::expected<void, FlashError> download(const tsup::PartitionPlan& plan, bool verify = true) {
        tsup::TypicalPackageOptions o;
        o.partitions = {plan};
        package = tsup::typical_package(o);
        const auto built = package.write(rig.dir() / "part.img");
        if (!open_image(reader, built.path.string())) throw std::runtime_error("open");
        const auto mbr = parse_sunxi_mbr(package.mbr);
        FlashOptions options;
        const ProgressReporter reporter = rig.reporter(true);
        const auto chosen = select_partitions(reporter, reader, mbr->partitions, options);
        if (chosen.size() != 1) throw std::runtime_error("partition not chosen");
        partition = chosen[0];
        PartitionProgress progress(reporter);
        DevicePartitionSink sink(handle.device(), progress);
        PartitionDownloadContext ctx{reporter, reader, sink, progress, verify};
        auto r = download_partition(ctx, partition);
        // Copied out before the local progress object goes away, and on failure too: a test checks
        // how much was written when the final verification failed.
        bytes_done = progress.bytes_done();
        return r;
    }

    // Keeps the device's order, so a test can match the requests by index against the runs it
    // expects.
    std::vector<emu::VerifyRecord> value_verifies() const {
        std::vector<emu::VerifyRecord> v;
        for (const auto& r : dev->verifies()) {
            if (r.by_value) v.push_back(r);
        }
        return v;
    }

    // Members are destroyed from the last to the first, so the handle goes before the rig whose
    // device it was opened on.
    FlashRig rig;
    std::shared_ptr<emu::EmulatedDevice> dev;
    DeviceHandle handle;
    tsup::TypicalPackage package;
    ImageReader reader;
    FlashPartition partition;
    std::uint64_t bytes_done = 0;
};

// The default capacity of 65536 sectors is 32 MiB. The largest random image below, 11 chunks of at
// most 600 KiB, stays well under it.
tsup::PartitionPlan sparse_plan(std::vector<C> chunks, std::uint32_t block = 4096,
                                std::uint64_t sectors = 65536) {
    tsup::PartitionPlan p;
    p.name = "system";
    p.downloadfile = "system.fex";
    p.size_sectors = sectors;
    tsup::SparseSpec s;
    s.block_size = block;
    s.chunks = std::move(chunks);
    p.sparse = s;
    return p;
}

// The file name ties the partition to its package item: boot.fex is stored under the sub type
// BOOT_FEX00000000. Empty bytes still set raw, which gives a partition with an image of no length.
tsup::PartitionPlan raw_plan(tsup::Bytes bytes, std::string name = "boot") {
    tsup::PartitionPlan p;
    p.name = name;
    p.downloadfile = name + ".fex";
    p.size_sectors = 65536;
    p.raw = std::move(bytes);
    return p;
}

// Random chunk lists whose RAW bodies cross the 256 KiB input blocks: the storage
// ends up as simg2img expands the image, and each run of consecutive RAW chunks
// costs exactly one verify request, over the whole run.
TEST_F(DirectDownload, RandomSparseImagesLandAsSimg2imgExpandsThem) {
    // A fixed seed makes the same twelve images on every run, so a failing round can be repeated.
    std::mt19937 rng(77);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        // The framework has already called SetUp for round 0.
        if (round > 0) SetUp();
        const std::uint32_t block = 512u << (rng() % 4);
        std::vector<C> chunks;
        struct Run {
            std::uint64_t sector, bytes;
        };
        std::vector<Run> runs;
        std::uint64_t sector = 65536 * 0 + 32768;  // the package's first partition sector
        bool in_run = false;
        const int count = 2 + static_cast<int>(rng() % 10);
        for (int i = 0; i < count; ++i) {
            const unsigned kind = rng() % 5;
            if (kind <= 1) {
                // Between one block and 600 KiB. With 4096-byte blocks that is up to 150 blocks,
                // or 614400 bytes, enough to cross more than one input block of 262144 bytes.
                const std::size_t bytes = (1 + rng() % (600 * 1024 / block)) * block;
                chunks.push_back(C::raw_data(tsup::pattern_bytes(rng(), bytes)));
                // A run opens at its first RAW chunk and later ones just lengthen it. RAW bodies
                // of 4096 and 8192 bytes at sector 32768 make one run of 12288 bytes, and the next
                // chunk starts at sector 32792.
                if (!in_run) runs.push_back({sector, 0});
                runs.back().bytes += bytes;
                in_run = true;
                sector += bytes / 512;
                continue;
            }
            // Any other kind closes the run, even a CRC32 chunk, which takes up no sectors.
            in_run = false;
            if (kind == 2) {
                const std::uint32_t blocks = 1 + rng() % 40;
                chunks.push_back(C::fill(static_cast<std::uint32_t>(rng()), blocks));
                sector += std::uint64_t{blocks} * block / 512;
            } else if (kind == 3) {
                const std::uint32_t blocks = 1 + rng() % 40;
                chunks.push_back(C::dont_care(blocks));
                sector += std::uint64_t{blocks} * block / 512;
            } else {
                chunks.push_back(C::crc32());
            }
        }
        const auto plan = sparse_plan(chunks, block);
        auto r = download(plan);
        ASSERT_TRUE(r) << r.error().message();
        const tsup::TypicalPartition* tp = package.partition("system");
        const auto expanded = test::simg2img(tp->image, rig.dir().path());
        // The gaps left by DONT_CARE chunks are compared as well, so storage never written has to
        // read like the holes in the expanded image.
        EXPECT_TRUE(dev->read_storage(tp->start_sector * 512, expanded.size()) == expanded);
        const auto verifies = value_verifies();
        // An assertion, since the loop below indexes both lists by the same number.
        ASSERT_EQ(verifies.size(), runs.size());
        for (std::size_t i = 0; i < runs.size(); ++i) {
            EXPECT_EQ(verifies[i].address, runs[i].sector) << i;
            EXPECT_EQ(verifies[i].length, runs[i].bytes) << i;
        }
        EXPECT_TRUE(has_line(rig.lines(), "[OKAY] Partition system flashed (sparse)"));
        // The old device is closed and taken off the bus before the next round plugs in another.
        handle.close();
        rig.bus().unplug(dev);
    }
}

TEST_F(DirectDownload, SparseVerifyMismatchMidStreamEndsThePartition) {
    const auto a = tsup::pattern_bytes(1, 8192);
    const auto b = tsup::pattern_bytes(2, 4096);
    dev->inject_verify_faults(1, {emu::VerifyFault::Kind::WrongChecksum, 0});
    // The DONT_CARE chunk ends the first RAW run, so the checksum of a is settled in the middle of
    // the stream, with b still to come.
    auto r = download(sparse_plan({C::raw_data(a), C::dont_care(1), C::raw_data(b)}));
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error().message(),
        fmt::format("Invalid firmware format: Checksum mismatch: local=0x{:08x}, device=0x00000000",
                    sparse_add_sum(a, 0)));
    EXPECT_TRUE(has_line(rig.lines(),
                         "[INFO] Verifying previous RAW chunk at sector 0x8000, size 8192 bytes"));
    // A second request would mean that the stream had gone on to b after the mismatch.
    EXPECT_EQ(value_verifies().size(), 1u);
}

// A final checksum the device does not confirm is the partition's failure: its
// warning, then the error naming it, and no line that says it was flashed.
TEST_F(DirectDownload, SparseFinalVerificationFailureFailsThePartition) {
    const auto a = tsup::pattern_bytes(1, 8192);
    struct Case {
        emu::VerifyFault fault;
        std::string warning;
    };
    // Each fault has its own warning, but both must end in the same error. The sparse messages pad
    // checksums to eight digits, so a zero from the device reads 0x00000000.
    const Case cases[] = {
        {{emu::VerifyFault::Kind::WrongChecksum, 0},
         fmt::format("[WARN] Partition system checksum mismatch: local=0x{:08x}, device=0x00000000",
                     sparse_add_sum(a, 0))},
        {{emu::VerifyFault::Kind::InvalidFlag, std::nullopt},
         "[WARN] Partition system verification failed: invalid CRC flag"},
    };
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.warning);
        if (!first) SetUp();
        first = false;
        dev->inject_verify_faults(1, c.fault);
        // The RAW chunk comes last, so nothing in the stream closes its run and the check is left
        // to the final step. The two FILL blocks of 4096 bytes and the 8192 RAW bytes add up to
        // the 16384 expected in bytes_done.
        auto r = download(sparse_plan({C::fill(5, 2), C::raw_data(a)}));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), FlashError::verification_failed("system"));
        EXPECT_EQ(r.error().message(), "Partition verification failed: system");
        const auto lines = rig.lines();
        EXPECT_TRUE(has_line(lines, "[INFO] Verifying final chunk for partition system"));
        EXPECT_TRUE(has_line(lines, c.warning));
        EXPECT_FALSE(has_line(lines, "[OKAY] Partition system flashed (sparse)"));
        EXPECT_EQ(bytes_done, 16384u);  // written, but not confirmed
    }
}

TEST_F(DirectDownload, SparseVerificationOffSendsNoVerifyRequest) {
    // Two RAW runs with a gap between them would normally cost one request mid-stream and another
    // at the end; with verify false neither may be sent.
    ASSERT_TRUE(download(sparse_plan({C::raw_data(tsup::pattern_bytes(1, 4096)), C::dont_care(1),
                                      C::raw_data(tsup::pattern_bytes(2, 4096))}),
                         false));
    EXPECT_TRUE(value_verifies().empty());
    for (const auto& l : rig.lines()) EXPECT_EQ(l.find("Verif"), std::string::npos) << l;
}

TEST_F(DirectDownload, RawVerificationOutcomes) {
    // Six bytes are one whole 4-byte word and two bytes over. Host and device have to count those
    // two alike, or the first download below would fail its verification.
    const auto data = tsup::pattern_bytes(8, 6);  // a partial last word
    EXPECT_TRUE(download(raw_plan(data)));
    EXPECT_TRUE(has_line(rig.lines(), "[INFO] Verifying partition boot..."));
    EXPECT_TRUE(has_line(rig.lines(), "[OKAY] Partition boot verified"));
    const std::uint32_t local = sparse_add_sum(data, 0);

    // Every further outcome gets a new device, so no fault or record of the case before can reach
    // it.
    SetUp();
    dev->inject_verify_faults(1, {emu::VerifyFault::Kind::WrongChecksum, 0});
    EXPECT_EQ(download(raw_plan(data)), tl::unexpected(FlashError::verification_failed("boot")));
    EXPECT_TRUE(has_line(
        rig.lines(),
        fmt::format("[WARN] Partition boot checksum mismatch: local=0x{:x}, device=0x0", local)));

    SetUp();
    dev->inject_verify_faults(1, {emu::VerifyFault::Kind::InvalidFlag, std::nullopt});
    EXPECT_EQ(download(raw_plan(data)), tl::unexpected(FlashError::verification_failed("boot")));
    EXPECT_TRUE(has_line(rig.lines(), "[WARN] Partition boot verification failed"));

    SetUp();
    EXPECT_TRUE(download(raw_plan(data), false));
    // Without verification the closing line says flashed instead of verified.
    EXPECT_TRUE(has_line(rig.lines(), "[OKAY] Partition boot flashed"));
}

// A package cut short once the run has checked it: the piece's read fails while
// the download is under way, which is a partition failure, not a USB one.
TEST(RawRead, PackageShrinkingDuringTheRunIsAReadFailure) {
    FlashRig rig;
    tsup::TypicalPackageOptions o;
    o.partitions = {raw_plan(tsup::pattern_bytes(3, 200 * 1024), "boot")};
    const auto pkg = tsup::typical_package(o);
    const auto built = pkg.write(rig.dir() / "fw.img");
    auto dev = rig.plug(test::fes_config());
    FlashContext ctx = rig.context(built.path, {});
    const auto& image = built.items.back();  // the partition image is the last item
    ASSERT_EQ(image.sub_type, "BOOT_FEX00000000");
    // Cut at the pause before the MBR verification, after the checks of the package.
    const auto sleep = ctx.clock.sleep;
    bool cut = false;
    ctx.clock.sleep = [&](FlashDuration d) {
        // exchange returns the old value, so the file is cut at the first sleep only. Of the 200
        // KiB image 100 KiB remain: the read of bytes 0 to 65535 succeeds, and the next, which
        // would end at 131072, goes past 102400.
        if (!std::exchange(cut, true))
            std::filesystem::resize_file(built.path, image.offset + 100 * 1024);
        sleep(d);
    };
    auto r = run_flash(ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), FlashError::Kind::PartitionDownloadFailed);
    // Offset 0 is where the download's piece begins, whereas start is the position of the failed
    // 64 KiB read in the package file.
    EXPECT_EQ(r.error().message(),
              fmt::format(
                  "Partition download failed: Failed to read boot at offset 0: Invalid data range: "
                  "start={}, length=65536, available={}",
                  image.offset + 65536, image.offset + 100 * 1024));
    EXPECT_EQ(dev->storage_bytes_written(), 65536u);  // the first chunk had gone out
}

// An image found only by its file name (stored under another sub type) is read
// from where it was found, raw or sparse alike.
TEST(RawRead, ImagesFoundByFileNameAreWrittenFromThere) {
    FlashRig rig;
    tsup::TypicalPackageOptions o;
    o.partitions = {raw_plan(tsup::pattern_bytes(3, 70 * 1024), "boot"),
                    sparse_plan({C::raw_data(tsup::pattern_bytes(4, 8192)), C::fill(9, 1)})};
    tsup::TypicalPackage pkg = tsup::typical_package(o);
    // Renamed after the package is built and before it is written, so the partitions' file names
    // no longer lead to these sub types and the lookup has to fall back on the items' file names.
    pkg.item("RFSFAT16", "BOOT_FEX00000000")->sub_type = "VENDOR_BOOT_IMG0";
    pkg.item("RFSFAT16", "SYSTEM_FEX000000")->sub_type = "VENDOR_SYS_IMG00";
    auto dev = rig.plug(test::fes_config(0));
    auto r = rig.run(pkg.write(rig.dir() / "fw.img").path, {});
    ASSERT_TRUE(r) << r.error().message();
    const auto expected = test::expected_storage(pkg, 0);
    EXPECT_TRUE(dev->read_storage(0, expected.end) == expected.bytes);
    // Shows that the format was also detected at the place where the image was found.
    EXPECT_TRUE(has_line(rig.lines(), "[INFO] Partition system is in sparse format"));
    EXPECT_TRUE(has_line(rig.lines(), "[OKAY] Partition boot verified"));
}

TEST_F(DirectDownload, EmptyPartitionSendsNothing) {
    ASSERT_TRUE(download(raw_plan({})));
    const auto lines = rig.lines();
    EXPECT_TRUE(has_line(lines, "[INFO] Flashing partition: boot (0 bytes at sector 32768)"));
    EXPECT_TRUE(has_line(lines, "[OKAY] Partition boot is empty"));
    // Not even a download of no length is sent, and no checksum is asked for.
    EXPECT_TRUE(dev->downloads().empty());
    EXPECT_TRUE(dev->verifies().empty());
}

// A raw package partition that starts below 2^32 sectors but ends past
// 0xFFFFFFFF would wrap to sector 0 inside its download: refused, nothing written.
TEST(RawRange, PartitionEndingPastTheSectorRangeIsRefusedBeforeAnyWrite) {
    FlashRig rig;
    tsup::TypicalPackageOptions o;
    o.first_partition_sector = 0xFFFFFFFFull - 100;  // 101 sectors left
    // 64 KiB are 128 sectors, 27 more than are left.
    o.partitions = {raw_plan(tsup::pattern_bytes(3, 64 * 1024), "boot")};
    const auto pkg = tsup::typical_package(o);
    auto dev = rig.plug(test::fes_config());
    auto r = rig.run(pkg.write(rig.dir() / "fw.img").path, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Invalid firmware format: Partition boot end address exceeds FES sector range");
    // Refused with the package check, before the device is touched at all.
    EXPECT_EQ(dev->storage_bytes_written(), 0u);
    EXPECT_TRUE(dev->downloads().empty());
    EXPECT_TRUE(rig.lines().empty());

    // The same image fits when it ends exactly on the last sector.
    FlashRig fits;
    // Now the 128 sectors end on 0xFFFFFFFF. The plan's capacity of 65536 sectors still reaches
    // past the range, so it is the length of the data that decides.
    o.first_partition_sector = 0x100000000ull - 128;
    const auto pkg2 = tsup::typical_package(o);
    auto dev2 = fits.plug(test::fes_config());
    FlashOptions no_verify;  // the model answers checksums only for its first 64 GiB
    no_verify.verify = false;
    auto ok = fits.run(pkg2.write(fits.dir() / "fw.img").path, no_verify);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(dev2->read_storage((0x100000000ull - 128) * 512, 64 * 1024),
              pkg2.partitions[0].image);
}

TEST(RawRange, TruncatedSparsePartitionStopsTheRunAfterFlashAccessIsOff) {
    FlashRig rig;
    tsup::TypicalPackageOptions o;
    auto plan = sparse_plan(
        {C::raw_data(tsup::pattern_bytes(1, 4096)), C::raw_data(tsup::pattern_bytes(2, 4096))});
    // The file header of 28 bytes and two chunks of 12 + 4096 make 8244 bytes. 8243 are kept, so
    // the second body lacks its last byte.
    plan.sparse->truncate_to = 28 + 2 * (12 + 4096) - 1;
    o.partitions = {plan};
    auto dev = rig.plug(test::fes_config());
    auto r = rig.run(tsup::typical_package(o).write(rig.dir() / "fw.img").path, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Invalid firmware format: Truncated sparse chunk data");
    // Access is switched on once and, despite the error, off again.
    EXPECT_EQ(dev->flash_access_log(), (std::vector<bool>{true, false}));
    EXPECT_TRUE(dev->tool_modes().empty());
}

// --- external partitions (the raw subcommand's road) --------------------------------

struct ExternalCase {
    FlashRig rig;
    std::shared_ptr<emu::EmulatedDevice> dev;
    std::filesystem::path image;
    tsup::TypicalPackage pkg = tsup::typical_package();

    // The image is not written here: each test supplies its own file, or names one that does not
    // exist.
    ExternalCase() { dev = rig.plug(test::fes_config(0)); }

    // Puts one entry in the MBR and describes the external partition under the same name. It
    // copies the image path, so that must be set beforehand. size is the length in bytes the run
    // expects of the file and mbr_sectors the room the MBR gives it; they are separate so that a
    // test can make them disagree.
    FlashOptions options(std::uint64_t start, std::uint64_t size, bool wrap,
                         std::uint64_t mbr_sectors) {
        tsup::MbrSpec mbr;
        mbr.copies = 1;
        mbr.entries.push_back(tsup::MbrEntry{"raw", "DISK", start, mbr_sectors, 0, 0, 0});
        FlashOptions o;
        o.custom_mbr = CustomMbr{tsup::build_sunxi_mbr(mbr),
                                 {ExternalPartition{"raw", image, start, size, wrap}}};
        o.verify = false;
        return o;
    }

    void write_image(const tsup::Bytes& bytes) {
        image = rig.dir() / "disk.img";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before a run opens it.
        std::ofstream(image, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }
};

// The device adds its logical offset to the 32-bit sector address, so a raw image
// placed just below 2^32 continues at the bottom: the download's sector address
// wraps from chunk to chunk.
TEST(ExternalPartition, WrappingPartitionsSectorAddressWrapsBetweenChunks) {
    ExternalCase c;
    const auto bytes = tsup::pattern_bytes(21, 128 * 1024);
    c.write_image(bytes);
    // Eight sectors below 2^32. A chunk of 64 KiB advances the address by 128 sectors, so the
    // second one would start at 2^32 + 120, which wraps to 0x78.
    const std::uint64_t start = 0x100000000ull - 8;
    auto r = c.rig.run(c.pkg.write(c.rig.dir() / "fw.img").path,
                       c.options(start, bytes.size(), true, 256));
    ASSERT_TRUE(r) << r.error().message();
    std::vector<std::uint32_t> sectors;
    for (const auto& chunk : c.dev->chunks()) {
        // Keeps the partition data and leaves out the run's other downloads, such as the MBR.
        if ((chunk.flags & 0xFFFF) == 0x8000 && (chunk.flags & 0x7FFF) == 0)
            sectors.push_back(chunk.address);
    }
    EXPECT_EQ(sectors, (std::vector<std::uint32_t>{0xFFFFFFF8u, 0x78u}));
    // Within a chunk the model's storage simply runs on past sector 2^32; the wrap shows in the
    // address of the next chunk.
    EXPECT_EQ(c.dev->read_storage(start * 512, 65536),
              tsup::Bytes(bytes.begin(), bytes.begin() + 65536));
    EXPECT_EQ(c.dev->read_storage(0x78 * 512, 65536),
              tsup::Bytes(bytes.begin() + 65536, bytes.end()));
    EXPECT_EQ(c.dev->special_target(0x7F01)->size(), 16384u);
}

TEST(ExternalPartition, StartAtTwoToTheThirtyTwoIsSectorZeroOnlyWithWrap) {
    ExternalCase c;
    const auto bytes = tsup::pattern_bytes(22, 1000);
    c.write_image(bytes);
    // 1000 bytes need two sectors, which is the capacity given to the MBR entry.
    ASSERT_TRUE(c.rig.run(c.pkg.write(c.rig.dir() / "fw.img").path,
                          c.options(0x100000000ull, 1000, true, 2)));
    EXPECT_EQ(c.dev->read_storage(0, 1000), bytes);

    ExternalCase d;
    d.write_image(bytes);
    // Without wrap the start itself is out of range, so the message gives it in decimal instead of
    // speaking of the end address.
    auto r = d.rig.run(d.pkg.write(d.rig.dir() / "fw.img").path,
                       d.options(0x100000000ull, 1000, false, 2));
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error().message(),
        "Invalid firmware format: Partition raw address exceeds FES sector range: 4294967296");
}

TEST(ExternalPartition, NonWrappingPartitionPastTheRangeIsRefused) {
    ExternalCase c;
    const auto bytes = tsup::pattern_bytes(23, 16 * 512);
    c.write_image(bytes);
    // The start is valid here, but 16 sectors from eight below 2^32 end eight past it, so the end
    // is what gets refused.
    auto r = c.rig.run(c.pkg.write(c.rig.dir() / "fw.img").path,
                       c.options(0x100000000ull - 8, bytes.size(), false, 16));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Invalid firmware format: Partition raw end address exceeds FES sector range");
    EXPECT_EQ(c.dev->storage_bytes_written(), 0u);
}

TEST(ExternalPartition, LargeFilesGoOutInTenMiBPiecesAndAreVerifiedOnce) {
    ExternalCase c;
    const std::uint64_t size = 21ull * 1024 * 1024 + 100;
    const auto bytes = tsup::pattern_bytes(24, size);
    c.write_image(bytes);
    // 21 MiB are 43008 sectors, and the last 100 bytes need one more.
    auto o = c.options(2048, size, false, size / 512 + 1);
    o.verify = true;
    ASSERT_TRUE(c.rig.run(c.pkg.write(c.rig.dir() / "fw.img").path, o));
    std::vector<std::pair<std::uint32_t, std::uint64_t>> data;
    for (const auto& d : c.dev->downloads()) {
        if (d.data_type != 0x8000) continue;
        data.emplace_back(d.address, d.bytes);
        EXPECT_TRUE(d.complete);  // one download per piece, its last chunk flagged
        // Rounded up: the last piece of 1 MiB and 100 bytes takes 17 chunks, the final one holding
        // just the 100 bytes.
        EXPECT_EQ(d.chunks, (d.bytes + 65535) / 65536);
    }
    // A piece of 10 MiB is 20480 sectors, so the pieces start 0, 20480 and 40960 sectors after
    // 2048.
    const std::vector<std::pair<std::uint32_t, std::uint64_t>> want = {
        {2048, 10 << 20}, {2048 + 20480, 10 << 20}, {2048 + 40960, (1 << 20) + 100}};
    EXPECT_EQ(data, want);
    EXPECT_TRUE(c.dev->read_storage(2048 * 512, size) == bytes);
    EXPECT_TRUE(has_line(c.rig.lines(), "[OKAY] Partition raw verified"));
}

TEST(ExternalPartition, FileProblemsFailBeforeAnythingIsSent) {
    {
        ExternalCase c;
        // One byte more than the 1000 announced in the options, as if the file had grown since it
        // was measured.
        c.write_image(tsup::pattern_bytes(25, 1001));
        auto r =
            c.rig.run(c.pkg.write(c.rig.dir() / "fw.img").path, c.options(2048, 1000, false, 2));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(),
                  "Partition download failed: Raw image size changed before flashing: expected "
                  "1000, found 1001 bytes");
        EXPECT_EQ(c.dev->storage_bytes_written(), 0u);
    }
    {
        ExternalCase c;
        c.image = c.rig.dir() / "missing.img";
        auto r =
            c.rig.run(c.pkg.write(c.rig.dir() / "fw.img").path, c.options(2048, 1000, false, 2));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "Partition download failed: Failed to open " +
                                           c.image.string() +
                                           ": No such file or directory (os error 2)");
    }
    {
        ExternalCase c;
        c.write_image(tsup::pattern_bytes(25, 1000));
        // 1025 bytes are one more than two sectors hold. The file has 1000, so its size is wrong
        // as well, and the message shows that capacity is checked before the file.
        auto r =
            c.rig.run(c.pkg.write(c.rig.dir() / "fw.img").path, c.options(2048, 1025, false, 2));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(),
                  "Invalid firmware format: External partition raw data exceeds its MBR capacity");
    }
}

}  // namespace
}  // namespace kaldur
