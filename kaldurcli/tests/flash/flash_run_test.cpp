// Whole flash runs against the emulated device, in virtual time.
#include <gtest/gtest.h>

#include <fstream>

#include "flash/fes_handler/fes_stage.hpp"
#include "flash_rig.hpp"

namespace kaldur {
namespace {

using namespace std::chrono_literals;
namespace emu = q880::emu;
namespace tsup = q880::testsupport;
using test::FlashRig;

// Download types for targets addressed by byte offset rather than by storage sector. The emulated
// device keeps what it receives under each type, and the tests read it back with special_target.
constexpr std::uint32_t kMbrType = 0x7F01;
constexpr std::uint32_t kBoot1Type = 0x7F02;
constexpr std::uint32_t kBoot0Type = 0x7F03;
constexpr std::uint32_t kEraseFlagType = 0x7F04;
constexpr std::uint32_t kUbifsType = 0x7FF0;

// A file that can't be opened gives an empty vector rather than an error, so a missing golden file
// shows up as a mismatch with the printed lines. Line ends are stripped, which lets the result be
// compared directly with the lines of the rig.
std::vector<std::string> read_golden(const std::string& name) {
    std::ifstream f(std::string(KALDUR_FLASH_GOLDEN_DIR) + "/" + name);
    std::vector<std::string> lines;
    for (std::string line; std::getline(f, line);) lines.push_back(line);
    return lines;
}

// The typical package with a UBIFS image in boot-resource, so that every step of
// the FES stage has something to do.
tsup::TypicalPackage full_package(bool board_config = true) {
    tsup::TypicalPackageOptions o;
    o.include_board_config = board_config;
    // The options already hold the default partitions, so only boot-resource is changed. It must
    // be a raw partition of at least four bytes, since its first four are overwritten in place;
    // the image keeps its size and therefore its place in the package.
    for (tsup::PartitionPlan& p : o.partitions) {
        if (p.name == "boot-resource") {
            const std::uint8_t magic[4] = {0x31, 0x18, 0x10, 0x06};
            std::copy(std::begin(magic), std::end(magic), p.raw->begin());
        }
    }
    return tsup::typical_package(o);
}

// Looks an item up by its pair of type strings and returns a copy of its data. The item must be in
// the package, because the lookup result is dereferenced unchecked.
std::vector<std::uint8_t> item_bytes(tsup::TypicalPackage& pkg,
                                     const std::string_view (&types)[2]) {
    return pkg.item(types[0], types[1])->data;
}

class FlashRunTest : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture for each test, so device, virtual clock, temporary directory
    // and captured lines start fresh every time.
    FlashRig rig;
};

TEST_F(FlashRunTest, FelDeviceIsBroughtUpAndFlashedByteForByte) {
    tsup::TypicalPackage pkg = full_package();
    const auto built = pkg.write(rig.dir() / "fw.img");
    emu::DeviceConfig cfg;
    cfg.storage_blank = 0;  // DONT_CARE ranges then read as simg2img writes them
    auto dev = rig.plug(cfg);

    // Default options mean a full erase, which is why the erase flag below starts with 0x12 and
    // the golden file is the full-erase one.
    auto result = rig.run(built.path, FlashOptions{});
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_TRUE(dev->protocol_errors().empty());

    // Storage: every image at its sector, sparse ones as simg2img expands them, nothing else.
    const test::ExpectedStorage expected = test::expected_storage(pkg, 0);
    EXPECT_TRUE(dev->read_storage(0, expected.end) == expected.bytes);
    // The comparison above stops at expected.end. The extents cover the rest of the storage: a
    // write beyond the last image would end past that point and fail here.
    for (const emu::Extent& e : dev->storage_extents()) EXPECT_LE(e.end, expected.end);

    // Byte-addressed targets.
    EXPECT_EQ(dev->special_target(kMbrType), pkg.mbr);
    // The flag is sent as 16 bytes with the mode in the first one and zeros after it.
    std::vector<std::uint8_t> erase_flag(16, 0);
    erase_flag[0] = 0x12;
    EXPECT_EQ(dev->special_target(kEraseFlagType), erase_flag);
    EXPECT_EQ(dev->special_target(kUbifsType), std::vector<std::uint8_t>(4096, 0));
    EXPECT_EQ(dev->special_target(kBoot1Type), pkg.uboot);  // normal boot files: Boot1 is U-Boot
    EXPECT_EQ(dev->special_target(kBoot0Type), item_bytes(pkg, tsup::items::kBoot0Nor));  // SPI NOR

    // FEL memory: the FES program, U-Boot with its patch and the three slots.
    const std::uint32_t load = 0x4A000000;
    // The U-Boot in memory differs from the one in the package: the four bytes from offset 224 are
    // replaced by 0x10 as a little-endian word. The Boot1 target above gets the unpatched bytes,
    // so the patch must not leak into the package's own copy.
    std::vector<std::uint8_t> patched = pkg.uboot;
    patched[224] = 0x10;
    patched[225] = patched[226] = patched[227] = 0;
    EXPECT_EQ(dev->read_memory(load, patched.size()), patched);
    // The slots sit at fixed distances from the load address: 0x4A000000 + 0x200000 gives
    // 0x4A200000 for the device tree, then come 0x4A300000 and 0x4A380000. An image larger than
    // its gap would run into the next slot.
    EXPECT_EQ(dev->read_memory(load + 0x200000, pkg.dtb.size()), pkg.dtb);
    EXPECT_EQ(dev->read_memory(load + 0x300000, pkg.sys_config_bin.size()), pkg.sys_config_bin);
    EXPECT_EQ(dev->read_memory(load + 0x380000, pkg.board_config.size()), pkg.board_config);
    EXPECT_EQ(dev->read_memory(0x00028000, pkg.fes.size()), pkg.fes);
    // Fatal on purpose, since the next two lines index the list. The order matters too: the FES
    // program has to bring up DRAM before U-Boot is started from its load address.
    ASSERT_EQ(dev->execs().size(), 2u);
    EXPECT_EQ(dev->execs()[0].address, 0x00028000u);
    EXPECT_EQ(dev->execs()[1].address, load);

    // The post action on the wire: tool mode 1, next mode 2.
    EXPECT_EQ(dev->tool_modes(), (std::vector<emu::ToolModeRecord>{{1, 2}}));
    // Flash access is switched on once and off once, in that order; a repeated or missing switch
    // fails the comparison.
    EXPECT_EQ(dev->flash_access_log(), (std::vector<bool>{true, false}));

    // The lines the desktop program parses.
    const auto lines = rig.lines();
    const auto golden = read_golden("fel_full_erase.txt");
    if (lines != golden) {
        // Written one line per entry, the same layout read_golden splits, so the two files can be
        // compared directly. The failure is not fatal, and the handle checks below still run.
        std::ofstream(rig.dir() / "actual.txt") << fmt::format("{}\n", fmt::join(lines, "\n"));
        ADD_FAILURE() << "printed lines differ from golden/fel_full_erase.txt:\n"
                      << fmt::format("{}", fmt::join(lines, "\n"));
    }

    // Nothing of the library is left open, the FEL-mode handle included.
    EXPECT_EQ(rig.usb().live_objects().handles, 0u);
    EXPECT_FALSE(rig.progress()->active());
}

TEST_F(FlashRunTest, VerboseRunShowsTheFelStepsInOrder) {
    tsup::TypicalPackage pkg = full_package(false);
    const auto built = pkg.write(rig.dir() / "fw.img");
    emu::DeviceConfig cfg;
    // The FES program reports ready at the third poll, so two checks with init_flag=0 come before
    // the one with init_flag=2.
    cfg.dram.polls = 3;
    auto dev = rig.plug(cfg);
    const auto start = rig.clock().now();
    ASSERT_TRUE(rig.run(built.path, FlashOptions{}, true));
    const auto lines = rig.lines();
    const std::vector<std::string> fel = {
        "[INFO] Initializing DRAM...",
        fmt::format("[DEBG] FES magic: {}, run_addr: 0x28000, ret_addr: 0x27e00",
                    std::string(pkg.fes.begin() + 4, pkg.fes.begin() + 12)),
        "[DEBG] Clearing DRAM param area at 0x27e00",
        "[DEBG] Downloading 8192 bytes FES to device (timeout: 3s)...",
        "[DEBG] Executing FES at 0x28000",
        "[INFO] Waiting for DRAM initialization...",
        "[DEBG] DRAM init check #1: init_flag=0, update_flag=0",
        "[DEBG] DRAM init check #2: init_flag=0, update_flag=0",
        "[DEBG] DRAM init check #3: init_flag=2, update_flag=0",
        "[DEBG] DRAM init completed after 3 attempts, 3s",
        "[INFO] DRAM initialized successfully",
    };
    auto at = std::find(lines.begin(), lines.end(), fel.front());
    ASSERT_NE(at, lines.end());
    // Compares one contiguous slice starting at the first expected line, so an extra line in
    // between fails as surely as a missing or swapped one.
    EXPECT_EQ(std::vector<std::string>(at, at + static_cast<std::ptrdiff_t>(fel.size())), fel);

    // No board_config: only dtb and sys_config_bin go beside U-Boot.
    auto has = [&](const std::string& l) {
        return std::find(lines.begin(), lines.end(), l) != lines.end();
    };
    EXPECT_TRUE(has(fmt::format("[DEBG] DTB written to 0x4a200000 ({} bytes)", pkg.dtb.size())));
    EXPECT_TRUE(has("[DEBG] SysConfig written to 0x4a300000 (4096 bytes)"));
    // Searches for a fragment rather than a whole line, so that no message about the board config
    // slips through whatever address or size it prints.
    EXPECT_FALSE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("BoardConfig") != std::string::npos;
    }));
    // The magic "uboot" and three NUL bytes: control characters show as U+FFFD.
    EXPECT_TRUE(has("[DEBG] U-Boot magic: uboot\uFFFD\uFFFD\uFFFD, addr: 0x4a000000"));
    EXPECT_TRUE(has("[DEBG] Setting timeout to 10s for 65536 bytes"));
    EXPECT_TRUE(has("[DEBG] Executing U-Boot at 0x4a000000"));
    // The device leaves the bus when U-Boot starts and is back 3 s later: the
    // first search (after 2 s) finds nothing at all, the second finds it in FES mode.
    EXPECT_TRUE(has("[DEBG] Reconnect attempt 1 (scan failed)"));
    EXPECT_TRUE(has("[DEBG] Device found at bus 1, port 3"));
    // The parameter area in device memory still holds the value that ended the polling, matching
    // init_flag=2 in the third check.
    EXPECT_TRUE(dev->read_memory(0x27e00, 136)[0] == 2);
    // 3 DRAM polls, 2 s start delay, one 1 s reconnect pause, five 100 ms... at most.
    EXPECT_LT(rig.clock().now() - start, 10s);
}

