// Flash runs that must end with their own FlashError, never as a success.
#include <gtest/gtest.h>

#include "flash_rig.hpp"

namespace kaldur {
namespace {

using namespace std::chrono_literals;
namespace emu = q880::emu;
namespace tsup = q880::testsupport;
using test::FlashRig;
using Kind = FlashError::Kind;

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Every failed run leaves nothing open and the bar finished.
void expect_clean_failure(FlashRig& rig, const tl::expected<void, FlashError>& result, Kind kind,
                          const std::string& message) {
    ASSERT_FALSE(result) << "reported success";
    EXPECT_EQ(result.error().kind(), kind) << result.error().message();
    EXPECT_EQ(result.error().message(), message);
    EXPECT_EQ(rig.usb().live_objects().handles, 0u);
    EXPECT_FALSE(rig.progress()->active());
}

TEST(FlashFailure, NoDeviceOrNoFesItem) {
    {
        FlashRig rig;  // nothing on the bus
        tsup::TypicalPackage pkg = tsup::typical_package();
        pkg.remove_item(tsup::items::kFes[0], tsup::items::kFes[1]);
        expect_clean_failure(rig, rig.run(pkg.write(rig.dir() / "fw.img").path, {}),
                             Kind::FesNotFound, "FES not found in firmware");
    }
    {
        FlashRig rig;
        const auto path = tsup::typical_package().write(rig.dir() / "fw.img").path;
        expect_clean_failure(rig, rig.run(path, {}), Kind::OpenFailed,
                             "Failed to open device: Device not found");
        rig.plug(emu::DeviceConfig{}, 1, 3);
        FlashOptions o;
        o.bus = 1;
        o.port = 4;
        expect_clean_failure(rig, rig.run(path, o), Kind::OpenFailed,
                             "Failed to open device: Device not found");
    }
}

TEST(FlashFailure, MissingPackageItems) {
    struct Case {
        const std::string_view* item;
        bool fes_device;
        Kind kind;
        std::string message;
    };
    const Case cases[] = {
        {tsup::items::kUboot, false, Kind::UbootNotFound, "U-Boot not found in firmware"},
        {tsup::items::kSysConfigBin, false, Kind::SysConfigNotFound,
         "SysConfig not found in firmware"},
        {tsup::items::kMbr, true, Kind::MbrNotFound, "MBR not found in firmware"},
        // Without the SPI NOR Boot0 the card one serves as the fallback; without both, none.
        {tsup::items::kBoot0Nor, true, Kind::Boot0NotFound, "Boot0 not found in firmware"},
        // A device already in FES mode needs U-Boot only as Boot1.
        {tsup::items::kUboot, true, Kind::Boot1NotFound, "Boot1 not found in firmware"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.item[1]));
        FlashRig rig;
        tsup::TypicalPackage pkg = tsup::typical_package();
        pkg.remove_item(c.item[0], c.item[1]);
        if (c.item == tsup::items::kBoot0Nor)
            pkg.remove_item(tsup::items::kBoot0Card[0], tsup::items::kBoot0Card[1]);
        rig.plug(c.fes_device ? test::fes_config() : emu::DeviceConfig{});
        expect_clean_failure(rig, rig.run(pkg.write(rig.dir() / "fw.img").path, {}), c.kind,
                             c.message);
    }
}

TEST(FlashFailure, BadFelStageInputs) {
    struct Case {
        std::function<void(tsup::TypicalPackageOptions&)> options;
        std::function<void(tsup::TypicalPackage&)> edit;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{},
         [](tsup::TypicalPackage& p) {
             p.item(tsup::items::kFes[0], tsup::items::kFes[1])->data.resize(47);
         },
         "Invalid firmware format: Data too short for Boot0 header"},
        {{},
         [](tsup::TypicalPackage& p) {
             p.item(tsup::items::kUboot[0], tsup::items::kUboot[1])->data.resize(1295);
         },
         "Invalid firmware format: Data too short for U-Boot header"},
        {[](tsup::TypicalPackageOptions& o) { o.dtb = tsup::pattern_bytes(5, 1048577); },
         {},
         "Invalid firmware format: DTB exceeds 1048576 byte memory slot"},
        {{},
         [](tsup::TypicalPackage& p) {
             p.item(tsup::items::kSysConfigBin[0], tsup::items::kSysConfigBin[1])
                 ->data.resize(524289);
         },
         "Invalid firmware format: SysConfig exceeds 524288 byte memory slot"},
        {[](tsup::TypicalPackageOptions& o) { o.include_board_config = true; },
         [](tsup::TypicalPackage& p) {
             p.item(tsup::items::kBoardConfig[0], tsup::items::kBoardConfig[1])
                 ->data.resize(524289);
         },
         "Invalid firmware format: BoardConfig exceeds 524288 byte memory slot"},
        {[](tsup::TypicalPackageOptions& o) { o.uboot_load_addr = 0xFFE00000; },
         {},
         "Invalid firmware format: U-Boot component address overflow: 0xffe00000 + 0x200000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        FlashRig rig;
        tsup::TypicalPackageOptions o;
        if (c.options) c.options(o);
        tsup::TypicalPackage pkg = tsup::typical_package(o);
        if (c.edit) c.edit(pkg);
        auto dev = rig.plug();
        expect_clean_failure(rig, rig.run(pkg.write(rig.dir() / "fw.img").path, {}),
                             Kind::InvalidFirmware, c.message);
        EXPECT_EQ(dev->storage_bytes_written(), 0u);
    }
}

TEST(FlashFailure, SlotsOfExactlyTheirSizeAndAnOversizedUbootAreAccepted) {
    FlashRig rig;
    tsup::TypicalPackageOptions o;
    o.dtb = tsup::pattern_bytes(5, 1048576);
    o.uboot_size = 0x200000 + 1;
    tsup::TypicalPackage pkg = tsup::typical_package(o);
    pkg.item(tsup::items::kSysConfigBin[0], tsup::items::kSysConfigBin[1])->data.resize(524288);
    auto dev = rig.plug();
    auto r = rig.run(pkg.write(rig.dir() / "fw.img").path, {});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(has_line(
        rig.lines(), "[INFO] U-Boot exceeds the 2 MiB memory slot (2097153 bytes); continuing"));
}

TEST(FlashFailure, DramInitFailureAndTimeout) {
    {
        FlashRig rig;
        emu::DeviceConfig cfg;
        cfg.dram.fail = true;
        cfg.dram.polls = 2;
        rig.plug(cfg);
        expect_clean_failure(rig,
                             rig.run(tsup::typical_package().write(rig.dir() / "fw.img").path, {}),
                             Kind::DramInitFailed, "DRAM initialization failed");
    }
    {
        FlashRig rig;
        emu::DeviceConfig cfg;
        cfg.dram.polls = std::nullopt;
        auto dev = rig.plug(cfg);
        const auto start = rig.clock().now();
        expect_clean_failure(
            rig, rig.run(tsup::typical_package().write(rig.dir() / "fw.img").path, {}, true),
            Kind::Timeout, "Timeout: DRAM initialization not completed after 60 attempts");
        EXPECT_EQ(rig.clock().now() - start, 60s);
        EXPECT_EQ(dev->dram_polls(), 60u);
        EXPECT_TRUE(
            has_line(rig.lines(), "[DEBG] DRAM init check #60: init_flag=0, update_flag=0"));
    }
    {
        // A busy machine: every pause overruns by a fifth, so only 50 polls fit into
        // the minute. The text names the window's 60 attempts all the same.
        FlashRig rig;
        emu::DeviceConfig cfg;
        cfg.dram.polls = std::nullopt;
        auto dev = rig.plug(cfg);
        FlashContext ctx =
            rig.context(tsup::typical_package().write(rig.dir() / "fw.img").path, {});
        ctx.clock.sleep = [&rig](FlashDuration d) { rig.clock().advance(d + d / 5); };
        expect_clean_failure(rig, run_flash(ctx), Kind::Timeout,
                             "Timeout: DRAM initialization not completed after 60 attempts");
        EXPECT_EQ(dev->dram_polls(), 50u);
    }
}

TEST(FlashFailure, UbootThatNeverComesBackTimesOutAndClosesTheFelHandle) {
    FlashRig rig;
    emu::DeviceConfig cfg;
    cfg.uboot_reenumeration_delay = 100s;
    auto dev = rig.plug(cfg);
    // A second device that stays in FEL mode the whole time.
    rig.plug(emu::DeviceConfig{}, 1, 5);
    const auto built = tsup::typical_package().write(rig.dir() / "fw.img");
    const auto before_wait = rig.clock().now();
    expect_clean_failure(
        rig, rig.run(built.path, {}, true), Kind::UbootStartupTimeout,
        "U-Boot startup timed out after 45s: the FES USB device was not initialized");
    const auto lines = rig.lines();
    EXPECT_TRUE(
        has_line(lines, "[INFO] Waiting up to 45s for U-Boot to initialize the FES USB device..."));
    EXPECT_TRUE(has_line(lines, "[DEBG] Reconnect attempt 1 (FES device not ready)"));
    EXPECT_TRUE(has_line(lines, "[DEBG] Reconnect attempt 43 (FES device not ready)"));
    EXPECT_FALSE(has_line(lines, "[DEBG] Reconnect attempt 44 (FES device not ready)"));
    EXPECT_EQ(rig.clock().now() - before_wait, 1s + 45s);  // one DRAM poll, then the whole wait
    EXPECT_EQ(dev->state(), emu::DeviceState::Off);
}

TEST(FlashFailure, VerificationOutcomesOfTheFesStageOnlyWarn) {
    const auto pkg = tsup::typical_package();
    {
        FlashRig rig;
        auto dev = rig.plug(test::fes_config());
        dev->inject_verify_faults(5, {emu::VerifyFault::Kind::InvalidFlag, std::nullopt});
        ASSERT_TRUE(rig.run(pkg.write(rig.dir() / "fw.img").path, {}, true));
        const auto lines = rig.lines();
        EXPECT_TRUE(has_line(lines, "[DEBG] Verifying erase flag, attempt 5/5"));
        EXPECT_TRUE(has_line(lines, "[DEBG] Verify status: 0x0000, retrying..."));
        EXPECT_TRUE(has_line(lines, "[WARN] Erase flag verification not confirmed, continuing..."));
        EXPECT_TRUE(has_line(lines, "[OKAY] Erase flag downloaded"));
    }
    {
        FlashRig rig;
        auto dev = rig.plug(test::fes_config());
        dev->inject_verify_faults(1, {emu::VerifyFault::Kind::WrongChecksum, 0x1234});
        ASSERT_TRUE(rig.run(pkg.write(rig.dir() / "fw.img").path, {}));
        const auto lines = rig.lines();
        EXPECT_TRUE(has_line(lines, "[ERRO] Erase flag verify failed: media_crc=0x00001234"));
        EXPECT_TRUE(has_line(lines, "[WARN] Erase flag verification not confirmed, continuing..."));
    }
    {
        FlashRig rig;
        auto dev = rig.plug(test::fes_config());
        dev->inject_verify_faults(5, {emu::VerifyFault::Kind::InvalidFlag, std::nullopt});
        FlashOptions o;
        o.mode = FlashMode::Partition;
        const auto start = rig.clock().now();
        ASSERT_TRUE(rig.run(pkg.write(rig.dir() / "fw.img").path, o));
        EXPECT_EQ(rig.clock().now() - start, 500ms);
        EXPECT_TRUE(has_line(rig.lines(), "[WARN] MBR verification not confirmed, continuing..."));
        EXPECT_FALSE(has_line(rig.lines(), "[OKAY] MBR verified successfully"));
    }
}

// A partition whose checksum the device does not confirm is that partition's
// failure, like a failed transfer: the loop stops, flash access goes off again and
// neither the boot files nor the post action follow, so the device stays in FES
// mode, ready for the next attempt.
TEST(FlashFailure, APartitionThatFailsVerificationEndsTheRunBeforeTheBootFiles) {
    struct Case {
        const char* name;
        // Enough wrong replies for the erase flag and the MBR, then boot-resource's.
        unsigned count;
        emu::VerifyFault fault;
        std::string warning;
    };
    const Case cases[] = {
        {"wrong checksum",
         7,
         {emu::VerifyFault::Kind::WrongChecksum, 0},
         "[WARN] Partition boot-resource checksum mismatch: local=0x"},
        {"invalid flag",
         11,
         {emu::VerifyFault::Kind::InvalidFlag, std::nullopt},
         "[WARN] Partition boot-resource verification failed"},
    };
    const auto pkg = tsup::typical_package();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FlashRig rig;
        auto dev = rig.plug(test::fes_config());
        dev->inject_verify_faults(c.count, c.fault);
        expect_clean_failure(rig, rig.run(pkg.write(rig.dir() / "fw.img").path, {}),
                             Kind::VerificationFailed,
                             "Partition verification failed: boot-resource");
        const auto lines = rig.lines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.rfind(c.warning, 0) == 0; }));
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "[INFO] Turning off flash access...");
        EXPECT_EQ(dev->flash_access_log(), (std::vector<bool>{true, false}));
        std::size_t partition_downloads = 0;
        for (const emu::FesDownload& d : dev->downloads())
            partition_downloads += d.data_type == 0x8000 ? 1 : 0;
        EXPECT_EQ(partition_downloads, 1u);         // env and the rest were not touched
        EXPECT_FALSE(dev->special_target(0x7F02));  // no Boot1
        EXPECT_FALSE(dev->special_target(0x7F03));  // no Boot0
        EXPECT_TRUE(dev->tool_modes().empty());
        EXPECT_EQ(dev->state(), emu::DeviceState::Fes);
    }
}

