// From FEL through U-Boot's re-enumeration into FES mode, then the FES requests end to end.
#include "emulated_fixture.h"

namespace trelk_emulated {
namespace {

namespace f = frames;
using namespace std::chrono_literals;

// The 8192-byte payload written at kRun ends at 0x4000, below kArea at 0x7E00, so clearing or
// polling the area never touches the payload.
constexpr std::uint32_t kRun = 0x2000;
constexpr std::uint32_t kArea = 0x7E00;
constexpr std::uint32_t kUboot = 0x4A000000;

using Fes = Emulated;

// The FEL stage as the flash engine drives it: DRAM init, U-Boot, then the wait for the new device.
trelk::Result<OpenDevice> boot_into_fes(trelk::Result<OpenDevice> fel, Clock& clock,
                                        bool* old_handle_dead) {
    // A failed open is handed back as it is, so callers can pass open(dev) straight in and assert
    // once on the final result.
    if (!fel) {
        return fel;
    }
    Bytes fes = pattern(8192);
    // The payload carries its own addresses: offset 28 names the area that is polled below and
    // offset 32 the address it runs from. Both must agree with the transfers that follow.
    f::put32(fes, 28, kArea);
    f::put32(fes, 32, kRun);
    Bytes uboot = pattern(300000, 9);
    f::put32(uboot, 44, kUboot);
    // The area is zeroed before the payload runs, because the poll below takes a non-zero first
    // word as completion. The braced list makes all three calls, left to right, before the loop
    // looks at a result, so the loop picks out the first error.
    for (auto step : {trelk::fel_write(**fel, kArea, Bytes(136, 0)),
                      trelk::fel_write(**fel, kRun, fes), trelk::fel_exec(**fel, kRun)}) {
        if (!step) {
            return tl::unexpected(step.error());
        }
    }
    bool done = false;
    // Gives up after 60 polls, one per second of clock time. A failed read counts as not ready yet
    // and is tried again.
    for (int poll = 0; poll < 60 && !done; ++poll) {
        clock.sleep_for(1s);
        Bytes area(136);
        if (trelk::fel_read(**fel, kArea, area) && f::get32(area.data()) != 0) {
            done = true;
        }
    }
    if (!done) {
        return tl::unexpected(TrelkError(K::DeviceNotReady));
    }
    // U-Boot goes out only after the area has reported completion, since the wait above stands for
    // DRAM becoming usable.
    if (auto w = trelk::fel_write(**fel, kUboot, uboot); !w) {
        return tl::unexpected(w.error());
    }
    if (auto x = trelk::fel_exec(**fel, kUboot); !x) {
        return tl::unexpected(x.error());
    }
    // Probes the old handle right after U-Boot has started and before it is closed. The read is
    // expected to fail, and the caller checks that through old_handle_dead.
    Bytes probe(4);
    *old_handle_dead = !trelk::fel_read(**fel, kArea, probe);
    fel->close();
    clock.sleep_for(2s);
    // The deadline is taken after the 2 s pause, so the search as a whole may last 45 s from the
    // start of U-Boot.
    const auto deadline = clock.now() + 43s;
    while (clock.now() < deadline) {
        // A scan that finds nothing is an error result, which here only means that the device is
        // not back yet.
        if (auto list = trelk::scan_devices()) {
            for (const auto& s : *list) {
                TrelkDevice d = trelk::device_new();
                // The order matters: the mode is known only after device_init, which needs a
                // claimed handle. The chain stops at the first failure, and a device in another
                // mode is turned down as well.
                if (trelk::device_open(d, s.bus, s.port) && trelk::device_claim(d) &&
                    trelk::device_init(d) &&
                    trelk::device_mode(d) == trelk::DeviceMode::Kind::Srv) {
                    return OpenDevice(std::move(d));
                }
                // Releases a candidate that was turned down, even one opened only halfway. A
                // handle left open would make the next attempt on the same device fail as busy.
                trelk::device_close(d);
            }
        }
        clock.sleep_for(1s);
    }
    return tl::unexpected(TrelkError(K::UsbDeviceNotFound));
}

TEST_P(Fes, UbootStartReenumeratesAsANewDeviceInFesMode) {
    DeviceConfig cfg;
    cfg.dram.polls = 3;
    cfg.uboot_reenumeration_delay = 5s;
    auto dev = plug(cfg, 1, 3);
    // Remembered before the boot, because the device comes back on the same port and only its
    // address shows that it was enumerated again.
    const std::uint8_t fel_address = bus->at_port(1, 3)->address;
    const auto start = clock->now();
    bool old_dead = false;
    auto d = boot_into_fes(open(dev), *clock, &old_dead);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_TRUE(old_dead) << "the FEL handle must not reach the new device";
    EXPECT_EQ(trelk::device_mode(**d), trelk::DeviceMode::Kind::Srv);
    EXPECT_EQ(trelk::device_mode_name(**d), "DEVICE_MODE_SRV");
    const auto now = bus->at_port(1, 3);
    ASSERT_TRUE(now);
    EXPECT_NE(now->address, fel_address);
    EXPECT_EQ(dev->fes_session(), 1u);
    // 3 one-second polls, 2 s before the first search, then once a second until 5 s passed.
    EXPECT_EQ(clock->now() - start, 3s + 5s);
    EXPECT_TRUE(dev->protocol_errors().empty());
}

// One expected FES data block. The defaulted comparison lets whole vectors be compared, which
// checks the number and order of chunks too.
struct Chunk {
    std::uint32_t address, length, flags;
    friend bool operator==(const Chunk&, const Chunk&) = default;
};

// Starts directly in FES mode, so tests of single requests don't have to go through the FEL boot.
DeviceConfig fes_device() {
    DeviceConfig cfg;
    cfg.start = DeviceState::Fes;
    cfg.transcript = TranscriptMode::capped(32);
    return cfg;
}

TEST_P(Fes, DownloadsAreChunkedAndAddressedByDataType) {
    struct Case {
        trelk::FesDataType type;
        std::uint32_t address;
        std::size_t length;
        std::vector<Chunk> chunks;
    };
    using T = trelk::FesDataType;
    // Data is cut into chunks of 65536 bytes, and the last one has 0x10000 added to its flags.
    // Partition data is addressed in 512-byte sectors, so the address grows by 65536 / 512 = 0x80
    // per chunk; the other types grow by 65536 bytes. 200000 bytes leave a tail of 3392, while
    // exactly 3 * 65536 bytes give three chunks and no empty fourth.
    const Case cases[] = {
        {T::PartitionData,
         0x8000,
         200000,
         {{0x8000, 65536, 0x8000},
          {0x8080, 65536, 0x8000},
          {0x8100, 65536, 0x8000},
          {0x8180, 3392, 0x18000}}},
        {T::PartitionData,
         100,
         3 * 65536,
         {{100, 65536, 0x8000}, {228, 65536, 0x8000}, {356, 65536, 0x18000}}},
        {T::EraseFlag, 0, 16, {{0, 16, 0x17F04}}},
        {T::Boot1,
         0,
         200000,
         {{0, 65536, 0x7F02},
          {65536, 65536, 0x7F02},
          {131072, 65536, 0x7F02},
          {196608, 3392, 0x17F02}}},
        {T::Mbr, 0, 65536, {{0, 65536, 0x17F01}}},
        {T::Mbr, 0, 65537, {{0, 65536, 0x7F01}, {65536, 1, 0x17F01}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("type {:#x} at {} x {}", trelk::fes_data_type_value(c.type),
                                 c.address, c.length));
        auto dev = plug(fes_device());
        auto d = open(dev);
        ASSERT_TRUE(d);
        // Drops the exchange made while opening, so that index 0 is the first download block.
        dev->clear_transcript();
        const Bytes data = pattern(c.length, static_cast<std::uint8_t>(c.length));
        ASSERT_TRUE(trelk::fes_download(**d, data, c.address, c.type));

        std::vector<Chunk> got;
        for (const auto& ch : dev->chunks()) {
            got.push_back({ch.address, ch.length, ch.flags});
        }
        EXPECT_EQ(got, c.chunks);
        // Each chunk: the 20-byte block, the data, the 13-byte status.
        const auto t = dev->transcript();
        // Has to be an ASSERT, because the loop below indexes up to this size. Four chunks, for
        // example, give 12 transfers.
        ASSERT_EQ(t.size(), 3 * c.chunks.size());
        for (std::size_t i = 0; i < c.chunks.size(); ++i) {
            const auto& ch = c.chunks[i];
            EXPECT_EQ(t[3 * i].bytes, f::fes_block(0x206, ch.address, ch.length, ch.flags));
            EXPECT_EQ(t[3 * i + 1].actual, ch.length);
            EXPECT_EQ(t[3 * i + 2].bytes, f::awus());
        }
        // Byte-addressed types are kept by the device under their type value, and the rest land in
        // storage at the given sector. The content is compared with the whole input, so chunks put
        // together wrongly would show.
        if (trelk::fes_data_type_is_byte_addressed(c.type)) {
            EXPECT_EQ(dev->special_target(trelk::fes_data_type_value(c.type)), data);
            EXPECT_TRUE(dev->storage_extents().empty()) << "special targets stay out of storage";
        } else {
            EXPECT_EQ(dev->read_sectors(c.address, data.size()), data);
        }
        EXPECT_TRUE(dev->protocol_errors().empty());
    }
}

TEST_P(Fes, VerifyRepliesReflectWhatWasStored) {
    auto dev = plug(fes_device());
    auto d = open(dev);
    ASSERT_TRUE(d);
    const Bytes part = pattern(200001);  // odd length: the last word is completed with zeros
    ASSERT_TRUE(trelk::fes_download(**d, part, 0x1000, trelk::FesDataType::PartitionData));
    auto v = trelk::fes_verify_value(**d, 0x1000, part.size());
    ASSERT_TRUE(v);
    EXPECT_EQ(v->flag, trelk::kFesVerifyValid);
    EXPECT_EQ(v->media_crc, add_sum32(part));

    // write_storage takes a byte offset, hence the factor 512, widened to 64 bits before
    // multiplying. Byte 777 lies inside the 200001 bytes being verified, so the sum has to change.
    dev->write_storage(std::uint64_t{0x1000} * 512 + 777,
                       Bytes{0x5A});  // the medium changed behind our back
    v = trelk::fes_verify_value(**d, 0x1000, part.size());
    ASSERT_TRUE(v);
    EXPECT_NE(v->media_crc, add_sum32(part));

    const Bytes mbr = pattern(16384, 0x77);
    ASSERT_TRUE(trelk::fes_download(**d, mbr, 0, trelk::FesDataType::Mbr));
    // Special targets are verified by tag instead of address and length. The tag is the bare
    // 0x7F01, without the 0x10000 that marked the last chunk.
    auto s = trelk::fes_verify_status(**d, 0x7F01);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->flag, trelk::kFesVerifyValid);
    EXPECT_EQ(s->media_crc, 0u);
    s = trelk::fes_verify_status(**d, 0x7F03);
    ASSERT_TRUE(s);
    EXPECT_NE(s->flag, trelk::kFesVerifyValid) << "no Boot0 was downloaded";

    // Two faults are queued and each verify request uses up one, whichever form it has: the status
    // request below takes the first and the next value request the second. The value request after
    // that gets the real sum again.
    dev->inject_verify_faults(2, {VerifyFault::Kind::WrongChecksum, std::uint32_t{0x1234}});
    s = trelk::fes_verify_status(**d, 0x7F01);
    ASSERT_TRUE(s) << "a wrong checksum is an answer, not a transfer error";
    EXPECT_EQ(s->media_crc, 0x1234u);
    v = trelk::fes_verify_value(**d, 0x1000, 4);
    EXPECT_EQ(v->media_crc, 0x1234u);
    v = trelk::fes_verify_value(**d, 0x1000, 4);
    EXPECT_EQ(v->media_crc, dev->storage_sum32(std::uint64_t{0x1000} * 512, 4));
    const auto rec = dev->verifies();
    // Four requests came before the faults and three after, and the faulted ones are recorded too.
    // Entry 2 is the first request by tag.
    ASSERT_EQ(rec.size(), 7u);
    EXPECT_TRUE(rec[0].by_value);
    EXPECT_EQ(rec[0].address, 0x1000u);
    EXPECT_EQ(rec[0].length, part.size());
    EXPECT_EQ(rec[2].tag, 0x7F01u);
}

TEST_P(Fes, QueriesAndFlashAccess) {
    DeviceConfig cfg = fes_device();
    // The three answers differ from each other, so a query that returned another one's value would
    // fail.
    cfg.secure = 1;
    cfg.storage_type = 42;
    cfg.flash_size_sectors = 32768;
    auto dev = plug(cfg);
    auto d = open(dev);
    ASSERT_TRUE(d);
    dev->clear_transcript();
    EXPECT_EQ(trelk::fes_query_secure(**d), 1u);
    EXPECT_EQ(trelk::fes_query_storage(**d), 42u);
    EXPECT_EQ(trelk::fes_flash_size_probe(**d), 32768u);
    ASSERT_TRUE(trelk::fes_flash_set(**d, true));
    EXPECT_TRUE(dev->flash_access());
    ASSERT_TRUE(trelk::fes_flash_set(**d, false));
    EXPECT_EQ(dev->flash_access_log(), (std::vector<bool>{true, false}));
    const auto t = dev->transcript();
    // That makes 13 transfers: the queries start at 0, 3 and 6, the flash requests at 9 and 11.
    // Switching on sends 0x20A, switching off 0x20B.
    ASSERT_EQ(t.size(), 3 * 3 + 2 * 2);  // queries: block, 4 bytes, status; flash: block, status
    EXPECT_EQ(t[0].bytes, f::fes_block(0x230));
    EXPECT_EQ(t[1].actual, 4u);
    EXPECT_EQ(t[3].bytes, f::fes_block(0x209));
    EXPECT_EQ(t[6].bytes, f::fes_block(0x20E));
    EXPECT_EQ(t[9].bytes, f::fes_block(0x20A));
    EXPECT_EQ(t[10].bytes, f::awus());
    EXPECT_EQ(t[11].bytes, f::fes_block(0x20B));
}

TEST_P(Fes, ToolModeGoesOutPlusOneAndTheDeviceLeaves) {
    struct Case {
        std::uint8_t tool, next;
        ToolModeRecord wire;
    };
    // Both values go out as one byte plus one, so 255 wraps round to 0. Each round plugs in a new
    // device because the request switches the previous one off.
    for (const Case c : {Case{0, 1, {1, 2}}, Case{0, 2, {1, 3}}, Case{0, 255, {1, 0}}}) {
        auto dev = plug(fes_device());
        auto d = open(dev);
        ASSERT_TRUE(d);
        ASSERT_TRUE(trelk::fes_tool_mode(**d, c.tool, c.next));
        EXPECT_EQ(dev->tool_modes(), std::vector<ToolModeRecord>{c.wire});
        EXPECT_EQ(dev->state(), DeviceState::Off);
        const auto list = trelk::scan_devices();
        ASSERT_FALSE(list);
        EXPECT_EQ(list.error(), K::UsbDeviceNotFound);
        // The handle was never closed here, so this shows that a request on a device that has left
        // fails instead of returning a stale answer.
        EXPECT_FALSE(trelk::fes_query_secure(**d)) << "the old handle is dead";
    }
}

TEST_P(Fes, ProgressIsReportedAfterEveryChunk) {
    auto dev = plug(fes_device());
    auto d = open(dev);
    ASSERT_TRUE(d);
    std::vector<std::uint64_t> seen;
    const Bytes data = pattern(200000);
    const auto sent =
        trelk::fes_download_with_progress(**d, data, 0x8000, trelk::FesDataType::PartitionData,
                                          [&](std::uint64_t n) { seen.push_back(n); });
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, 200000u);
    // The callback gets the running total, not the chunk size: the last value is 200000, not 3392.
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{65536, 131072, 196608, 200000}));
    EXPECT_EQ(dev->read_sectors(0x8000, data.size()), data);
    ASSERT_EQ(dev->downloads().size(), 1u);
    EXPECT_TRUE(dev->downloads()[0].complete);
}

