// The terminal interface of the shipped kaldurcli (no arguments) in a real
// terminal: a tmux pane runs it under usb-emulator with one device in FEL mode;
// keys go in with send-keys, the screen comes back with capture-pane, and the
// emulated device's storage is checked once the program has ended.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

#include "os_usb_support.hpp"
#include "tmux_pane.hpp"

namespace kaldur::osusb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::TmuxPane;

std::string quoted(const std::string& s) {
    return "'" + s + "'";
}

class OsUsbTui : public ::testing::TestWithParam<Backend> {
  protected:
    void SetUp() override {
        if (std::system("tmux -V > /dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
    }
    // The interface in a pane under usb-emulator, with one device listed and
    // fw.img loaded through the path input (`loaded`: its log line), ready to flash.
    std::unique_ptr<TmuxPane> ready_to_flash(const Backend& backend, const std::string& loaded) {
        std::string program = quoted(USB_EMULATOR) +
                              " --reenum-delay 100 --dram-polls 1 --storage-out storage.bin -- " +
                              quoted(clitest::kaldurcli_path().string());
        for (const std::string& a : backend.args) program += " " + a;
        auto pane = std::make_unique<TmuxPane>(dir.path(), program);
        EXPECT_TRUE(pane->started());
        // The scan logs its count before the list arrives, so wait for the row itself.
        const std::string s =
            pane->wait_for(fmt::format("> Bus {:03}:Port 001 FEL (0x168100)", backend.bus));
        EXPECT_NE(s.find("[INFO] Found 1 device(s)"), std::string::npos) << s;
        EXPECT_NE(s.find("[ FLASH ] (disabled)"), std::string::npos) << s;
        pane->keys("b");
        pane->wait_for(" Path: [] | Enter: confirm  Esc: cancel");
        pane->literal((dir / "fw.img").string());
        pane->wait_for("fw.img] | Enter: confirm  Esc: cancel");
        pane->keys("Enter");
        pane->wait_for(loaded);
        pane->wait_for(">>> [ FLASH ] <<<  Press Enter");
        return pane;
    }

    // The interface in a pane under usb-emulator with the boards of `devices` (usb-emulator's
    // --device settings) on ports 1-1 .. 1-N, listed, and fw.img loaded, ready to flash.
    std::unique_ptr<TmuxPane> bench_ready(const Backend& backend,
                                          const std::vector<std::string>& devices) {
        std::string program = quoted(USB_EMULATOR) + " --reenum-delay 3000 --dram-polls 1";
        for (const std::string& d : devices) program += " --device " + quoted(d);
        program += " -- " + quoted(clitest::kaldurcli_path().string());
        for (const std::string& a : backend.args) program += " " + a;
        auto pane = std::make_unique<TmuxPane>(dir.path(), program);
        EXPECT_TRUE(pane->started());
        for (unsigned port = 1; port <= devices.size(); ++port)
            pane->wait_for(fmt::format("Bus {:03}:Port {:03} ", backend.bus, port));
        pane->keys("b");
        pane->wait_for(" Path: [] | Enter: confirm  Esc: cancel");
        pane->literal((dir / "fw.img").string());
        pane->wait_for("fw.img] | Enter: confirm  Esc: cancel");
        pane->keys("Enter");
        pane->wait_for(">>> [ FLASH ] <<<  Press Enter");
        return pane;
    }

    // Moves the selection to the row of the board on port `port` of `count` boards, from the
    // row `selected` (rows in the transport's order), and waits until it shows.
    static std::size_t select_row(TmuxPane& pane, const Backend& backend, std::size_t selected,
                                  unsigned port, unsigned count) {
        const std::size_t row = backend.newest_first ? count - port : port - 1;
        for (std::size_t i = selected; i < row; ++i) pane.keys("Down");
        for (std::size_t i = row; i < selected; ++i) pane.keys("Up");
        pane.wait_for(fmt::format("> Bus {:03}:Port {:03} ", backend.bus, port));
        return row;
    }

    std::string board(unsigned n, const std::string& mode) const {
        return mode + ",storage-out=" + (dir / fmt::format("board{}.bin", n)).string();
    }
    std::filesystem::path storage(unsigned n) const { return dir / fmt::format("board{}.bin", n); }

    // The program has ended and left the terminal settings as they were.
    static std::string ended_with_the_terminal_restored(const TmuxPane& pane) {
        const std::string after = pane.wait_for("PROGRAM-ENDED");
        const std::string before = pane.file("stty-before.txt");
        EXPECT_FALSE(before.empty());
        EXPECT_EQ(pane.file("stty-after.txt"), before);
        EXPECT_EQ(after.find("KaldurCLI Terminal"), std::string::npos)
            << "the interface is still on screen:\n"
            << after;
        return after;
    }

    TempDir dir;
};

TEST_P(OsUsbTui, FlashesTheListedDeviceAndLeavesTheTerminalAsItWas) {
    const tsup::TypicalPackage pkg = clitest::typical(0x100);
    pkg.write(dir / "fw.img");
    const auto pane_ptr =
        ready_to_flash(GetParam(), "[INFO] Firmware loaded: 0 MB, 16 files, 5 partitions");
    TmuxPane& pane = *pane_ptr;

    pane.keys("Enter");
    std::string s = pane.wait_for("[OKAY] Flash complete! Device will reboot", 90s);
    EXPECT_NE(s.find("[OKAY] Device will reboot"), std::string::npos) << s;
    s = pane.wait_for("COMPLETE");
    EXPECT_NE(s.find("100%"), std::string::npos) << s;
    EXPECT_EQ(s.find("FAILED"), std::string::npos) << s;

    pane.keys("q");
    ended_with_the_terminal_restored(pane);
    EXPECT_EQ(pane.file("exit-code.txt"), "0\n");

    // The device holds the package's partitions, as after the console flash.
    const std::vector<Piece> pieces = partition_pieces(pkg);
    expect_storage(dir / "storage.bin", image_end(pieces), pieces);
}

// Ctrl+C during a flash stops it at the next point between two transfers, gives
// the terminal back as it was and ends with 130 and the reason; the flash does not
// run on unseen in the background.
TEST_P(OsUsbTui, CtrlCDuringAFlashAbortsItAndRestoresTheTerminal) {
    tsup::TypicalPackageOptions o;
    tsup::PartitionPlan big;
    big.name = "big";
    big.downloadfile = "big.fex";
    big.size_sectors = 131072;
    big.generated_length = 64ull << 20;  // 1024 chunks of 64 KiB
    big.generator = tsup::pattern_generator(9);
    o.partitions.push_back(big);
    const tsup::TypicalPackage pkg = tsup::typical_package(o);
    pkg.write(dir / "fw.img");
    const auto pane_ptr = ready_to_flash(GetParam(), "[INFO] Firmware loaded: ");
    TmuxPane& pane = *pane_ptr;

    pane.keys("Enter");
    pane.wait_for("[INFO] Flashing: big", 60s);
    const auto pressed = std::chrono::steady_clock::now();
    pane.keys("C-c");
    const std::string after = ended_with_the_terminal_restored(pane);
    EXPECT_LT(std::chrono::steady_clock::now() - pressed, 30s);
    EXPECT_EQ(pane.file("exit-code.txt"), "130\n");
    EXPECT_NE(after.find("Error: Flash aborted by Ctrl+C"), std::string::npos) << after;

    // The big partition was begun and left unfinished: nothing went on after the abort.
    const std::uint64_t begin = pkg.partition("big")->start_sector * 512;
    ASSERT_TRUE(std::filesystem::exists(dir / "storage.bin"));
    const std::uint64_t written = std::filesystem::file_size(dir / "storage.bin");
    EXPECT_GT(written, begin);
    EXPECT_LT(written, begin + (64ull << 20));
}

// Two boards on the bench, the second already in FES mode: the first one, chosen from
// the list, is brought up from FEL mode and written, whatever U-Boot's 3 s restart
// leaves on the bus in the meantime.
TEST_P(OsUsbTui, TheBoardChosenFromTheListIsTheBoardWritten) {
    const tsup::TypicalPackage pkg = clitest::typical(0x100);
    pkg.write(dir / "fw.img");
    const Backend& backend = GetParam();
    const auto pane_ptr = bench_ready(backend, {board(1, "mode=fel"), board(2, "mode=fes")});
    TmuxPane& pane = *pane_ptr;
    select_row(pane, backend, 0, 1, 2);
    pane.keys("Enter");
    pane.wait_for("[OKAY] Flash complete! Device will reboot", 90s);
    pane.keys("q");
    ended_with_the_terminal_restored(pane);

    const std::vector<Piece> pieces = partition_pieces(pkg);
    expect_storage(storage(1), image_end(pieces), pieces);
    expect_storage(storage(2), 0, {});
}

// Three boards: after the first one is flashed (and has left the bus), the rows of the
// same list, without a new scan, still name their boards: the second row writes the second
// board, and the first one's row fails to open instead of reaching another board.
TEST_P(OsUsbTui, RowsOfAnOlderScanNeverReachAnotherBoard) {
    const tsup::TypicalPackage pkg = clitest::typical(0x100);
    pkg.write(dir / "fw.img");
    const Backend& backend = GetParam();
    const auto pane_ptr =
        bench_ready(backend, {board(1, "mode=fes"), board(2, "mode=fes"), board(3, "mode=fes")});
    TmuxPane& pane = *pane_ptr;
    std::size_t selected = select_row(pane, backend, 0, 1, 3);
    pane.keys("Enter");
    pane.wait_for("[OKAY] Flash complete! Device will reboot", 90s);

    // Each flash with the next post action, so that its own end can be told on screen.
    pane.keys("a");
    pane.wait_for("Power Off");
    selected = select_row(pane, backend, selected, 2, 3);
    pane.keys("Enter");
    pane.wait_for("[OKAY] Flash complete! Device will poweroff", 90s);

    pane.keys("a");
    pane.wait_for("Shutdown");
    select_row(pane, backend, selected, 1, 3);
    pane.keys("Enter");
    const std::string s = pane.wait_for("FAILED: Failed to open device: Device not found", 90s);
    EXPECT_EQ(s.find("Device will shutdown"), std::string::npos) << s;
    pane.keys("q");
    ended_with_the_terminal_restored(pane);
    EXPECT_EQ(pane.file("exit-code.txt"), "0\n");

    const std::vector<Piece> pieces = partition_pieces(pkg);
    expect_storage(storage(1), image_end(pieces), pieces);
    expect_storage(storage(2), image_end(pieces), pieces);
    expect_storage(storage(3), 0, {});
}

INSTANTIATE_TEST_SUITE_P(Backends, OsUsbTui, ::testing::Values(kLibusb, kDefaultShim),
                         [](const ::testing::TestParamInfo<Backend>& p) {
                             return std::string(p.param.name);
                         });

}  // namespace
}  // namespace kaldur::osusb
