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
#include <thread>

#include "os_usb_support.hpp"

namespace kaldur::osusb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string output_of(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

// A tmux server of its own with one 100 x 30 pane running `command` from a
// script that records the exit code and the terminal settings before and after.
class TmuxPane {
  public:
    TmuxPane(const fs::path& dir, const std::string& command) : dir_(dir) {
        socket_ = "kaldur-osusb-" + std::to_string(::getpid());
        std::ofstream(dir_ / "run.sh") << "cd '" << dir_.string() << "'\n"
                                       << "stty -a > stty-before.txt\n"
                                       << command << "\n"
                                       << "echo $? > exit-code.txt\n"
                                       << "stty -a > stty-after.txt\n"
                                       << "echo PROGRAM-ENDED\n"
                                       << "exec sleep 600\n";
        started_ = tmux("new-session -d -x 100 -y 30 -s osusb \"sh '" + (dir_ / "run.sh").string() + "'\"") == 0;
    }
    ~TmuxPane() { (void)tmux("kill-server"); }
    TmuxPane(const TmuxPane&) = delete;
    TmuxPane& operator=(const TmuxPane&) = delete;

    bool started() const { return started_; }
    void keys(const std::string& keys) { ASSERT_EQ(tmux("send-keys -t osusb " + keys), 0) << keys; }
    void literal(const std::string& text) { ASSERT_EQ(tmux("send-keys -t osusb -l '" + text + "'"), 0) << text; }
    std::string screen() const { return output_of(command("capture-pane -p -t osusb")); }

    // The screen once it shows `text` (a failed test and the last screen after `limit`).
    std::string wait_for(const std::string& text, std::chrono::milliseconds limit = 20s) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        std::string s;
        while (std::chrono::steady_clock::now() < end) {
            s = screen();
            if (s.find(text) != std::string::npos) return s;
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "timed out waiting for \"" << text << "\"; screen:\n" << s;
        return s;
    }

    std::string file(const std::string& name) const { return clitest::read_file(dir_ / name); }

  private:
    std::string command(const std::string& args) const {
        return "env -u TMUX tmux -u -L " + socket_ + " -f /dev/null " + args;
    }
    int tmux(const std::string& args) const { return std::system((command(args) + " > /dev/null 2>&1").c_str()); }

    fs::path dir_;
    std::string socket_;
    bool started_ = false;
};

std::string quoted(const std::string& s) { return "'" + s + "'"; }

class OsUsbTui : public ::testing::TestWithParam<Backend> {
  protected:
    void SetUp() override {
        if (std::system("tmux -V > /dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
    }
    TempDir dir;
};

TEST_P(OsUsbTui, FlashesTheListedDeviceAndLeavesTheTerminalAsItWas) {
    const Backend& backend = GetParam();
    const tsup::TypicalPackage pkg = clitest::typical(0x100);
    pkg.write(dir / "fw.img");
    std::string program = quoted(USB_EMULATOR) + " --reenum-delay 100 --dram-polls 1 --storage-out storage.bin -- " +
                          quoted(clitest::kaldurcli_path().string());
    for (const std::string& a : backend.args) program += " " + a;
    TmuxPane pane(dir.path(), program);
    ASSERT_TRUE(pane.started());

    std::string s = pane.wait_for("[INFO] Found 1 device(s)");
    EXPECT_NE(s.find(fmt::format("> Bus {:03}:Port 001 FEL (0x168100)", backend.bus)), std::string::npos) << s;
    EXPECT_NE(s.find("[ FLASH ] (disabled)"), std::string::npos) << s;

    pane.keys("b");
    pane.wait_for(" Path: [] | Enter: confirm  Esc: cancel");
    pane.literal((dir / "fw.img").string());
    pane.wait_for("fw.img] | Enter: confirm  Esc: cancel");
    pane.keys("Enter");
    pane.wait_for("[INFO] Firmware loaded: 0 MB, 16 files, 5 partitions");
    pane.wait_for(">>> [ FLASH ] <<<  Press Enter");

    pane.keys("Enter");
    s = pane.wait_for("[OKAY] Flash complete! Device will reboot", 90s);
    EXPECT_NE(s.find("[OKAY] Device will reboot"), std::string::npos) << s;
    s = pane.wait_for("COMPLETE");
    EXPECT_NE(s.find("100%"), std::string::npos) << s;
    EXPECT_EQ(s.find("FAILED"), std::string::npos) << s;

    pane.keys("q");
    const std::string after = pane.wait_for("PROGRAM-ENDED");
    EXPECT_EQ(pane.file("exit-code.txt"), "0\n");
    const std::string before = pane.file("stty-before.txt");
    EXPECT_FALSE(before.empty());
    EXPECT_EQ(pane.file("stty-after.txt"), before);
    EXPECT_EQ(after.find("KaldurCLI Terminal"), std::string::npos) << "the interface is still on screen:\n" << after;

    // The device holds the package's partitions, as after the console flash.
    const std::vector<Piece> pieces = partition_pieces(pkg);
    expect_storage(dir / "storage.bin", image_end(pieces), pieces);
}

INSTANTIATE_TEST_SUITE_P(Backends, OsUsbTui, ::testing::Values(kLibusb, kDefaultShim),
                         [](const ::testing::TestParamInfo<Backend>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace kaldur::osusb