TEST_P(Fes, FesRequestsOnAFelDeviceSendNothing) {
    auto dev = plug();
    auto d = open(dev);
    ASSERT_TRUE(d);
    // The comparison is with the count after opening, so only transfers made by the four requests
    // would change it.
    const std::size_t before = dev->transcript().size();
    const auto dl = trelk::fes_download(**d, pattern(16), 0, trelk::FesDataType::EraseFlag);
    const auto q = trelk::fes_query_storage(**d);
    const auto v = trelk::fes_verify_status(**d, 0x7F01);
    const auto t = trelk::fes_tool_mode(**d, 0, 1);
    // The mode check comes before any transfer. FES requests in the wrong mode give InvalidParam,
    // unlike FEL requests, which give Unknown(-24).
    EXPECT_EQ(dl.error(), K::InvalidParam);
    EXPECT_EQ(q.error(), K::InvalidParam);
    EXPECT_EQ(v.error(), K::InvalidParam);
    EXPECT_EQ(t.error(), K::InvalidParam);
    EXPECT_EQ(dl.error().message(), "Invalid parameter");
    EXPECT_EQ(dev->transcript().size(), before);
}

// TEST_P bodies run only once their suite is instantiated, so new tests in this suite are picked
// up here.
TRELK_EMULATED_BACKENDS(Fes);

}  // namespace
}  // namespace trelk_emulated
