// The flasher's console runner on its own: lines out of a real pseudo terminal, the end of the
// reading when the flasher has gone but something it started keeps the terminal, the PID cell,
// and a terminal that cannot be had.
#include <gtest/gtest.h>

#include <signal.h>

#include "fake_tools.hpp"
#include "flasher/console_runner.hpp"

namespace ostrel::flasher::testing {
namespace {

using namespace std::chrono_literals;

class ConsoleRunnerTest : public ::testing::Test {
  protected:
    tl::expected<std::int32_t, RunnerFailure> run(const std::string& script) {
        ostrel::testing::write_script(dir / "flasher", script);
        return run_in_pseudo_console(rec.app, dir / "flasher", {"flash", "fw.img"}, pid_cell,
                                     progress, env);
    }

    TempDir dir;
    RecordingApp rec;
    PidCell pid_cell;
    SharedFlashProgress progress = std::make_shared<FlashProgressCell>(initial_flash_progress(0));
    FlasherEnvironment env = quick_environment();
};

TEST_F(ConsoleRunnerTest, LinesEndAtCrOrLfAndTheExitCodeComesBack) {
    // The terminal also turns each LF into CR LF; neither gives an empty line.
    auto r = run("printf 'abc\\r\\n\\r\\ndef\\rghi\\n'; printf 'last without end'; exit 1");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, 1);
    EXPECT_EQ(log_lines(rec), (std::vector<std::string>{"info abc", "info def", "info ghi",
                                                        "info last without end"}));
    EXPECT_FALSE(pid_cell.get());
}

TEST_F(ConsoleRunnerTest, PidIsPublishedWhileTheFlasherRuns) {
    std::atomic<bool> stop{false};
    std::optional<std::uint32_t> seen;
    // The flasher runs until the watcher has seen its PID.
    std::thread watcher([&] {
        while (!stop && !seen) {
            seen = pid_cell.get();
            std::this_thread::sleep_for(1ms);
        }
        ostrel::testing::write_file(dir / "seen", "");
    });
    auto r = run("echo $$ > " + (dir / "pid").string() + "; " +
                 ostrel::testing::sh_wait_for_file(dir / "seen"));
    stop = true;
    watcher.join();
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, 0);
    pid_t pid = 0;
    std::ifstream(dir / "pid") >> pid;
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen, static_cast<std::uint32_t>(pid));
    EXPECT_FALSE(pid_cell.get()) << "withdrawn once the exit was taken";
}

TEST_F(ConsoleRunnerTest, ReadingEndsAfterTheGraceWhenADescendantKeepsTheTerminal) {
    const auto began = std::chrono::steady_clock::now();
    auto r = run("echo before; sleep 300 & echo $! > " + (dir / "gc").string() + "; exit 0");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, 0);
    // The grace is 300 ms; the descendant would keep the terminal for minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
    EXPECT_EQ(log_lines(rec), std::vector<std::string>{"info before"});
    pid_t grandchild = 0;
    std::ifstream(dir / "gc") >> grandchild;
    // It ignores the terminal's hang-up, as the flasher does; it is not the runner's to kill.
    EXPECT_TRUE(process_alive(grandchild));
    ::kill(grandchild, SIGKILL);
}

TEST_F(ConsoleRunnerTest, NoTerminalNoChildAndThePidCellUntouched) {
    env.open_pty = [](platform::TerminalSize size) {
        EXPECT_EQ(size.rows, 24);
        EXPECT_EQ(size.columns, 160);
        return tl::expected<platform::PseudoTerminal, std::string>(
            tl::unexpected(std::string("out of terminals")));
    };
    auto r = run("touch " + (dir / "ran").string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "ConPTY 初始化失败: out of terminals");
    EXPECT_FALSE(r.error().started);
    EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
    EXPECT_FALSE(pid_cell.get());

    env = quick_environment();
    auto missing =
        run_in_pseudo_console(rec.app, dir / "no-such-flasher", {"flash"}, pid_cell, progress, env);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text,
              "ConPTY 启动 kaldurcli 失败: No such file or directory (os error 2)");
    EXPECT_FALSE(missing.error().started);
    EXPECT_FALSE(pid_cell.get());
}

}  // namespace
}  // namespace ostrel::flasher::testing