TEST_F(FlashRunTest, DeviceAlreadyInFesModeSkipsTheFelStage) {
    tsup::TypicalPackage pkg = full_package();
    const auto built = pkg.write(rig.dir() / "fw.img");
    auto dev = rig.plug(test::fes_config());
    ASSERT_TRUE(rig.run(built.path, FlashOptions{}));
    const auto lines = rig.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "[INFO] Device mode: Srv");
    EXPECT_EQ(lines[1], fmt::format("[INFO] FES data loaded ({} bytes)", pkg.fes.size()));
    EXPECT_EQ(lines[2], "[INFO] Boot mode: Normal Boot File");
    // No program was started through FEL, so the device was used in the mode it was found in.
    EXPECT_TRUE(dev->execs().empty());
    const auto events = rig.events();
    auto plan = std::find_if(events.begin(), events.end(), [](const ProgressEvent& e) {
        return e.kind() == ProgressEvent::Kind::Plan;
    });
    ASSERT_NE(plan, events.end());
    // The announced plan must hold the FES stages alone; a front end that draws it would otherwise
    // wait for FEL stages that never come.
    EXPECT_EQ(plan->get_if<ProgressEvent::Plan>()->stages, fes_stage_plan());
    EXPECT_EQ(dev->tool_modes(), (std::vector<emu::ToolModeRecord>{{1, 2}}));
}

