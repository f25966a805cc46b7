// Engine pieces that need no device: tables, sector arithmetic, checksums and
// the sparse parser against an in-memory sink.
#include <gtest/gtest.h>

#include <random>

#include "firmware/sparse_format.hpp"
#include "flash/fel_handler/fel_stage.hpp"
#include "flash/fes_handler/fes_stage.hpp"
#include "flash/fes_handler/partition/download.hpp"
#include "flash/fes_handler/partition/progress.hpp"
#include "flash/fes_handler/partition/selection.hpp"
#include "flash/fes_handler/partition/sparse_stream.hpp"
#include "flash/flash_clock.hpp"
#include "log_capture.hpp"
#include "memory_sink.hpp"
#include "package_builder.hpp"

namespace kaldur {
namespace {

using namespace std::chrono_literals;
namespace tsup = q880::testsupport;
using test::LogCapture;
using test::MemorySink;

// Checks the flashing helpers in memory: the name and boot item tables against fixed rows, sector
// arithmetic at the edge of the 32-bit range, and the incremental checksum against the whole sum.
// Most sparse stream tests share one path: spec_of and build_sparse_image make the bytes, and feed
// parses the header, pushes pieces through download_sparse_partition into a MemorySink and calls
// sparse_stream_finish. The tests then inspect the sink's storage, writes and verify requests and
// the stream's open run. Tests that inject sink faults drive a SparseStream directly.
TEST(FlashClock, DurationDebugFormUsesTheLargestWholeUnit) {
    EXPECT_EQ(format_duration_debug(3s), "3s");
    // 2100 µs is 0.0021 s: zeros after the decimal point are kept, trailing zeros are dropped.
    EXPECT_EQ(format_duration_debug(3s + 2100us), "3.0021s");
    EXPECT_EQ(format_duration_debug(1500us), "1.5ms");
    EXPECT_EQ(format_duration_debug(250us), "250µs");
    EXPECT_EQ(format_duration_debug(12ns), "12ns");
    EXPECT_EQ(format_duration_debug(0ns), "0ns");
    // Seconds are the largest unit, so 61 s is not split into minutes, and 1 ns needs the full
    // nine decimals.
    EXPECT_EQ(format_duration_debug(61s + 1ns), "61.000000001s");
}

// update accepts pieces that end inside a 32-bit word, so the accumulator has to carry the
// unfinished word into the next call; only finish may pad the tail with zeros.
TEST(Sum32Accumulator, EqualsTheWholeSumHoweverTheDataIsCut) {
    const std::vector<std::uint8_t> six = {1, 2, 3, 4, 5, 6};
    Sum32Accumulator a;
    a.update(six);
    EXPECT_EQ(a.finish(), 0x04030201u + 0x0605u);

    // 10007 = 4 * 2501 + 3, so the data also ends in a 3-byte tail.
    const auto data = tsup::pattern_bytes(9, 10007);
    const std::uint32_t whole = sparse_add_sum(data, 0);
    // The fixed seed repeats the same cuts on each run.
    std::mt19937 rng(5);
    for (int round = 0; round < 50; ++round) {
        Sum32Accumulator acc;
        std::size_t at = 0;
        while (at < data.size()) {
            // Pieces are 0 to 12 bytes long, so empty updates and cuts at different offsets within
            // a word both occur.
            const std::size_t n = std::min<std::size_t>(data.size() - at, rng() % 13);
            acc.update(std::span(data).subspan(at, n));
            at += n;
        }
        ASSERT_EQ(acc.finish(), whole);
    }
}

// boot0 depends on the boot file type and the storage type. boot1 follows the file type, except
// that type 4 has its own name for storage 3. The preboot subtype takes the file type alone.
TEST(BootFileKinds, FollowBootFileTypeAndStorageType) {
    struct Case {
        std::uint32_t bft, storage;
        BootItem boot0;
        std::optional<BootItem> boot1;
        std::optional<std::string_view> preboot;
    };
    // Storage 42 has no name of its own and gives the same items as storage 2 for file type 0.
    // File types 7 and 2 still get a boot0 item but no boot1 or preboot, which callers must handle
    // as nullopt.
    const Case cases[] = {
        {0,
         2,
         {"12345678", "1234567890BOOT_0"},
         BootItem{"12345678", "UBOOT_0000000000"},
         "1234567890PREB_0"},
        {0,
         0,
         {"BOOT", "BOOT0_0000000000"},
         BootItem{"12345678", "UBOOT_0000000000"},
         "1234567890PREB_0"},
        {4,
         5,
         {"BOOT", "BOOT0_0000000000"},
         BootItem{"12345678", "BOOTPKG-00000000"},
         "1234567890PREB_0"},
        {4,
         3,
         {"12345678", "1234567890BNOR_0"},
         BootItem{"12345678", "BOOTPKG-NOR00000"},
         "1234567890PREB_0"},
        {4,
         8,
         {"12345678", "1234567890BUFS_0"},
         BootItem{"12345678", "BOOTPKG-00000000"},
         "1234567890PREB_0"},
        {0,
         42,
         {"12345678", "1234567890BOOT_0"},
         BootItem{"12345678", "UBOOT_0000000000"},
         "1234567890PREB_0"},
        {1,
         1,
         {"12345678", "TOC0_SDCARD00000"},
         BootItem{"12345678", "TOC1_00000000000"},
         "TOC0_PREBOOT0000"},
        {1,
         6,
         {"12345678", "TOC0_SDCARD00000"},
         BootItem{"12345678", "TOC1_00000000000"},
         "TOC0_PREBOOT0000"},
        {1,
         0,
         {"12345678", "TOC0_NAND0000000"},
         BootItem{"12345678", "TOC1_00000000000"},
         "TOC0_PREBOOT0000"},
        {1,
         3,
         {"12345678", "TOC0_SPINOR00000"},
         BootItem{"12345678", "TOC1_00000000000"},
         "TOC0_PREBOOT0000"},
        {1,
         8,
         {"12345678", "TOC0_UFS00000000"},
         BootItem{"12345678", "TOC1_00000000000"},
         "TOC0_PREBOOT0000"},
        {7, 2, {"12345678", "TOC0_00000000000"}, std::nullopt, std::nullopt},
        {2, 9, {"12345678", "TOC0_00000000000"}, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        // Adds the row's two keys to a failure message, as the three checks below do not name the
        // row themselves.
        SCOPED_TRACE(testing::Message() << "bft " << c.bft << " storage " << c.storage);
        EXPECT_EQ(boot0_item(c.bft, c.storage), c.boot0);
        EXPECT_EQ(boot1_item(c.bft, c.storage), c.boot1);
        EXPECT_EQ(preboot_subtype(c.bft), c.preboot);
    }
    // The fallback ignores storage: types 0 and 4 share one generic item and type 1 has another.
    // Type 7 has no fallback, although boot0_item returns an item for it.
    EXPECT_EQ(boot0_fallback(0), (BootItem{"12345678", "1234567890BOOT_0"}));
    EXPECT_EQ(boot0_fallback(4), (BootItem{"12345678", "1234567890BOOT_0"}));
    EXPECT_EQ(boot0_fallback(1), (BootItem{"12345678", "TOC0_00000000000"}));
    EXPECT_EQ(boot0_fallback(7), std::nullopt);
}

TEST(DeviceNames, BootFileTypesStorageTypesAndEraseFlags) {
    EXPECT_EQ(boot_file_type_name(0), "Normal Boot File");
    EXPECT_EQ(boot_file_type_name(4), "Boot Package File");
    EXPECT_EQ(boot_file_type_name(7), "Unknown Boot File Type");
    EXPECT_EQ(storage_type_name(3), "SPI NOR");
    EXPECT_EQ(storage_type_name(8), "UFS");
    EXPECT_EQ(storage_type_name(9), "Auto");
    EXPECT_EQ(storage_type_name(42), "Auto");
    // Partition mode has no erase value, so it is left out of the table below, where the optional
    // is dereferenced.
    EXPECT_EQ(erase_value(FlashMode::Partition), std::nullopt);
    // The value sits little-endian in the first four bytes, so 0x12 lands in byte 0; the rest of
    // the block must be zero.
    const std::pair<FlashMode, std::array<std::uint8_t, 4>> modes[] = {
        {FlashMode::KeepData, {0, 0, 0, 0}},
        {FlashMode::PartitionErase, {1, 0, 0, 0}},
        {FlashMode::FullErase, {0x12, 0, 0, 0}},
    };
    for (const auto& [mode, head] : modes) {
        const auto block = erase_flag_block(*erase_value(mode));
        EXPECT_TRUE(std::equal(head.begin(), head.end(), block.begin()));
        EXPECT_TRUE(
            std::all_of(block.begin() + 4, block.end(), [](std::uint8_t b) { return b == 0; }));
    }
}

// The two sets overlap without being equal: udisk and private are in both, reserve is user data
// but not protected, and sysrecovery is protected but not user data.
TEST(PartitionNames, UserDataAndProtectedNamesIgnoreCase) {
    for (const char* n : {"udisk", "UDISK", "Private", "reserve"})
        EXPECT_TRUE(is_user_data_partition(n)) << n;
    // udisk2 shows that the whole name has to match, not just its beginning.
    for (const char* n : {"sysrecovery", "boot", "udisk2"})
        EXPECT_FALSE(is_user_data_partition(n)) << n;
    for (const char* n : {"sysrecovery", "UDisk", "private"})
        EXPECT_TRUE(is_protected_partition(n)) << n;
    for (const char* n : {"reserve", "rootfs"}) EXPECT_FALSE(is_protected_partition(n)) << n;
}

TEST(BootComponentAddress, RefusesAWrappingSum) {
    EXPECT_EQ(*boot_component_address(0x4A000000, 0x300000), 0x4A300000u);
    // The sum is 0x100100000, which would wrap to 0x00100000 in 32 bits, so it must be an error
    // rather than a low address.
    auto r = boot_component_address(0xFFF00000, 0x200000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Invalid firmware format: U-Boot component address overflow: 0xfff00000 + 0x200000");
    // The smallest overflow: the sum is exactly 2^32 and would wrap to 0.
    r = boot_component_address(0x00001000, 0xFFFFF000);
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error().message(),
        "Invalid firmware format: U-Boot component address overflow: 0x00001000 + 0xfffff000");
}

// start counts sectors and size counts bytes. The external path merely marks the partition as
// external, and the range checks have to work without such a file.
FlashPartition part(std::string name, std::uint64_t start, std::uint64_t size, bool external,
                    bool wrap) {
    FlashPartition p;
    p.name = std::move(name);
    p.start_sector = start;
    p.size = size;
    p.wrap = wrap;
    if (external) p.external_path = "/nonexistent";
    return p;
}

TEST(SectorRange, StartSectorAndPieceSectors) {
    // 0x100000000 is one past the 32-bit sector range. With wrap set on an external partition, the
    // low 32 bits (0) are used; without wrap the same start is refused.
    EXPECT_EQ(*check_start_sector(part("raw", 0x100000000, 1, true, true)), 0u);
    auto e = check_start_sector(part("raw", 0x100000000, 1, true, false));
    ASSERT_FALSE(e);
    EXPECT_EQ(
        e.error().message(),
        "Invalid firmware format: Partition raw address exceeds FES sector range: 4294967296");
    // Wrap on a partition that is not external is refused even at start 0, where nothing would
    // wrap.
    e = check_start_sector(part("boot", 0, 1, false, true));
    ASSERT_FALSE(e);
    EXPECT_EQ(
        e.error().message(),
        "Invalid firmware format: Address wrapping is only supported for external partitions");
    // The highest start sector that still fits.
    EXPECT_EQ(*check_start_sector(part("boot", 0xFFFFFFFF, 1, false, false)), 0xFFFFFFFFu);

    // Second piece of a 300 MiB partition starts 524288 sectors later.
    const FlashPartition big = part("system", 1000, 300ull << 20, false, false);
    // 524288 sectors * 512 bytes = 256 MiB, which leaves 300 - 256 = 44 MiB for this second piece.
    EXPECT_EQ(*piece_sector(big, 1000, kRawPieceSize, 44ull << 20), 1000u + 524288u);

    // A piece whose first sector fits but whose last does not would wrap to
    // sector 0 inside the download.
    const FlashPartition tail = part("boot", 0xFFFFFF00, 0x20001, false, false);
    // From 0xFFFFFF00, 0x100 sectors remain, which is 0x20000 bytes. One byte more needs another
    // sector, so a part-filled sector has to count as a whole one.
    auto bad = piece_sector(tail, 0xFFFFFF00, 0, 0x20001);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(),
              "Invalid firmware format: Partition boot end address exceeds FES sector range");
    EXPECT_EQ(*piece_sector(tail, 0xFFFFFF00, 0, 0x20000),
              0xFFFFFF00u);  // exactly up to the last sector

    // A wrapping external partition keeps wrapping.
    const FlashPartition wraps = part("raw", 0xFFFFFFF0, 0xA00000 * 2, true, true);
    // 0xA00000 bytes are 0x5000 sectors, and 0xFFFFFFF0 + 0x5000 wraps to 0x4FF0.
    EXPECT_EQ(*piece_sector(wraps, 0xFFFFFFF0, 0xA00000, 0xA00000),
              static_cast<std::uint32_t>(0xFFFFFFF0u + 0x5000u));
}

TEST(ExternalPartitions, EachIsCheckedAgainstItsMbrEntry) {
    // The high and low halves join to start sector 0x100000000, and a length of 8 sectors gives a
    // capacity of 4096 bytes.
    SunxiMbrPartition raw;
    raw.name = "raw";
    raw.addrhi = 1;
    raw.addrlo = 0;
    raw.lenlo = 8;
    const std::vector<SunxiMbrPartition> mbr = {raw};
    auto ext = [](std::string name, std::uint64_t start, std::uint64_t size) {
        return ExternalPartition{std::move(name), "/tmp/image.bin", start, size, true};
    };
    // 4096 bytes fills the entry exactly and is still accepted.
    auto ok = check_external_partitions(mbr, std::vector{ext("raw", 0x100000000, 4096)});
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->size(), 1u);
    EXPECT_EQ((*ok)[0].external_path, std::filesystem::path("/tmp/image.bin"));
    EXPECT_EQ((*ok)[0].download_file, "/tmp/image.bin");
    EXPECT_TRUE((*ok)[0].wrap);

