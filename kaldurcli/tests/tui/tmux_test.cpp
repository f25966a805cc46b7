// The whole program in a real terminal: kaldurcli-emu (the kaldurcli entry
// with emulated devices) runs in a tmux pane, keys go in with send-keys and
// the screen comes back with capture-pane.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "flash_rig.hpp"
#include "package_builder.hpp"
#include "tmux_pane.hpp"

namespace kaldur::tui {
namespace {

namespace fs = std::filesystem;
namespace tsup = q880::testsupport;
using namespace std::chrono_literals;

// The program is kaldurcli-emu with its own options, then kaldurcli's.
class TmuxSession : public test::TmuxPane {
  public:
    TmuxSession(const fs::path& dir, const std::string& program_args)
        : TmuxPane(dir, "'" + std::string(KALDURCLI_EMU_PATH) + "' " + program_args) {}
};

// Positions of the texts on the screen, in the order given; npos when one is missing.
bool in_order(const std::string& screen, const std::vector<std::string>& texts) {
    std::size_t at = 0;
    for (const std::string& t : texts) {
        at = screen.find(t, at);
        if (at == std::string::npos) return false;
        at += t.size();
    }
    return true;
}

class TmuxTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::have_tmux()) GTEST_SKIP() << "tmux is not installed";
    }

    // The program ended by itself with exit code 0 and left the terminal as it found it.
    void expect_clean_exit(TmuxSession& session) {
        const std::string after = session.wait_for("PROGRAM-ENDED");
        EXPECT_EQ(session.file("exit-code.txt"), "0\n");
        const std::string before = session.file("stty-before.txt");
        EXPECT_FALSE(before.empty());
        EXPECT_EQ(session.file("stty-after.txt"), before);
        // Back on the normal screen: nothing of the interface is left on it.
        EXPECT_EQ(after.find("KaldurCLI Terminal"), std::string::npos) << after;
        EXPECT_EQ(after.find("DEVICES"), std::string::npos) << after;
    }

    tsup::TempDir dir;
};

TEST_F(TmuxTest, WithoutADeviceTheLogExplainsAndCtrlCLeaves) {
    TmuxSession session(dir.path(), "--");
    ASSERT_TRUE(session.started());
    const std::string s = session.wait_for("Scan failed: Device not found");
    EXPECT_TRUE(
        in_order(s, {"[INFO] Welcome to KaldurCLI Terminal", "[INFO] Press H for help, Q to quit",
                     "[INFO] Scanning for devices...", "[ERRO] Scan failed: Device not found"}))
        << s;
    EXPECT_NE(s.find("No devices found."), std::string::npos) << s;
    EXPECT_NE(s.find(" KaldurCLI Terminal v0.2.4"), std::string::npos);
    EXPECT_NE(s.find("[H]elp  [Q]uit"), std::string::npos);

    session.keys("Enter");  // nothing to flash
    session.keys("h");
    const std::string help = session.wait_for("Press any key to close");
    EXPECT_NE(help.find("Quit application"), std::string::npos);
    session.keys("Escape");  // closes the overlay only
    session.wait_for("Waiting for task...");
    EXPECT_EQ(session.screen().find("Starting flash"), std::string::npos);

    // The size is read for every frame: too narrow, then back.
    session.resize(59, 30);
    const std::string small = session.wait_for("Terminal too small. Minimum: 60x15");
    EXPECT_EQ(small.find("DEVICES"), std::string::npos) << small;
    session.resize(100, 30);
    session.wait_for("No devices found.");

    session.keys("C-c");
    expect_clean_exit(session);
}

TEST_F(TmuxTest, LoadAPackageFlashItAndQuitWithQ) {
    // A CJK name: two cells per character on screen. The path is relative to the session's
    // folder so its length, and so where the panel cuts it, does not depend on TMPDIR.
    const std::string relative = "tui-package-folder-21/固件包.img";
    fs::create_directories(dir / "tui-package-folder-21");
    (void)tsup::typical_package().write(dir / relative);
    TmuxSession session(dir.path(), "--device fel@1:3 --");
    ASSERT_TRUE(session.started());
    // The scan logs its count before the list arrives, so wait for the row itself. The
    // default backend lists devices by their place among the USB device interfaces.
    std::string s = session.wait_for("> Bus 000:Port 001 FEL (0x168100)");
    EXPECT_NE(s.find("Found 1 device(s)"), std::string::npos) << s;
    EXPECT_NE(s.find("[ FLASH ] (disabled)"), std::string::npos) << s;

    session.keys("b");
    session.wait_for("Path: []");
    session.literal(relative);
    session.wait_for("固件包.img] | Enter: confirm  Esc: cancel");
    session.keys("Enter");
    s = session.wait_for("Firmware loaded:");
    EXPECT_NE(s.find("5 partitions"), std::string::npos) << s;
    // The path is cut at the panel's edge between whole wide characters, and the
    // borders behind it stay in their columns.
    bool aligned = false;
    std::istringstream rows(s);
    for (std::string r; std::getline(rows, r);) {
        if (r.find(" Firmware: ") == std::string::npos) continue;
        EXPECT_NE(r.find("/固件"), std::string::npos) << r;
        aligned = r.find("││") != std::string::npos;
    }
    EXPECT_TRUE(aligned) << s;
    s = session.wait_for(">>> [ FLASH ] <<<  Press Enter");
    EXPECT_NE(s.find("Enter: flash"), std::string::npos) << s;

    session.keys("Enter");
    s = session.wait_for("[OKAY] Flash complete! Device will reboot", 60s);
    s = session.wait_for("COMPLETE");
    EXPECT_NE(s.find("100%"), std::string::npos) << s;
    EXPECT_NE(s.find(" Stages: Init > DRAM > UBoot > Reconnect > Query > Erase"), std::string::npos)
        << s;
    // The package is open again: another flash could start at once.
    EXPECT_NE(s.find(">>> [ FLASH ] <<<  Press Enter"), std::string::npos) << s;

    session.keys("Q");  // upper case does nothing
    session.keys("q");
    expect_clean_exit(session);
}

