// The shipped kaldurcli, unchanged and in its own process, against devices that
// usb-emulator puts on an emulated USB bus at the OS level (sysfs entries,
// /dev/bus/usb nodes, udev events, usbfs ioctls), through libusb and through the
// default transport (the device-interface shim over raw usbfs). The device model
// runs on the real clock, so each flash from FEL mode costs the program's own
// waits: one DRAM poll (1 s) and the 2 s before the first search for the FES device.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <tuple>

#include "os_usb_support.hpp"

namespace kaldur::osusb {
namespace {

// Short waits on the emulated side: U-Boot's device is back 100 ms after its start,
// DRAM init is done at the first poll.
const std::vector<std::string> kQuick = {"--reenum-delay", "100", "--dram-polls", "1"};

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::string kFlashGolden = "flash_fel_full.stdout";
const std::string kUsbGone = "USB transfer error: USB transfer failed";

class OsUsb : public ::testing::TestWithParam<Backend> {
  protected:
    const Backend& backend() const { return GetParam(); }
    RunResult run(const std::vector<std::string>& emulator_args,
                  const std::vector<std::string>& args) {
        return run_kaldurcli(backend(), emulator_args, args, dir.path());
    }
    TempDir dir;
};

// ---------------------------------------------------------------------------
// scan

struct Plugged {
    unsigned port;  // 1-N
    bool fes;
};

// The listing of the devices on ports 1-1 .. 1-N as this transport orders and numbers them.
std::string listing(const Backend& b, std::vector<Plugged> devices, bool detailed) {
    if (b.newest_first) std::reverse(devices.begin(), devices.end());
    std::string out =
        "Scanning USB devices...\n\n" + fmt::format("Found {} device(s):\n\n", devices.size());
    for (std::size_t i = 0; i < devices.size(); ++i) {
        out += fmt::format("[{}] Bus {:03}, Port {:03}\n", i + 1, b.bus, devices[i].port);
        if (detailed)
            out += devices[i].fes
                       ? "    Chip: DEVICE_MODE_SRV (0x00168100)\n    Mode: FES (U-Boot)\n"
                       : "    Chip: DEVICE_MODE_FEL (0x00168100)\n    Mode: FEL (USB Boot)\n";
        out += "\n";
    }
    return out;
}

TEST_P(OsUsb, ScanListsTheDevicesOnTheBusAndTheirModes) {
    struct Case {
        const char* what;
        std::vector<std::string> emulator;
        std::vector<Plugged> devices;
    };
    const Case cases[] = {
        {"one in FEL mode", {"--devices", "1"}, {{1, false}}},
        {"one in FES mode", {"--mode", "fes"}, {{1, true}}},
        {"FEL and FES", {"--device", "mode=fel", "--device", "mode=fes"}, {{1, false}, {2, true}}},
        {"two in FES mode", {"--devices", "2", "--mode", "fes"}, {{1, true}, {2, true}}},
    };
    for (const Case& c : cases) {
        for (const bool detailed : {false, true}) {
            const RunResult r = run(c.emulator, detailed ? std::vector<std::string>{"scan", "-l"}
                                                         : std::vector<std::string>{"scan"});
            SCOPED_TRACE(std::string(c.what) + (detailed ? ", scan -l" : ", scan"));
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.out, listing(backend(), c.devices, detailed));
        }
    }
}

// ---------------------------------------------------------------------------
// flash

TEST_P(OsUsb, FullFlashFromFelModeWritesEveryPartitionAtItsAddress) {
    const tsup::TypicalPackage pkg = clitest::typical(0x100);
    pkg.write(dir / "fw.img");
    const RunResult r =
        run(kQuick + std::vector<std::string>{"--storage-out", (dir / "storage.bin").string()},
            {"flash", "fw.img"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The same lines as the in-process run: FEL stage, reconnection, FES stage.
    clitest::expect_golden(kFlashGolden, r.out);

    const std::vector<Piece> pieces = partition_pieces(pkg);
    ASSERT_EQ(pieces.size(), 4u);
    expect_storage(dir / "storage.bin", image_end(pieces), pieces);
}

// The desktop program's command line: the device from the listing by bus and port.
// The middle one of three is first in neither transport's list.
TEST_P(OsUsb, FlashReachesTheDeviceChosenByBusAndPortAndNoOther) {
    const tsup::TypicalPackage pkg = clitest::typical(0x100);
    pkg.write(dir / "fw.img");
    const std::string bus = std::to_string(backend().bus);
    const RunResult r = run({"--device", "mode=fel,storage-out=" + (dir / "first.bin").string(),  //
                             "--device", "mode=fes,storage-out=" + (dir / "second.bin").string(),
                             "--device", "mode=fel,storage-out=" + (dir / "third.bin").string()},
                            {"flash", "-b", bus, "-P", "2", "-m", "full_erase", "-V", "true", "-a",
                             "poweroff", "fw.img"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");

    // The golden's lines without the FEL stage, for a device already in FES mode.
    const auto g = golden_lines(kFlashGolden);
    ASSERT_GE(g.size(), 2u);
    std::vector<std::string> want = slice(g, g[0], g[1]);
    want.push_back("[INFO] Selected device: Bus " + bus + ", Port 2");
    want.push_back("[INFO] Device mode: Srv");
    want.push_back("[INFO] FES data loaded (8192 bytes)");
    const auto fes =
        slice(g, "[INFO] Boot mode: Normal Boot File", "[OKAY] Preboot/Boot0/Boot1 downloaded");
    want.insert(want.end(), fes.begin(), fes.end());
    want.insert(want.end(),
                {"[OKAY] Device will poweroff", "", "[OKAY] All partitions flashed successfully"});
    EXPECT_EQ(r.out, joined(want));

    const std::vector<Piece> pieces = partition_pieces(pkg);
    expect_storage(dir / "second.bin", image_end(pieces), pieces);
    expect_storage(dir / "first.bin", 0, {});
    expect_storage(dir / "third.bin", 0, {});
}

// ---------------------------------------------------------------------------
// several boards on the bench: the board chosen is the board written

// The board on port `n` (1-N), its storage image and its transfers in the transcript.
struct Bench {
    std::filesystem::path dir;
    std::string device(unsigned n, const std::string& settings) const {
        return settings + ",storage-out=" + storage(n).string();
    }
    std::filesystem::path storage(unsigned n) const { return dir / fmt::format("board{}.bin", n); }
    // Whether the transcript shows any transfer of board `n`.
    bool spoken_to(unsigned n) const {
        return clitest::read_file(dir / "transcript.txt").find(fmt::format("device {} ", n)) !=
               std::string::npos;
    }
};

// U-Boot takes 3 s to bring the chosen board back in FES mode; another board sits in FES
// mode on another port all the while. The run waits for the chosen one and writes it; the
// other one is never even opened.
TEST_P(OsUsb, AfterUbootTheRunContinuesWithTheChosenBoardOnly) {
    struct Case {
        const char* what;
        std::vector<std::string> modes;  // of the boards on ports 1-1 .. 1-N
        unsigned chosen;
    };
    const Case cases[] = {
        {"FEL chosen, FES beside it", {"mode=fel", "mode=fes"}, 1},
        {"FEL chosen between two in FES mode", {"mode=fes", "mode=fel", "mode=fes"}, 2},
    };
    const tsup::TypicalPackage pkg = clitest::typical(0x100);
    pkg.write(dir / "fw.img");
    const std::vector<Piece> pieces = partition_pieces(pkg);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bench bench{dir.path()};
        std::vector<std::string> emulator = {"--reenum-delay", "3000",
                                             "--dram-polls",   "1",
                                             "--transcript",   (dir / "transcript.txt").string()};
        for (unsigned n = 1; n <= c.modes.size(); ++n)
            emulator.insert(emulator.end(), {"--device", bench.device(n, c.modes[n - 1])});
        const RunResult r = run(emulator, {"flash", "-b", std::to_string(backend().bus), "-P",
                                           std::to_string(c.chosen), "-V", "true", "fw.img"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find("[INFO] Device mode: Fel\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("[OKAY] All partitions flashed successfully"), std::string::npos);
        for (unsigned n = 1; n <= c.modes.size(); ++n) {
            SCOPED_TRACE(fmt::format("board {}", n));
            if (n == c.chosen) {
                expect_storage(bench.storage(n), image_end(pieces), pieces);
            } else {
                expect_storage(bench.storage(n), 0, {});
                EXPECT_FALSE(bench.spoken_to(n));
            }
        }
    }
}

// The desktop program passes the bus and port of its last scan. Every flash ends with the
// board leaving the bus (here: a reboot), and the boards still plugged in keep their bus
// and port: a later flash by the numbers of board 2 writes board 2, and one by the numbers
// of the board that left fails to open instead of reaching another board.
TEST_P(OsUsb, BusAndPortOfAnOlderScanNeverReachAnotherBoard) {
    const tsup::TypicalPackage pkg = clitest::typical(0x100);
    pkg.write(dir / "fw.img");
    const Bench bench{dir.path()};
    std::vector<std::string> emulator;
    for (unsigned n = 1; n <= 3; ++n)
        emulator.insert(emulator.end(), {"--device", bench.device(n, "mode=fes")});
    const std::string flash = "k flash -b " + std::to_string(backend().bus) + " -V false -P ";
    const RunResult r = run_script(backend(), emulator,
                                   flash + "1 fw.img > first.txt && " + flash +
                                       "2 fw.img > second.txt && " + flash + "1 fw.img > third.txt",
                                   dir.path());
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.err, "Error: Failed to open device: Device not found\n");
    EXPECT_NE(clitest::read_file(dir / "second.txt").find("All partitions flashed successfully"),
              std::string::npos);
    EXPECT_EQ(clitest::read_file(dir / "third.txt").find("Device mode"), std::string::npos);

    const std::vector<Piece> pieces = partition_pieces(pkg);
    expect_storage(bench.storage(1), image_end(pieces), pieces);
    expect_storage(bench.storage(2), image_end(pieces), pieces);
    expect_storage(bench.storage(3), 0, {});
}

// ---------------------------------------------------------------------------
// unplugged mid-flash

struct Unplug {
    const char* name;
    const char* fault;  // the transfer during which the device leaves the bus (see --transcript)
    std::string last_golden;        // the last line of the golden run that is printed
    std::vector<std::string> then;  // the lines after it
    std::uint64_t written;          // bytes of the package's partitions on the storage afterwards
    friend void PrintTo(const Unplug& u, std::ostream* os) { *os << u.name; }
};

const Unplug kUnplugs[] = {
    // request 21 carries U-Boot to the device in FEL mode
    {"DuringUbootDownload",
     "disconnect@21:data-out",
     "[INFO] Downloading U-Boot (65536 bytes)...",
     {"[ERRO] Flash failed: " + kUsbGone},
     0},
    // request 41 is the second 64 KiB chunk of the partition "boot" in FES mode
    {"InTheMiddleOfAPartition",
     "disconnect@41:data-out",
     "[INFO] Flashing partition: boot (98404 bytes at sector 34048)",
     {"[INFO] Turning off flash access...",
      "[WARN] Failed to turn off flash access: USB transfer failed",
      "[ERRO] Flash failed: " + kUsbGone},
     34048ull * 512 + 65536},
};

class OsUsbUnplug : public ::testing::TestWithParam<std::tuple<Backend, Unplug>> {
  protected:
    TempDir dir;
};

TEST_P(OsUsbUnplug, EndsInFailureWithTheTransferErrorNeverInSuccess) {
    const auto& [backend, unplug] = GetParam();
    const tsup::TypicalPackage pkg = clitest::typical(0x100);
    pkg.write(dir / "fw.img");
    const RunResult r =
        run_kaldurcli(backend,
                      kQuick + std::vector<std::string>{"--fault", unplug.fault, "--storage-out",
                                                        (dir / "storage.bin").string()},
                      {"flash", "fw.img"}, dir.path());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: " + kUsbGone + "\n");
    const auto g = golden_lines(kFlashGolden);
    ASSERT_FALSE(g.empty());
    std::vector<std::string> want = slice(g, g[0], unplug.last_golden);
    want.insert(want.end(), unplug.then.begin(), unplug.then.end());
    EXPECT_EQ(r.out, joined(want));
    EXPECT_EQ(r.out.find("All partitions flashed successfully"), std::string::npos);

    // What reached the storage before the device left, and nothing after.
    std::vector<Piece> pieces;
    for (Piece& p : partition_pieces(pkg)) {
        if (p.offset >= unplug.written) continue;
        p.bytes.resize(std::min<std::uint64_t>(p.bytes.size(), unplug.written - p.offset));
        pieces.push_back(std::move(p));
    }
    expect_storage(dir / "storage.bin", unplug.written, pieces);
}

// ---------------------------------------------------------------------------
// faults that used to cost minutes: transfers broken off while the FEL stage
// waits, and a partition transfer the device never answers

struct WaitFault {
    const char* name;
    std::vector<std::string> emulator;  // the fault and the DRAM polls it needs
    std::chrono::seconds limit;         // the run fails well within this, even on a busy machine
    bool libusb_unaffected = false;     // libusb reads the rest of a short reply: a success
    friend void PrintTo(const WaitFault& f, std::ostream* os) { *os << f.name; }
};

const WaitFault kWaitFaults[] = {
    // the second DRAM poll's answer (requests 11-13 are the first poll, 14-16 the second)
    {"DeviceLeavesDuringTheDramPoll",
     {"--dram-polls", "5", "--fault", "disconnect@15:data-in"},
     std::chrono::seconds(30)},
    // the device stays but waits for the rest of that request: every later poll
    // hangs until its own few seconds are up, and the window ends after its minute
    {"DramPollBrokenOff",
     {"--dram-polls", "5", "--fault", "error@15:data-in"},
     std::chrono::seconds(90)},
    // the verify request on the device back in FES mode (requests 25-27)
    {"FirstRequestToTheFesDeviceBrokenOff",
     {"--dram-polls", "1", "--fault", "error@26:data-in"},
     std::chrono::seconds(90)},
    // a 64 KiB chunk of boot-resource: one transfer time-out, not a second one for
    // turning flash access off on a device that no longer listens
    {"PartitionChunkNeverAnswered",
     {"--dram-polls", "1", "--fault", "timeout@36:data-out"},
     std::chrono::seconds(90)},
    // six of the 13 status bytes of rootfs's last verification (request 48): the device
    // still owes the rest when flash access is turned off, which runs into the transfer
    // time-out; the boot files must not wait out a second one
    {"ShortStatusAfterTheLastVerify",
     {"--dram-polls", "1", "--fault", "short@48:status:value=6"},
     std::chrono::seconds(90),
     true},
};

class OsUsbWaitFault : public ::testing::TestWithParam<std::tuple<Backend, WaitFault>> {
  protected:
    TempDir dir;
};

// The run ends with the transfer's own error, not a time-out text, long before
// the 60 polls or 45 s of reconnect searches would each have waited out a
// transfer time-out, and without a second time-out for turning flash access off.
TEST_P(OsUsbWaitFault, EndsPromptlyWithTheTransferError) {
    const auto& [backend, fault] = GetParam();
    clitest::typical(0x100).write(dir / "fw.img");
    const auto start = std::chrono::steady_clock::now();
    const RunResult r =
        run_kaldurcli(backend, std::vector<std::string>{"--reenum-delay", "100"} + fault.emulator,
                      {"flash", "fw.img"}, dir.path());
    const auto took = std::chrono::steady_clock::now() - start;
    if (fault.libusb_unaffected && std::string_view(backend.name) == kLibusb.name) {
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return;
    }
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.starts_with("Error: USB transfer error: USB transfer ")) << r.err;
    EXPECT_EQ(r.out.find("Timeout"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("timed out"), std::string::npos) << r.out;
    EXPECT_LT(took, fault.limit);
}

// ---------------------------------------------------------------------------
// raw

struct RawCase {
    const char* name;
    std::vector<std::string> options;
    std::uint64_t start_sector;  // of the partition "raw"
    std::size_t mbr_bytes;       // one copy of the raw MBR per copy of the package's MBR
    friend void PrintTo(const RawCase& c, std::ostream* os) { *os << c.name; }
};

const RawCase kRawCases[] = {
    {"CommandMode", {"--mode", "command"}, 0, 16384},
    // 4294967296 - 40960 for sdmmc: the device adds its logical offset
    {"DefaultLogicOffset", {}, 4294926336ull, 65536},
    // 1024 sectors below 2^32: the sector address wraps to 0 after the eighth 64 KiB chunk
    {"AcrossTheSectorWrap", {"--logic-offset", "1024"}, 4294966272ull, 65536},
};

class OsUsbRaw : public ::testing::TestWithParam<std::tuple<Backend, RawCase>> {
  protected:
    TempDir dir;
};

TEST_P(OsUsbRaw, BootsFromThePackageAndStreamsTheImageToItsSectors) {
    const auto& [backend, raw] = GetParam();
    clitest::typical(0x100).write(dir / "fw.img");
    // ~1.4 MiB, not a whole number of sectors
    const tsup::Bytes disk = tsup::pattern_bytes(9, 1500100);
    {
        std::ofstream(dir / "disk.img", std::ios::binary)
            .write(reinterpret_cast<const char*>(disk.data()),
                   static_cast<std::streamsize>(disk.size()));
    }
    const RunResult r = run_kaldurcli(
        backend, kQuick + std::vector<std::string>{"--storage-out", (dir / "storage.bin").string()},
        std::vector<std::string>{"raw", "fw.img", "disk.img"} + raw.options, dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");

    // The boot package's FEL stage and boot files as in the golden flash, the raw MBR
    // and partition in between.
    const auto g = golden_lines(kFlashGolden);
    std::vector<std::string> want = {"[INFO] Loading boot firmware: fw.img",
                                     "[INFO] Loading raw image: disk.img"};
    for (const auto& l : slice(g, "[INFO] Device mode: Fel", "[OKAY] Erase flag downloaded"))
        want.push_back(l);
    want.insert(want.end(),
                {"[INFO] Found 1 partitions in MBR", "[INFO] No UBIFS partitions found",
                 fmt::format("[INFO] Downloading MBR ({} bytes)...", raw.mbr_bytes),
                 "[OKAY] MBR verified successfully", "[INFO] Flashing 1 partitions...",
                 "[INFO] Turning on flash access...",
                 fmt::format("[INFO] Flashing partition: raw ({} bytes at sector {})", disk.size(),
                             raw.start_sector),
                 "[OKAY] Partition raw flashed", "[INFO] Turning off flash access...",
                 fmt::format("[OKAY] All partitions flashed ({} bytes written)", disk.size())});
    for (const auto& l :
         slice(g, "[INFO] Downloading Preboot/Boot0/Boot1...", "[OKAY] Device will reboot"))
        want.push_back(l);
    want.insert(want.end(), {"", "[OKAY] Raw image flashed successfully"});
    EXPECT_EQ(r.out, joined(want));

    // Each 64 KiB download chunk at its 32-bit sector address.
    std::vector<Piece> pieces;
    for (std::size_t at = 0; at < disk.size(); at += 65536) {
        const auto sector = static_cast<std::uint32_t>(raw.start_sector + at / 512);
        const auto end = std::min<std::size_t>(disk.size(), at + 65536);
        pieces.push_back({std::uint64_t{sector} * 512,
                          {disk.begin() + static_cast<std::ptrdiff_t>(at),
                           disk.begin() + static_cast<std::ptrdiff_t>(end)}});
    }
    expect_storage(dir / "storage.bin", image_end(pieces), pieces);
}

// ---------------------------------------------------------------------------

const auto kBackends = ::testing::Values(kLibusb, kDefaultShim);

INSTANTIATE_TEST_SUITE_P(Backends, OsUsb, kBackends,
                         [](const ::testing::TestParamInfo<Backend>& p) {
                             return std::string(p.param.name);
                         });

INSTANTIATE_TEST_SUITE_P(Backends, OsUsbUnplug,
                         ::testing::Combine(kBackends, ::testing::ValuesIn(kUnplugs)),
                         [](const auto& p) {
                             return std::string(std::get<0>(p.param).name) + "_" +
                                    std::get<1>(p.param).name;
                         });

INSTANTIATE_TEST_SUITE_P(Backends, OsUsbWaitFault,
                         ::testing::Combine(kBackends, ::testing::ValuesIn(kWaitFaults)),
                         [](const auto& p) {
                             return std::string(std::get<0>(p.param).name) + "_" +
                                    std::get<1>(p.param).name;
                         });

INSTANTIATE_TEST_SUITE_P(Backends, OsUsbRaw,
                         ::testing::Combine(kBackends, ::testing::ValuesIn(kRawCases)),
                         [](const auto& p) {
                             return std::string(std::get<0>(p.param).name) + "_" +
                                    std::get<1>(p.param).name;
                         });

}  // namespace
}  // namespace kaldur::osusb