// A package whose table has two partitions that will be written share sectors is
// refused before the device is touched: the later one would overwrite the earlier
// one, and the run would still report every partition flashed. A run that writes
// only one of the two is not refused.
TEST(FlashFailure, OverlappingPartitionsAreRefusedBeforeTheDeviceIsTouched) {
    tsup::TypicalPackageOptions o;
    o.start_sectors = {{"boot", 33792}};  // where env starts
    const tsup::TypicalPackage pkg = tsup::typical_package(o);
    ASSERT_EQ(pkg.partition("env")->start_sector, 33792u);
    {
        FlashRig rig;
        auto dev = rig.plug(test::fes_config());
        expect_clean_failure(rig, rig.run(pkg.write(rig.dir() / "fw.img").path, {}),
                             Kind::InvalidFirmware,
                             "Invalid firmware format: Partition env (sectors 33792-34047) "
                             "overlaps partition boot (sectors 33792-34303)");
        EXPECT_TRUE(dev->transcript().empty());
        EXPECT_TRUE(rig.lines().empty());
    }
    {
        FlashRig rig;
        auto dev = rig.plug(test::fes_config(0));
        FlashOptions only_boot;
        only_boot.mode = FlashMode::Partition;
        only_boot.partitions = std::vector<std::string>{"boot"};
        const auto r = rig.run(pkg.write(rig.dir() / "fw.img").path, only_boot);
        ASSERT_TRUE(r) << r.error().message();
        const auto& boot = *pkg.partition("boot");
        EXPECT_EQ(dev->read_storage(33792 * 512, boot.image.size()), boot.image);
    }
}