TEST_F(FlashRunTest, FlashModesChooseThePartitionsAndTheEraseFlag) {
    struct Case {
        FlashMode mode;
        std::optional<std::vector<std::string>> list;
        // Empty means that no erase flag may be sent at all, which differs from sending 0x00.
        std::optional<std::uint8_t> erase;
        std::vector<std::string> written;
        std::vector<std::string> skipped_lines;
    };
    // UDISK is left out because it brings no image to write; it appears only in the expected skip
    // messages.
    const std::vector<std::string> all = {"boot-resource", "env", "boot", "rootfs"};
    // The partition list narrows the run in Partition mode alone. KeepData and PartitionErase are
    // given the list "boot" as well and still write all four images, and Partition mode without a
    // list also writes all four.
    const Case cases[] = {
        {FlashMode::Partition,
         std::vector<std::string>{"boot"},
         std::nullopt,
         {"boot"},
         {"[INFO] Skipping partition not in list: boot-resource",
          "[INFO] Skipping partition not in list: env",
          "[INFO] Skipping partition not in list: rootfs",
          "[INFO] Skipping partition not in list: UDISK"}},
        {FlashMode::Partition, std::nullopt, std::nullopt, all, {}},
        {FlashMode::KeepData,
         std::vector<std::string>{"boot"},
         0x00,
         all,
         {"[INFO] Skipping user data partition: UDISK"}},
        {FlashMode::PartitionErase, std::vector<std::string>{"boot"}, 0x01, all, {}},
        {FlashMode::FullErase, std::nullopt, 0x12, all, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(to_string(c.mode)));
        // A rig for each case, so that storage, erase flag and lines of one mode can't satisfy the
        // checks of the next.
        FlashRig r;
        tsup::TypicalPackage pkg = full_package();
        const auto built = pkg.write(r.dir() / "fw.img");
        emu::DeviceConfig cfg;
        cfg.start = emu::DeviceState::Fes;
        cfg.storage_blank = 0;
        auto dev = r.plug(cfg);
        FlashOptions o;
        o.mode = c.mode;
        o.partitions = c.list;
        auto result = r.run(built.path, o);
        ASSERT_TRUE(result) << result.error().message();

        // The complement of the written partitions. For the list "boot" it holds boot-resource,
        // env and rootfs, whose sectors must then still read as blank.
        std::vector<std::string> skip;
        for (const auto& p : all) {
            if (std::find(c.written.begin(), c.written.end(), p) == c.written.end())
                skip.push_back(p);
        }
        const auto expected = test::expected_storage(pkg, 0, skip);
        EXPECT_TRUE(dev->read_storage(0, expected.end) == expected.bytes);
        // Blank storage reads as zero, so comparing contents can't tell a written zero from an
        // untouched byte. Adding up the extents does: a sparse image counts its 36864 written
        // bytes, without its DONT_CARE ranges, and a raw one its full size.
        std::uint64_t written = 0;
        for (const emu::Extent& e : dev->storage_extents()) written += e.end - e.begin;
        std::uint64_t want = 0;
        for (const auto& name : c.written)
            want += pkg.partition(name)->sparse ? 36864 : pkg.partition(name)->image.size();
        EXPECT_EQ(written, want);

        const auto flag = dev->special_target(kEraseFlagType);
        const auto lines = r.lines();
        auto has = [&](const std::string& l) {
            return std::find(lines.begin(), lines.end(), l) != lines.end();
        };
        // The flag is looked at both in the device and in the output, so a message without a
        // download, or the reverse, is noticed.
        if (c.erase) {
            ASSERT_TRUE(flag);
            EXPECT_EQ((*flag)[0], *c.erase);
            EXPECT_TRUE(has("[OKAY] Erase flag downloaded"));
        } else {
            EXPECT_FALSE(flag);
            EXPECT_FALSE(has("[INFO] Downloading erase flag..."));
        }
        for (const auto& l : c.skipped_lines) EXPECT_TRUE(has(l)) << l;
        EXPECT_TRUE(has(fmt::format("[INFO] Flashing {} partitions...", c.written.size())));
    }
}