    // Each row changes one field of the accepted case. Start 0 equals the entry's low address
    // half, so both halves have to be compared; 4097 is one byte over the capacity.
    const std::pair<ExternalPartition, std::string> bad[] = {
        {ext("data", 0x100000000, 1), "External partition data is missing from the custom MBR"},
        {ext("raw", 0, 1), "External partition raw address does not match the custom MBR"},
        {ext("raw", 0x100000000, 4097), "External partition raw data exceeds its MBR capacity"},
    };
    for (const auto& [e, text] : bad) {
        auto r = check_external_partitions(mbr, std::vector{e});
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().message(), "Invalid firmware format: " + text);
    }
    SunxiMbrPartition huge = raw;
    // The length becomes 2^55 + 8 sectors. Times 512 that is 2^64 + 4096 bytes, which would wrap
    // to a capacity of 4096 in 64 bits and let the image pass.
    huge.lenhi = 0x800000;
    auto r = check_external_partitions(std::vector{huge}, std::vector{ext("raw", 0x100000000, 1)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Invalid firmware format: External partition raw capacity is too large");
}

// --- sparse parser --------------------------------------------------------------

struct SparseRun {
    MemorySink sink;
    LogCapture log;
    tl::expected<void, FlashError> result;
    // Stays empty when the header does not parse and in tests that make their own stream, so check
    // result before dereferencing it.
    std::optional<SparseStream> stream;
};

// Feeds `image` (header included) in pieces of `piece` bytes and closes the stream.
SparseRun feed(const std::vector<std::uint8_t>& image, std::size_t piece = kSparseInputBlock,
               bool verify = true, std::uint32_t start = 0) {
    SparseRun run;
    auto header = parse_sparse_header(image);
    if (!header) {
        // Header errors get the same wrapping as parser errors, so tests can expect one prefix for
        // both.
        run.result = tl::unexpected(FlashError::invalid_firmware(header.error()));
        return run;
    }
    run.stream.emplace(header->blk_sz, start, verify);
    // The 28 header bytes are fed as well and the stream skips them itself, even when a piece is
    // shorter than the header.
    for (std::size_t at = 0; at < image.size(); at += piece) {
        const auto n = std::min(piece, image.size() - at);
        run.result = download_sparse_partition(*run.stream, run.sink, run.log.reporter,
                                               std::span(image).subspan(at, n));
        // After an error the stream is not finished, so result keeps the first error.
        if (!run.result) return run;
    }
    // The expected chunk and block counts are handed over here, and the end of the input becomes
    // known here too. Mismatched counts and a truncated image are therefore reported at this
    // point, not while feeding.
    run.result = sparse_stream_finish(*run.stream, header->total_chunks, header->total_blks);
    return run;
}

// The chunk and block totals stay unset, so the builder derives them from the chunks; a test that
// needs a mismatch sets them afterwards.
tsup::SparseSpec spec_of(std::vector<tsup::SparseChunk> chunks, std::uint32_t block = 4096) {
    tsup::SparseSpec s;
    s.block_size = block;
    s.chunks = std::move(chunks);
    return s;
}

TEST(SparseStream, ConsecutiveRawChunksFormOneVerifiedRun) {
    using C = tsup::SparseChunk;
    // The first two RAW chunks lie next to each other and join into one run of 8192 + 4096 = 12288
    // bytes. The DONT_CARE gap separates them from the last chunk, which starts a run of its own.
    const auto spec = spec_of({C::raw_data(tsup::pattern_bytes(1, 8192)),
                               C::raw_data(tsup::pattern_bytes(2, 4096)), C::dont_care(2),
                               C::raw_data(tsup::pattern_bytes(3, 4096))});
    SparseRun run = feed(tsup::build_sparse_image(spec), kSparseInputBlock, true, 100);
    ASSERT_TRUE(run.result) << run.result.error().message();
    ASSERT_EQ(run.sink.verifies.size(), 1u);  // the last run is the caller's final verification
    EXPECT_EQ(run.sink.verifies[0].sector, 100u);
    EXPECT_EQ(run.sink.verifies[0].length, 12288u);
    EXPECT_TRUE(
        run.log.has("[INFO] Verifying previous RAW chunk at sector 0x64, size 12288 bytes"));
    EXPECT_TRUE(sparse_run_pending(*run.stream));
    // 12288 bytes are 24 sectors and the two skipped blocks are 16, so the open run starts at
    // sector 140. The caller needs this sector, the byte count and the sum for its final
    // verification.
    EXPECT_EQ(run.stream->run_sector(), 100u + 24u + 16u);
    EXPECT_EQ(run.stream->run_bytes(), 4096u);
    EXPECT_EQ(run.stream->bytes_written(), 16384u);  // DONT_CARE adds nothing
    const auto expanded = tsup::expand_sparse(spec);
    // Storage is indexed from sector 0, so the image starts at byte 100 * 512 = 51200. The
    // comparison also covers the skipped blocks.
    ASSERT_GE(run.sink.storage.size(), 100u * 512 + expanded.size());
    EXPECT_TRUE(std::equal(expanded.begin(), expanded.end(), run.sink.storage.begin() + 100 * 512));
}

TEST(SparseStream, VerificationOffMakesNoRequests) {
    using C = tsup::SparseChunk;
    const auto spec = spec_of({C::raw_data(tsup::pattern_bytes(1, 8192)), C::fill(7, 1),
                               C::raw_data(tsup::pattern_bytes(2, 4096))});
    SparseRun run = feed(tsup::build_sparse_image(spec), kSparseInputBlock, false);
    ASSERT_TRUE(run.result);
    EXPECT_TRUE(run.sink.verifies.empty());
    // The last chunk is RAW and would leave an open run if verification were on; here the caller
    // must find nothing left to verify.
    EXPECT_FALSE(sparse_run_pending(*run.stream));
}

TEST(SparseStream, RawBodiesAcrossBlocksGoOutIn4KiBMultiplesWithALastWriteOfAtLeast4KiB) {
    using C = tsup::SparseChunk;
    // 600 KiB + 512 bytes of body in 512-byte blocks: crosses two block borders unaligned.
    const auto body = tsup::pattern_bytes(4, 600 * 1024 + 512);
    const auto spec = spec_of({C::raw_data(body)}, 512);
    SparseRun run = feed(tsup::build_sparse_image(spec));
    ASSERT_TRUE(run.result) << run.result.error().message();
    ASSERT_GE(run.sink.writes.size(), 3u);
    std::uint64_t total = 0;
    // The last write is left out because it takes the odd bytes: 614912 = 150 * 4096 + 512.
    for (std::size_t i = 0; i + 1 < run.sink.writes.size(); ++i) {
        EXPECT_EQ(run.sink.writes[i].length % 4096, 0u) << i;
        total += run.sink.writes[i].length;
    }
    // The 512 left-over bytes must not go out alone, so the stream has to hold back enough input
    // to join them to a larger final write.
    EXPECT_GE(run.sink.writes.back().length, 4096u);
    total += run.sink.writes.back().length;
    // Catches bytes lost or sent twice where the input blocks meet.
    EXPECT_EQ(total, body.size());
    EXPECT_TRUE(std::equal(body.begin(), body.end(), run.sink.storage.begin()));
    // The run's sum must not depend on how the body was cut into writes.
    EXPECT_EQ(run.stream->run_sum(), sparse_add_sum(body, 0));
}

TEST(SparseStream, FillWritesThePatternOutsideTheChecksum) {
    using C = tsup::SparseChunk;
    // The CRC32 chunk carries a made-up value and the stream still succeeds: its value is not
    // compared with the data.
    const auto spec = spec_of({C::fill(0xFF, 3), C::crc32(0xDEADBEEF)});
    SparseRun run = feed(tsup::build_sparse_image(spec), kSparseInputBlock, true, 8);
    ASSERT_TRUE(run.result) << run.result.error().message();
    ASSERT_EQ(run.sink.writes.size(), 1u);
    EXPECT_EQ(run.sink.writes[0].sector, 8u);
    EXPECT_EQ(run.sink.writes[0].length, 12288u);
    // The pattern 0xFF is written as a little-endian word, so the bytes repeat as FF 00 00 00.
    for (std::size_t i = 0; i < 12288; ++i)
        ASSERT_EQ(run.sink.storage[8 * 512 + i], i % 4 == 0 ? 0xFF : 0x00) << i;
    // FILL counts towards the bytes written but not towards the run's sum, and it causes no verify
    // request.
    EXPECT_EQ(run.stream->bytes_written(), 12288u);
    EXPECT_EQ(run.stream->run_sum(), 0u);
    EXPECT_TRUE(run.sink.verifies.empty());
}

TEST(SparseStream, MidStreamChecksumMismatchFails) {
    using C = tsup::SparseChunk;
    const auto spec = spec_of({C::raw_data(tsup::pattern_bytes(1, 4096)), C::dont_care(1),
                               C::raw_data(tsup::pattern_bytes(2, 4096))});
    {
        SparseRun run;
        // The first verify request gets a wrong answer, one more than the true sum. The first RAW
        // run is checked while the stream is still being read, so the error comes from the
        // download call itself.
        run.sink.wrong_checksum_at = 1;
        const auto image = tsup::build_sparse_image(spec);
        // This stream is separate from run.stream, which stays empty; run just lends its sink and
        // log.
        SparseStream s(4096, 0, true);
        auto r = download_sparse_partition(s, run.sink, run.log.reporter, image);
        ASSERT_FALSE(r);
        const std::uint32_t local = sparse_add_sum(tsup::pattern_bytes(1, 4096), 0);
        EXPECT_EQ(r.error().message(),
                  fmt::format(
                      "Invalid firmware format: Checksum mismatch: local=0x{:08x}, device=0x{:08x}",
                      local, local + 1));
    }
    {
        SparseRun run;
        // An answer that is not flagged as valid gives the timeout text instead of a checksum
        // mismatch.
        run.sink.invalid_flag = true;
        SparseStream s(4096, 0, true);
        auto r = download_sparse_partition(s, run.sink, run.log.reporter,
                                           tsup::build_sparse_image(spec));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(),
                  "Invalid firmware format: Verification timeout: device did not return valid CRC");
    }
}

TEST(SparseStream, MalformedImagesGiveTheirTexts) {
    using C = tsup::SparseChunk;
    // Takes the chunk by value, so the edit changes a copy and the builder then writes the faulty
    // field as given.
    auto with = [](C c, auto edit) {
        edit(c);
        return c;
    };
    const auto raw = [] { return C::raw_data(tsup::pattern_bytes(1, 4096)); };
    struct Case {
        tsup::SparseSpec spec;
        std::string text;
    };
    std::vector<Case> cases;
    // A one-block RAW chunk needs 12 + 4096 = 4108; 4096 leaves out its header.
    cases.push_back({spec_of({with(raw(), [](C& c) { c.total_sz_override = 4096; })}),
                     "Invalid RAW chunk size"});
    // FILL must be 16 bytes in total and DONT_CARE 12; both cases are 4 bytes too long.
    cases.push_back({spec_of({with(C::fill(1, 1), [](C& c) { c.total_sz_override = 20; })}),
                     "Invalid FILL chunk size"});
    cases.push_back({spec_of({with(C::dont_care(1), [](C& c) { c.total_sz_override = 16; })}),
                     "Invalid DONT_CARE chunk size"});
    // A CRC32 chunk covers no blocks, so its chunk_sz has to be 0.
    cases.push_back({spec_of({with(C::crc32(0), [](C& c) { c.chunk_sz_override = 1; })}),
                     "Invalid CRC32 chunk size"});
    cases.push_back({spec_of({with(raw(), [](C& c) { c.type_override = 0xCAC5; })}),
                     "Unknown chunk type: 0xcac5"});
    {
        // Both chunks are well formed; only the count in the header is wrong, so the error comes
        // after the whole input was read.
        auto s = spec_of({raw(), raw()});
        s.total_chunks = 1;
        cases.push_back({s, "Sparse chunk count mismatch: expected 1, got 2"});
    }
    {
        // DONT_CARE blocks count as well: 1 + 3 = 4, against 5 in the header.
        auto s = spec_of({raw(), C::dont_care(3)});
        s.total_blks = 5;
        cases.push_back({s, "Sparse block count mismatch: expected 5, got 4"});
    }
    {
        auto s = spec_of({raw(), raw()});
        // The complete image less its last byte.
        s.truncate_to = 28 + 2 * (12 + 4096) - 1;
        cases.push_back({s, "Truncated sparse chunk data"});
    }
    {
        auto s = spec_of({raw()});
        s.truncate_to = 28 + 7;  // inside the chunk header
        cases.push_back({s, "Truncated sparse chunk data"});
    }
    // 64-bit sizes: 2^20 blocks of 4 KiB is 4 GiB, which a 32-bit total_sz of 12 must not pass.
    cases.push_back({spec_of({with(raw(),
                                   [](C& c) {
                                       // 12 + 2^20 * 4096 = 2^32 + 12, which cut to 32 bits is 12
                                       // and would match the total_sz set below.
                                       c.chunk_sz_override = 0x100000;
                                       c.total_sz_override = 12;
                                   })}),
                     "Invalid RAW chunk size"});
    // At 8 sectors per block this is 0x7FFFFFFF8 sectors: the length alone is out of range,
    // wherever the chunk starts.
    cases.push_back(
        {spec_of({with(C::dont_care(1), [](C& c) { c.chunk_sz_override = 0xFFFFFFFF; })}),
         "DONT_CARE chunk exceeds FES sector range"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SparseRun run = feed(tsup::build_sparse_image(c.spec));
        ASSERT_FALSE(run.result);
        EXPECT_EQ(run.result.error().message(), "Invalid firmware format: " + c.text);
    }
}

TEST(SparseStream, SectorRangeIsCheckedBeforeAnythingWraps) {
    using C = tsup::SparseChunk;
    {
        // Start 0xFFFFFFF8 leaves 8 sectors, room for one 4096-byte block. The second block goes
        // past the end, although the length itself fits in 32 bits.
        SparseRun run = feed(tsup::build_sparse_image(spec_of({C::dont_care(2)})),
                             kSparseInputBlock, true, 0xFFFFFFF8);
        ASSERT_FALSE(run.result);
        EXPECT_EQ(run.result.error().message(),
                  "Invalid firmware format: DONT_CARE address exceeds FES sector range");
    }
    {
        SparseRun run =
            feed(tsup::build_sparse_image(spec_of({C::raw_data(tsup::pattern_bytes(1, 8192))})),
                 kSparseInputBlock, true, 0xFFFFFFF8);
        ASSERT_FALSE(run.result);
        EXPECT_EQ(run.result.error().message(),
                  "Invalid firmware format: Sparse write address exceeds FES sector range");
        // The first of the two blocks would still fit, but the range is checked for the whole
        // write, so nothing reaches the sink.
        EXPECT_TRUE(run.sink.writes.empty());
    }
}

TEST(SparseStream, ShortWriteAndFailedWrite) {
    using C = tsup::SparseChunk;
    const auto image =
        tsup::build_sparse_image(spec_of({C::raw_data(tsup::pattern_bytes(1, 4096))}));
    {
        SparseRun run;
        // The sink reports 4096 - 512 = 3584 bytes; a short count has to be an error even though
        // the write call succeeded.
        run.sink.short_by = 512;
        SparseStream s(4096, 0, true);
        auto r = download_sparse_partition(s, run.sink, run.log.reporter, image);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(),
                  "Partition download failed: Short sparse write: expected 4096 bytes, wrote 3584");
    }
    {
        SparseRun run;
        // The very first write fails, and the sink's error passes through with its own text,
        // without the "Partition download failed" prefix.
        run.sink.fail_writes_after = 0;
        SparseStream s(4096, 0, true);
        auto r = download_sparse_partition(s, run.sink, run.log.reporter, image);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "USB transfer error: USB transfer failed");
    }
}