// The run against a FES-mode device, with one USB fault at each request number
// in turn. Only the flash-access-off request may fail and still let the run
// succeed (with its warning), and only when it failed at once: one that ran into
// the transfer time-out ends the run like every other fault.
TEST(FlashFailure, AUsbFaultAtAnyRequestOfAShortRunIsNeverASuccess) {
    tsup::TypicalPackageOptions o;
    o.partitions = {o.partitions[1], o.partitions[3]};  // env (raw) and rootfs (sparse)
    const tsup::TypicalPackage pkg = tsup::typical_package(o);
    std::uint64_t requests = 0;
    {
        FlashRig rig;
        auto dev = rig.plug(test::fes_config());
        ASSERT_TRUE(rig.run(pkg.write(rig.dir() / "fw.img").path, {}));
        requests = dev->next_request();
    }
    ASSERT_GT(requests, 20u);
    const emu::Fault::Kind kinds[] = {emu::Fault::Kind::Error, emu::Fault::Kind::Timeout,
                                      emu::Fault::Kind::BadStatusByte};
    int warned_successes = 0;
    for (const auto kind : kinds) {
        for (std::uint64_t k = 0; k < requests; ++k) {
            SCOPED_TRACE(testing::Message()
                         << "fault " << static_cast<int>(kind) << " at request " << k);
            FlashRig rig;
            auto dev = rig.plug(test::fes_config());
            const emu::Phase phase =
                kind == emu::Fault::Kind::BadStatusByte ? emu::Phase::Status : emu::Phase::Command;
            dev->inject(emu::Fault::make(kind, k, phase, 3));
            auto r = rig.run(pkg.write(rig.dir() / "fw.img").path, {});
            EXPECT_EQ(rig.usb().live_objects().handles, 0u);
            if (r) {
                ++warned_successes;
                const auto lines = rig.lines();
                EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
                    return l.rfind("[WARN] Failed to turn off flash access: ", 0) == 0;
                })) << "a fault was swallowed";
                continue;
            }
            const Kind got = r.error().kind();
            // Requests 0 to 2 are the FEL verify exchange of opening the device.
            EXPECT_TRUE(got == Kind::UsbTransfer || (k < 3 && got == Kind::OpenFailed))
                << r.error().message();
        }
    }
    EXPECT_EQ(warned_successes, 2);
}