TEST_F(FlashRunTest, PostActionsAndDeviceChoice) {
    tsup::TypicalPackage pkg = full_package();
    const auto built = pkg.write(rig.dir() / "fw.img");
    // Poweroff and Shutdown send the same pair on the wire; only the printed text and the Complete
    // event tell them apart.
    const std::pair<PostAction, emu::ToolModeRecord> actions[] = {{PostAction::Reboot, {1, 2}},
                                                                  {PostAction::Poweroff, {1, 3}},
                                                                  {PostAction::Shutdown, {1, 3}}};
    for (const auto& [action, wire] : actions) {
        FlashRig r;
        // The unwanted device comes first in the list. If bus and port were ignored, the run would
        // take it and its tool mode record would no longer be empty.
        auto first = r.plug(test::fes_config(), 1, 2);
        auto second = r.plug(test::fes_config(), 2, 7);
        FlashOptions o;
        o.post_action = action;
        o.bus = 2;
        o.port = 7;
        ASSERT_TRUE(r.run(built.path, o));
        EXPECT_TRUE(first->tool_modes().empty());
        EXPECT_EQ(second->tool_modes(), std::vector<emu::ToolModeRecord>{wire});
        EXPECT_EQ(r.lines().back(), fmt::format("[OKAY] Device will {}", to_string(action)));
        const auto events = r.events();
        ASSERT_FALSE(events.empty());
        auto complete = std::find_if(events.begin(), events.end(), [](const ProgressEvent& e) {
            return e.kind() == ProgressEvent::Kind::Complete;
        });
        ASSERT_NE(complete, events.end());
        EXPECT_EQ(complete->get_if<ProgressEvent::Complete>()->action, action);
    }
    // Only a bus: the first device of the list is taken.
    FlashRig r;
    auto first = r.plug(test::fes_config(), 1, 2);
    auto second = r.plug(test::fes_config(), 2, 7);
    FlashOptions o;
    // A bus without a port does not select anything: bus 2 is asked for, yet the device at bus 1,
    // port 2 is flashed.
    o.bus = 2;
    ASSERT_TRUE(r.run(built.path, o));
    EXPECT_EQ(first->tool_modes().size(), 1u);
    EXPECT_TRUE(second->tool_modes().empty());
}

