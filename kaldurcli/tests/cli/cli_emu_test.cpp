// `scan` and `flash` against emulated devices, through the test-only
// kaldurcli-emu (the shipped entry with the emulated bus behind libtrelk's
// seams and the engine in virtual time).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "cli_test_support.hpp"

namespace kaldur::clitest {
namespace {

// What comes before "--" sets up the emulated bus; what follows is the command line under test.
// The separator is added even when the setup is empty.
RunResult emu(const std::vector<std::string>& setup, const std::vector<std::string>& args,
              const std::filesystem::path& cwd) {
    std::vector<std::string> all = setup;
    all.emplace_back("--");
    all.insert(all.end(), args.begin(), args.end());
    return run_program(kaldurcli_emu_path(), all, cwd);
}

// Each device is written as kind@bus:port. The last entry has a two-digit bus and a three-digit
// port, next to the single-digit ones.
const std::vector<std::string> kMixedBus = {"--device", "fel@1:4",    "--device", "fes@2:1",
                                            "--device", "mode=3@3:7", "--device", "dead@10:123"};

TEST(KaldurcliEmulated, DetailedScanListsEveryDeviceWhateverTheBackend) {
    TempDir dir;
    // The device-interface transport numbers devices by their place in the
    // enumeration on bus 0; libusb reports the real bus and port.
    const std::vector<std::pair<std::string, std::string>> backends = {
        {"auto", "scan_detailed_devif.stdout"},
        {"winusb", "scan_detailed_devif.stdout"},
        {"libusb", "scan_detailed_libusb.stdout"},
    };
    // auto and winusb share one golden file, so their listings must be identical; only libusb has
    // its own.
    for (const auto& [backend, golden] : backends) {
        const RunResult r = emu(kMixedBus, {"--backend", backend, "scan", "-l"}, dir.path());
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        expect_golden(golden, r.out);
    }
}

TEST(KaldurcliEmulated, PlainScanOpensNothing) {
    TempDir dir;
    // The detailed scan reports an initialisation failure for a dead device. Here it must be
    // listed like the working one, which shows that a plain scan does not try to open it.
    const RunResult r = emu({"--device", "fel@1:4", "--device", "dead@2:1"},
                            {"--backend", "libusb", "scan"}, dir.path());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out,
              "Scanning USB devices...\n\nFound 2 device(s):\n\n[1] Bus 001, Port 004\n\n[2] Bus "
              "002, Port 001\n\n");
    expect_golden("scan_plain.stdout", r.out);
}

TEST(KaldurcliEmulated, ScanColoursOnlyItsNumbersBusTextAndModeNameOnATerminal) {
    TempDir dir;
    // Calls run_on_terminal directly instead of emu(), so the "--" separator is written out in the
    // arguments. The expected text has \r\n because a terminal turns each \n it is sent into \r\n.
    const RunResult r = run_on_terminal(
        kaldurcli_emu_path(),
        {"--device", "fel@1:4", "--device", "dead@2:1", "--", "--backend", "libusb", "scan", "-l"},
        dir.path());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(
        r.out,
        "\x1b[36mScanning USB devices...\x1b[0m\r\n\r\nFound 2 device(s):\r\n\r\n"
        "[\x1b[36m1\x1b[0m] \x1b[37mBus 001\x1b[0m, Port 004\r\n"
        "    Chip: \x1b[37mDEVICE_MODE_FEL\x1b[0m (0x00168100)\r\n    Mode: FEL (USB Boot)\r\n\r\n"
        "[\x1b[36m2\x1b[0m] \x1b[37mBus 002\x1b[0m, Port 001\r\n"
        "    \x1b[31mFailed to initialize device\x1b[0m\r\n\r\n");
}

TEST(KaldurcliEmulated, ScanWithoutDevicesAndAFailingListing) {
    TempDir dir;
    const RunResult none = emu({}, {"scan", "-l"}, dir.path());
    EXPECT_EQ(none.exit_code, 0);
    EXPECT_EQ(none.out, "Scanning USB devices...\n\nNo devices found.\n");

    // A device is present but listing fails, so the run must end in an error rather than claim
    // that no devices were found.
    for (const std::string backend : {"auto", "libusb"}) {
        const RunResult failed = emu({"--device", "fel@1:4", "--fail-enumeration"},
                                     {"--backend", backend, "scan", "-l"}, dir.path());
        EXPECT_EQ(failed.exit_code, 1) << backend;
        EXPECT_EQ(failed.out, "Scanning USB devices...\n\n") << backend;
        // rfind with position 0 can match only at the start, so a result of 0 means the text
        // begins with "Error: ". The newline count below then holds the report to a single line.
        EXPECT_EQ(failed.err.rfind("Error: ", 0), 0u) << failed.err;
        EXPECT_EQ(std::count(failed.err.begin(), failed.err.end(), '\n'), 1) << failed.err;
    }
}

// The tagged lines without the engine's own ones that a golden file already pins.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        // When no newline is left, end is npos and the length exceeds what remains, so substr
        // stops at the end of the text. "a\n\nb\n" gives "a", "" and "b": blank lines are kept,
        // but the final newline adds no empty entry.
        out.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

TEST(KaldurcliEmulated, FullFlashOfADeviceInFelMode) {
    TempDir dir;
    const tsup::TypicalPackage pkg = typical(0x100);
    pkg.write(dir / "fw.img");
    // Unwritten storage reads as zeros, like the expanded sparse image's gaps.
    const RunResult r = emu(
        {"--blank", "0", "--device", "fel@1:3", "--dump-storage", (dir / "storage.bin").string()},
        {"flash", "fw.img"}, dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    expect_golden("flash_fel_full.stdout", r.out);
    const auto lines = lines_of(r.out);
    // Stops the test before the fixed indexes below, and size() - 2, could run outside the vector.
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], "[INFO] Loading firmware: fw.img");
    EXPECT_EQ(lines[2], "[INFO] No device specified, will use first available device");
    EXPECT_EQ(lines[lines.size() - 2], "");
    EXPECT_EQ(lines.back(), "[OKAY] All partitions flashed successfully");