// The same over the FEL stage: DRAM poll reads may fail and be retried, and the
// reconnect loop ignores what it cannot open; everything else is an error. A run
// that still succeeds must have written the right bytes.
TEST(FlashFailure, AUsbFaultDuringTheFelStageIsNeverAFalseSuccess) {
    tsup::TypicalPackageOptions o;
    o.partitions = {o.partitions[1]};
    const tsup::TypicalPackage pkg = tsup::typical_package(o);
    std::uint64_t fel_requests = 0;
    {
        FlashRig rig;
        emu::DeviceConfig cfg;
        cfg.dram.polls = 2;
        auto dev = rig.plug(cfg);
        ASSERT_TRUE(rig.run(pkg.write(rig.dir() / "fw.img").path, {}));
        for (const auto& t : dev->transcript()) {
            if (t.state == emu::DeviceState::Fel)
                fel_requests = std::max(fel_requests, t.request + 1);
        }
    }
    ASSERT_GT(fel_requests, 10u);
    for (std::uint64_t k = 0; k < fel_requests; ++k) {
        SCOPED_TRACE(testing::Message() << "fault at request " << k);
        FlashRig rig;
        emu::DeviceConfig cfg;
        cfg.dram.polls = 2;
        cfg.storage_blank = 0;
        auto dev = rig.plug(cfg);
        dev->inject(emu::Fault::error(k, emu::Phase::Command));
        auto r = rig.run(pkg.write(rig.dir() / "fw.img").path, {}, true);
        EXPECT_EQ(rig.usb().live_objects().handles, 0u);
        if (r) {
            const auto expected = test::expected_storage(pkg, 0);
            EXPECT_TRUE(dev->read_storage(0, expected.end) == expected.bytes);
            const auto lines = rig.lines();
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
                return l.find("DRAM init check #") != std::string::npos &&
                       l.find("failed") != std::string::npos;
            })) << "a fault was swallowed";
            continue;
        }
        const Kind got = r.error().kind();
        EXPECT_TRUE(got == Kind::UsbTransfer || got == Kind::OpenFailed || got == Kind::Timeout)
            << r.error().message();
    }
}

}  // namespace
}  // namespace kaldur