TEST_F(FlashRunTest, StageSevenProgressCountsEverySentByte) {
    tsup::TypicalPackage pkg = full_package();
    const auto built = pkg.write(rig.dir() / "fw.img");
    rig.plug(test::fes_config());
    ASSERT_TRUE(rig.run(built.path, FlashOptions{}));
    const auto events = rig.events();
    std::uint64_t total = 0;
    std::uint64_t last_done = 0;
    for (const ProgressEvent& e : events) {
        if (const auto* t = e.get_if<ProgressEvent::TotalBytes>()) total = t->total;
        // Snapshots with a total of zero carry no byte count and are passed over, so last_done
        // keeps the figure from the last stage that counts bytes.
        if (const auto* s = e.get_if<ProgressEvent::Snapshot>(); s && s->total != 0)
            last_done = s->done;
    }
    std::uint64_t images = 0;
    for (const auto& p : pkg.partitions) images += p.image_size;
    // The announced total is the sum of the image sizes of all partitions in the package, known
    // before the sending is done.
    EXPECT_EQ(total, images);
    EXPECT_GT(last_done, 65535u);
    const auto lines = rig.lines();
    // The number follows from the images of the typical package; changing their sizes or chunks
    // changes this line too.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[OKAY] All partitions flashed (204900 bytes written)"),
              lines.end());
}

}  // namespace
}  // namespace kaldur

namespace kaldur {
namespace {

namespace emu = q880::emu;

// The one open-claim-identify step that the engine, `scan` and the terminal interface share.
TEST(IdentifyDevice, ReadsModeAndChipIdAndClosesOnEveryPath) {
    test::FlashRig rig;
    emu::DeviceConfig fes = test::fes_config();
    fes.chip_id = 0x1823;
    // A default configuration starts in FEL mode. The three devices give one success in each mode
    // and one refused open, each at its own bus and port.
    rig.plug(emu::DeviceConfig{}, 1, 3);
    rig.plug(fes, 2, 5);
    emu::DeviceConfig busy;
    busy.open_refusal = emu::OpenRefusal::Busy;
    rig.plug(busy, 3, 1);

    auto fel = identify_device(BusPort{1, 3});
    ASSERT_TRUE(fel) << fel.error().message();
    EXPECT_EQ(fel->mode, trelk::DeviceMode::Kind::Fel);
    EXPECT_EQ(fel->mode_name, "DEVICE_MODE_FEL");
    EXPECT_EQ(fel->chip_id, 0x00168100u);
    auto srv = identify_device(BusPort{2, 5});
    ASSERT_TRUE(srv) << srv.error().message();
    EXPECT_EQ(srv->mode, trelk::DeviceMode::Kind::Srv);
    EXPECT_EQ(srv->chip_id, 0x1823u);
    // Both results are still in scope here, so they carry plain data and hold no device open.
    EXPECT_EQ(rig.usb().live_objects().handles, 0u);

    EXPECT_FALSE(identify_device(BusPort{3, 1}));  // refused open
    EXPECT_FALSE(identify_device(BusPort{9, 9}));  // nothing there
    // A failed open or an empty port must not leave a handle behind either.
    EXPECT_EQ(rig.usb().live_objects().handles, 0u);

    // The engine's opening keeps the device open until its handle goes.
    {
        // Unlike identify_device, this returns the open handle itself; the inner scope ends its
        // life so that the count can be checked before and after.
        auto handle = open_device(BusPort{1, 3});
        ASSERT_TRUE(handle);
        EXPECT_EQ(rig.usb().live_objects().handles, 1u);
    }
    EXPECT_EQ(rig.usb().live_objects().handles, 0u);
}

}  // namespace
}  // namespace kaldur