// The usual 80 x 24 terminal: in Partition mode the Parts row shows the cursor's
// partition with its tick as the keys move and change them, and the progress
// panel keeps its gauge.
TEST_F(TmuxTest, At80x24ThePartsRowAndTheGaugeStayInView) {
    (void)tsup::typical_package().write(dir / "fw.img");
    TmuxSession session(dir.path(), "--device fel@1:3 --");
    ASSERT_TRUE(session.started());
    session.resize(80, 24);
    session.wait_for("> Bus 000:Port 001 FEL (0x168100)");
    session.keys("b");
    session.wait_for("Path: []");
    session.literal("fw.img");
    session.keys("Enter");
    session.wait_for(">>> [ FLASH ] <<<  Press Enter");
    session.keys("m m m");  // Full Erase -> Part. Erase -> Keep Data -> Partition
    session.wait_for("< Partition");
    session.keys("Tab Up");  // the options panel, from Mode up to the last row
    std::string s = session.wait_for("> Parts  : Space:toggle A:all");
    EXPECT_NE(s.find("[x] boot-resource"), std::string::npos) << s;
    session.keys("Down Space");
    s = session.wait_for("[ ] env");
    EXPECT_EQ(s.find("[x] env"), std::string::npos) << s;

    session.keys("Enter");
    s = session.wait_for("COMPLETE", 60s);
    EXPECT_NE(s.find("100%"), std::string::npos) << s;
    EXPECT_NE(s.find("[ ] env"), std::string::npos) << s;
    session.resize(100, 30);  // the size the terminal settings were saved with
    session.wait_for("[OKAY] Flash complete! Device will reboot");
    session.keys("q");
    expect_clean_exit(session);
}

// A pipe typed as the package's path is refused at once; the interface keeps
// answering keys and Ctrl+C still leaves. (The open used to wait for a writer
// on the event loop, and nothing but a kill ended the program.)
TEST_F(TmuxTest, APipeAsThePackageIsRefusedAndTheInterfaceKeepsAnswering) {
    const fs::path fifo = dir / "fw.img";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    TmuxSession session(dir.path(), "--");
    ASSERT_TRUE(session.started());
    session.wait_for("Scan failed: Device not found");
    session.keys("b");
    session.wait_for("Path: []");
    session.literal("fw.img");
    session.wait_for("fw.img] | Enter: confirm  Esc: cancel");
    session.keys("Enter");
    // The log panel wraps the line after "regular".
    const std::string s =
        session.wait_for("[ERRO] Failed to load firmware: IO error: Not a regular");
    EXPECT_NE(s.find("file: fw.img"), std::string::npos) << s;
    session.keys("h");
    session.wait_for("Press any key to close");
    session.keys("C-c");
    expect_clean_exit(session);
}

// Ended by a signal from outside (a kill, a closed terminal), the interface
// gives the terminal back as q and Ctrl+C do: settings as before, normal
// screen, cursor shown; the exit status is 128 + the signal's number.
TEST_F(TmuxTest, ASignalFromOutsideGivesTheTerminalBack) {
    const std::pair<int, const char*> cases[] = {
        {SIGTERM, "143\n"}, {SIGHUP, "129\n"}, {SIGINT, "130\n"}};
    for (const auto& [signal, code] : cases) {
        SCOPED_TRACE(signal);
        tsup::TempDir here;
        // The program's own process ID, through an exec that keeps it.
        test::TmuxPane session(here.path(), "sh -c 'echo $$ > program.pid; exec \"$0\" \"$@\"' '" +
                                                std::string(KALDURCLI_EMU_PATH) + "' --");
        ASSERT_TRUE(session.started());
        session.wait_for("Scan failed: Device not found");
        EXPECT_EQ(session.display("#{alternate_on} #{cursor_flag}"), "1 0\n");
        const pid_t pid = static_cast<pid_t>(std::stol(session.file("program.pid")));
        ASSERT_GT(pid, 1);
        ASSERT_EQ(::kill(pid, signal), 0);
        const std::string after = session.wait_for("PROGRAM-ENDED");
        EXPECT_EQ(session.file("exit-code.txt"), code);
        const std::string before = session.file("stty-before.txt");
        EXPECT_FALSE(before.empty());
        EXPECT_EQ(session.file("stty-after.txt"), before);
        EXPECT_EQ(session.display("#{alternate_on} #{cursor_flag}"), "0 1\n");
        EXPECT_EQ(after.find("DEVICES"), std::string::npos) << after;
    }
}

}  // namespace
}  // namespace kaldur::tui