namespace kaldur {
namespace {

// A partition named `name` of `sectors` 512-byte sectors, its image in "{name}.fex".
tsup::PartitionPlan plan(const std::string& name, std::uint64_t sectors) {
    tsup::PartitionPlan p;
    p.name = name;
    p.downloadfile = name + ".fex";
    p.size_sectors = sectors;
    return p;
}

// Items whose declared length no real package comes near are refused before they
// are read into memory (they used to be read whole and sent to the device).
TEST(FlashFailure, ItemsTooLargeForMemoryAreRefusedUnread) {
    struct Case {
        const std::string_view* item;
        bool fes_device;
        std::string message;
    };
    const Case cases[] = {
        {tsup::items::kUboot, false,
         "Invalid firmware format: U-Boot exceeds the 16777216 byte memory limit (1073741824 "
         "bytes)"},
        // a device in FES mode: eMMC, normal boot files, so Boot0 is the card one
        {tsup::items::kBoot0Card, true,
         "Invalid firmware format: Boot0 exceeds the 33554432 byte limit (1073741824 bytes)"},
        {tsup::items::kBootPkg, true,
         "Invalid firmware format: Boot1 exceeds the 33554432 byte limit (1073741824 bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.item[1]));
        FlashRig rig;
        tsup::TypicalPackageOptions o;
        o.partitions = {o.partitions[1]};  // env only
        tsup::TypicalPackage pkg = tsup::typical_package(o);
        pkg.item(c.item[0], c.item[1])->length_override = 1ull << 30;
        auto built = pkg.write(rig.dir() / "fw.img");
        pkg.spec.truncate_to = built.size + (1ull << 30);  // holes: the range lies in the file
        built = pkg.write(rig.dir() / "fw.img");
        emu::DeviceConfig cfg = c.fes_device ? test::fes_config() : emu::DeviceConfig{};
        cfg.storage_type = 2;
        cfg.secure = c.item == tsup::items::kBootPkg ? 4 : 0;  // boot file type
        auto dev = rig.plug(cfg);
        expect_clean_failure(rig, rig.run(built.path, {}), Kind::InvalidFirmware, c.message);
        // U-Boot never reached the device's memory.
        for (const emu::Extent& e : dev->memory_extents()) EXPECT_LT(e.begin, 0x4A000000u);
    }
}

// A sparse image whose chunks claim more blocks than its header (which was found
// to fit the partition) is stopped at the chunk that passes the header's total,
// before any of it is written: nothing lands beyond the partition.
TEST(FlashFailure, SparseChunksPastTheHeaderTotalAreNotWritten) {
    FlashRig rig;
    tsup::TypicalPackageOptions o;
    tsup::PartitionPlan rootfs = plan("rootfs", 128);  // 64 KiB
    tsup::SparseSpec lying;
    lying.chunks = {tsup::SparseChunk::raw_data(tsup::pattern_bytes(3, 16 * 4096)),
                    tsup::SparseChunk::fill(0xA5A5A5A5, 1000)};
    lying.total_blks = 16;
    rootfs.sparse = lying;
    o.partitions = {rootfs};
    const tsup::TypicalPackage pkg = tsup::typical_package(o);
    auto dev = rig.plug(test::fes_config());
    expect_clean_failure(rig, rig.run(pkg.write(rig.dir() / "fw.img").path, {}),
                         Kind::InvalidFirmware,
                         "Invalid firmware format: Sparse block count mismatch: expected 16, got "
                         "1016");
    const std::uint64_t end = (pkg.partition("rootfs")->start_sector + 128) * 512;
    for (const emu::Extent& e : dev->storage_extents()) EXPECT_LE(e.end, end);
}

// A run asked to stop stops at the next point between two requests: between two
// 64 KiB chunks of a partition, with flash access turned off again, and without
// the post action, so the device stays in FES mode for the next attempt.
TEST(FlashCancel, StopsBetweenTwoChunksOfAPartition) {
    FlashRig rig;
    tsup::TypicalPackageOptions o;
    tsup::PartitionPlan big = plan("boot", 4096);
    big.raw = tsup::pattern_bytes(5, 1 << 20);  // 16 chunks
    o.partitions = {big};
    const tsup::TypicalPackage pkg = tsup::typical_package(o);
    auto dev = rig.plug(test::fes_config());

    FlashOptions options;
    constexpr std::uint64_t kStopAt = 3 * 65536;
    // The stop is asked for from the progress report of the third chunk.
    auto callback = std::make_shared<const ProgressReporter::Callback>(
        [cancel = options.cancel](ProgressEvent e) {
            const auto* s = e.get_if<ProgressEvent::Snapshot>();
            if (s != nullptr && s->done >= kStopAt) cancel.request();
        });
    ImageReader reader;
    ASSERT_TRUE(open_image(reader, pkg.write(rig.dir() / "fw.img").path.string()));
    FlashContext ctx(std::move(reader), options,
                     ProgressReporter(callback, rig.progress(), false, false));
    ctx.clock = rig.flash_clock();
    expect_clean_failure(rig, run_flash(ctx), Kind::Cancelled, "Operation cancelled");

    EXPECT_EQ(dev->storage_bytes_written(), kStopAt);  // not one chunk more
    EXPECT_TRUE(dev->tool_modes().empty());
    ASSERT_FALSE(dev->special_downloads().empty());
}

TEST(FlashCancel, AStopAskedForBeforeTheRunTouchesNoDevice) {
    FlashRig rig;
    auto dev = rig.plug(emu::DeviceConfig{});
    FlashOptions options;
    options.cancel.request();
    expect_clean_failure(rig,
                         rig.run(tsup::typical_package().write(rig.dir() / "fw.img").path, options),
                         Kind::Cancelled, "Operation cancelled");
    EXPECT_TRUE(dev->transcript().empty());
}

}  // namespace
}  // namespace kaldur