    // The storage holds every partition image (sparse ones expanded) at its sector.
    const std::vector<std::uint8_t> storage = read_bytes(dir / "storage.bin");
    for (const tsup::TypicalPartition& p : pkg.partitions) {
        if (!p.has_image) continue;
        // Sectors are 512 bytes, so a partition starting at sector 8 is compared from byte 4096.
        const std::uint64_t at = p.start_sector * 512;
        // This form of std::equal takes no end for the second range, so the dump must be known to
        // hold the whole image before the comparison reads it.
        ASSERT_LE(at + p.expanded.size(), storage.size()) << p.name;
        EXPECT_TRUE(std::equal(p.expanded.begin(), p.expanded.end(),
                               storage.begin() + static_cast<std::ptrdiff_t>(at)))
            << p.name;
    }
}

TEST(KaldurcliEmulated, ChosenDeviceOfTwo) {
    TempDir dir;
    typical(0x200).write(dir / "fw.img");
    // The dead device comes first on the bus, so the run succeeds only if -b and -P really select
    // the second one. The other options are checked through the poweroff message and the absence
    // of any verification line.
    const RunResult r = emu({"--device", "dead@1:1", "--device", "fes@1:3"},
                            {"--backend", "libusb", "flash", "-b", "1", "-P", "3", "-V", "false",
                             "-a", "poweroff", "fw.img"},
                            dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[2], "[INFO] Selected device: Bus 1, Port 3");
    EXPECT_NE(
        r.out.find("[OKAY] Device will poweroff\n\n[OKAY] All partitions flashed successfully\n"),
        std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Verifying partition"), std::string::npos);
}

TEST(KaldurcliEmulated, FlashFailuresEndWithTheErrorReport) {
    TempDir dir;
    typical(0x100).write(dir / "fw.img");

    // Only the bus is given, without a port. The output expected below shows that this counts as
    // no device specified, not as a selection on bus 1.
    const RunResult none = emu({}, {"flash", "-b", "1", "fw.img"}, dir.path());
    EXPECT_EQ(none.exit_code, 1);
    const auto none_lines = lines_of(none.out);
    ASSERT_GE(none_lines.size(), 4u);
    EXPECT_EQ(none_lines[2], "[INFO] No device specified, will use first available device");
    EXPECT_EQ(none_lines.back(), "[ERRO] Flash failed: Failed to open device: Device not found");
    EXPECT_EQ(none.err, "Error: Failed to open device: Device not found\n");

    // A usable device is attached, so the failure can only come from the missing file. The path
    // appears in the standard output text but not in the shorter error line.
    const RunResult missing = emu({"--device", "fel@1:3"}, {"flash", "nothing.img"}, dir.path());
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(
        missing.out,
        "[INFO] Loading firmware: nothing.img\n[ERRO] Firmware file not found: nothing.img\n");
    EXPECT_EQ(missing.err, "Error: Firmware file not found\n");

    std::ofstream(dir / "junk.img") << "not a package";
    const RunResult junk = emu({"--device", "fel@1:3"}, {"flash", "junk.img"}, dir.path());
    EXPECT_EQ(junk.exit_code, 1);
    // Nothing may follow the loading line: a file that is not a package has to be rejected before
    // any device is selected.
    EXPECT_EQ(junk.out, "[INFO] Loading firmware: junk.img\n");
    EXPECT_NE(junk.err.rfind("Error: ", 0), std::string::npos);

    // A device that stops answering half-way through the partitions.
    const RunResult broken =
        emu({"--device", "fes@1:3", "--fault", "error@16"}, {"flash", "fw.img"}, dir.path());
    EXPECT_EQ(broken.exit_code, 1);
    const auto lines = lines_of(broken.out);
    ASSERT_FALSE(lines.empty());
    // Must hold before the substr below, which relies on the last line being at least as long as
    // this prefix.
    ASSERT_EQ(lines.back().rfind("[ERRO] Flash failed: ", 0), 0u) << broken.out;
    // The reason is taken from the last output line and must reappear word for word on standard
    // error, which ties the two reports together.
    const std::string message = lines.back().substr(std::string("[ERRO] Flash failed: ").size());
    EXPECT_EQ(broken.err, "Error: " + message + "\n");
    // Shows that the failure came after flashing had begun, not while the device was being opened.
    EXPECT_NE(broken.out.find("[INFO] Flashing partition: "), std::string::npos) << broken.out;
    EXPECT_EQ(broken.out.find("All partitions flashed successfully"), std::string::npos);
    expect_golden("flash_fes_broken.stdout", broken.out);
}

}  // namespace
}  // namespace kaldur::clitest