TEST(SparseStream, FillOfAnUnalignedLengthFails) {
    // Only a hand-made stream can have a block size the header check would refuse.
    std::vector<std::uint8_t> image = {0xC2, 0xCA, 0, 0, 1, 0, 0, 0, 16, 0, 0, 0, 7, 0, 0, 0};
    // Stands in for the file header, which the stream skips without checking its magic. The single
    // FILL block is 1000 bytes, and 1000 is not a multiple of 512.
    image.insert(image.begin(), 28, 0);
    MemorySink sink;
    LogCapture log;
    SparseStream s(1000, 0, true);
    auto r = download_sparse_partition(s, sink, log.reporter, image);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Invalid firmware format: Fill data is not sector aligned");
}

// Random chunk lists fed in random piece sizes must expand exactly as the reference does.
TEST(SparseStream, RandomChunkListsMatchTheReferenceExpansion) {
    using C = tsup::SparseChunk;
    std::mt19937 rng(20240611);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        // Gives 512, 1024, 2048 or 4096.
        const std::uint32_t block = 512u << (rng() % 4);
        std::vector<C> chunks;
        const int count = 1 + static_cast<int>(rng() % 12);
        for (int i = 0; i < count; ++i) {
            switch (rng() % 4) {
                // Two of the four values choose RAW, so about half of the chunks carry data.
                case 0:
                case 1: {
                    // Bodies run from one block up to 700 KiB, so a chunk can span several input
                    // pieces.
                    const std::size_t blocks = 1 + rng() % (700 * 1024 / block);
                    chunks.push_back(C::raw_data(tsup::pattern_bytes(rng(), blocks * block)));
                    break;
                }
                case 2:
                    chunks.push_back(C::fill(static_cast<std::uint32_t>(rng()), 1 + rng() % 64));
                    break;
                default:
                    chunks.push_back(rng() % 2 ? C::dont_care(1 + rng() % 64) : C::crc32());
                    break;
            }
        }
        const auto spec = spec_of(chunks, block);
        const auto image = tsup::build_sparse_image(spec);
        // About a third of the rounds use the normal input size; the others use a piece size from
        // 1 byte up to it, which can cut through headers and bodies.
        const std::size_t piece =
            rng() % 3 == 0 ? kSparseInputBlock : 1 + rng() % kSparseInputBlock;
        SparseRun run = feed(image, piece);
        ASSERT_TRUE(run.result) << run.result.error().message();
        const auto expanded = tsup::expand_sparse(spec);
        std::vector<std::uint8_t> got = run.sink.storage;
        // Nothing is written for a trailing DONT_CARE chunk, so storage can be shorter than the
        // image; the missing end counts as zeros.
        got.resize(expanded.size(), 0);
        ASSERT_EQ(got, expanded);
        // Input still held back after the last piece must stay below the minimum for a RAW write.
        ASSERT_LE(run.stream->pending(), kRawWriteMinInput - 1);
    }
}

}  // namespace
}  // namespace kaldur
