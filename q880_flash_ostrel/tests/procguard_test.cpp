// The child-process guard with real processes: registry, parking and reaping, the kill at exit,
// and recognition of another kaldurcli that is flashing.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <thread>

#include "core/procguard.hpp"
#include "platform/proc_table.hpp"
#include "platform/process.hpp"
#include "test_support.hpp"

namespace ostrel {
namespace {

using testing::TempDir;
using testing::write_file;

GuardedChild spawn(const std::filesystem::path& program, std::vector<std::string> args) {
    platform::SpawnOptions o;
    o.program = program;
    o.args = std::move(args);
    o.stdout_mode = platform::Stdio::Null;
    o.stderr_mode = platform::Stdio::Null;
    auto c = spawn_guarded(o);
    EXPECT_TRUE(c) << (c ? "" : c.error());
    return std::move(*c);
}

bool registered(std::uint32_t pid) {
    auto r = registered_pids();
    return std::find(r.begin(), r.end(), pid) != r.end();
}

pid_t read_pid(const std::filesystem::path& file) {
    EXPECT_TRUE(testing::eventually([&] {
        std::error_code ec;
        return std::filesystem::file_size(file, ec) > 0 && !ec;
    }));
    pid_t pid = 0;
    std::ifstream(file) >> pid;
    return pid;
}

// A child that starts a grandchild in its process group and waits for it.
std::string with_grandchild(const std::filesystem::path& pidfile) {
    return "sleep 60 &\necho $! > " + pidfile.string() + "\nwait";
}

TEST(SpawnGuardedTest, OwnGroupStdinFromDevNullOutputOnPipes) {
    platform::SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", "readlink /proc/self/fd/0; cat; echo err >&2; exit 3"};
    o.stdin_mode = platform::Stdio::Inherit;  // never the program's own input
    auto child = spawn_guarded(o);
    ASSERT_TRUE(child) << child.error();
    const auto entry = platform::read_process(child->pid());
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->pgid, child->pid());
    auto out = platform::read_both(child->take_stdout(), child->take_stderr());
    ASSERT_TRUE(out);
    EXPECT_EQ(out->out, "/dev/null\n");
    EXPECT_EQ(out->err, "err\n");
    auto st = child->wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 3);

    platform::SpawnOptions missing_tool;
    missing_tool.program = "/no/such/tool";
    auto missing = spawn_guarded(missing_tool);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(SpawnGuardedTest, RegisteredUntilReapedNotLonger) {
    auto child = spawn("/bin/sh", {"-c", "exit 4"});
    const auto pid = child.pid();
    // Ended but not waited for: the ID is still ours, and still registered.
    ASSERT_TRUE(testing::eventually([&] { return !testing::process_alive(pid); }));
    EXPECT_TRUE(registered(pid));
    auto st = child.try_wait();
    ASSERT_TRUE(st && *st);
    EXPECT_EQ((*st)->code, 4);
    EXPECT_FALSE(registered(pid));
    EXPECT_FALSE(child.kill());  // reaped: nothing of it is left to signal
}

TEST(SpawnGuardedTest, DroppingTheHandleKillsTheChildAndItsGroup) {
    TempDir dir;
    std::uint32_t pid;
    pid_t grandchild;
    {
        auto guarded = spawn("/bin/sh", {"-c", with_grandchild(dir / "gc.pid")});
        pid = guarded.pid();
        grandchild = read_pid(dir / "gc.pid");
        EXPECT_TRUE(registered(pid));
    }
    EXPECT_FALSE(registered(pid));
    EXPECT_TRUE(
        testing::eventually([&] { return !testing::process_alive(static_cast<pid_t>(pid)); }));
    EXPECT_TRUE(testing::eventually([&] { return !testing::process_alive(grandchild); }));
}

TEST(SpawnGuardedTest, ACrashOfTheProgramKillsItsChildren) {
    // The dying program is a re-run of this test binary, started by this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto pidfile_of = [](pid_t test_process) {
        return std::filesystem::temp_directory_path() /
               ("q880-guard-abort-" + std::to_string(test_process) + ".pid");
    };
    EXPECT_DEATH(
        {
            // Spawned from a thread that ends first: the child must outlive the thread, and
            // only the thread.
            std::uint32_t pid = 0;
            std::thread([&] {
                platform::SpawnOptions o;
                o.program = "/bin/sleep";
                o.args = {"60"};
                auto c = spawn_guarded(o);
                if (c) {
                    pid = c->pid();
                    guarded_child_drop(std::move(*c));  // parked: no handle will kill it
                }
            }).join();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            std::ofstream(pidfile_of(::getppid())) << pid << std::endl;
            if (pid == 0 || !testing::process_alive(static_cast<pid_t>(pid))) std::_Exit(0);
            std::abort();
        },
        "");
    const auto pidfile = pidfile_of(::getpid());
    const pid_t pid = read_pid(pidfile);
    std::filesystem::remove(pidfile);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(testing::eventually([&] { return !testing::process_alive(pid); }));
}

TEST(SpawnGuardedTest, ARunPastItsLimitIsKilledWithItsGroup) {
    TempDir dir;
    platform::SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c",
              "echo $$ > " + (dir / "sh.pid").string() + "\n" + with_grandchild(dir / "gc.pid")};
    // A run cut before the script wrote both IDs shows nothing: it runs again with a longer
    // limit.
    auto written = [&](const char* name) {
        std::error_code ec;
        return std::filesystem::file_size(dir / name, ec) > 0 && !ec;
    };
    for (const auto limit : {300, 3000, 30000}) {
        std::filesystem::remove(dir / "sh.pid");
        std::filesystem::remove(dir / "gc.pid");
        auto r = run_guarded(o, std::chrono::milliseconds(limit));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "timeout");
        if (written("sh.pid") && written("gc.pid")) break;
    }
    const pid_t sh = read_pid(dir / "sh.pid"), grandchild = read_pid(dir / "gc.pid");
    EXPECT_FALSE(registered(static_cast<std::uint32_t>(sh)));
    EXPECT_TRUE(testing::eventually(
        [&] { return !testing::process_alive(sh) && !testing::process_alive(grandchild); }));

    o.args = {"-c", "echo out; echo err >&2; exit 7"};
    auto done = run_guarded(o, std::chrono::seconds(10));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->out, "out\n");
    EXPECT_EQ(done->err, "err\n");
    EXPECT_EQ(done->status.code, 7);
}

TEST(ProcGuardTest, UnregisterRemovesEveryEntryOfTheId) {
    // IDs above the kernel's largest process ID, so no process can have them.
    constexpr std::uint32_t a = 5000007, b = 5000009;
    register_pid(a);
    register_pid(b);
    register_pid(a);
    auto before = registered_pids();
    EXPECT_EQ(std::count(before.begin(), before.end(), a), 2);
    unregister_pid(a);
    auto after = registered_pids();
    EXPECT_EQ(std::count(after.begin(), after.end(), a), 0);
    EXPECT_EQ(std::count(after.begin(), after.end(), b), 1);
    unregister_pid(b);
}

TEST(ProcGuardTest, ParkedChildIsSeenUntilItHasEnded) {
    EXPECT_EQ(parked_scan_child_pid(), std::nullopt);
    auto guarded = spawn("/bin/sleep", {"30"});
    const auto pid = guarded.pid();
    guarded_child_drop(std::move(guarded));
    EXPECT_TRUE(registered(pid));
    EXPECT_EQ(parked_scan_child_pid(), pid);
    EXPECT_EQ(parked_scan_child_pid(), pid);  // still running: stays
    ASSERT_TRUE(platform::kill_process(pid));
    // Reaped once it has ended, without a later scan asking.
    EXPECT_TRUE(testing::eventually([&] { return !registered(pid); }));
    EXPECT_TRUE(testing::eventually([&] { return !platform::read_process(pid).has_value(); }))
        << "left a zombie";
    EXPECT_EQ(parked_scan_child_pid(), std::nullopt);
}

std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

bool zombie(std::uint32_t pid) {
    const auto e = platform::read_process(pid);
    return e && e->ended();
}

TEST(ProcGuardTest, LetGoChildrenAreReapedByOneWatcherAndNeverPauseScans) {
    TempDir dir;
    const std::string wait_for_release =
        "while [ ! -f " + (dir / "release").string() + " ]; do sleep 0.1; done";
    let_go(spawn("/bin/sh", {"-c", "exit 0"}));  // the watcher and the spawning thread are up
    const std::size_t threads = thread_count();
    std::vector<std::uint32_t> pids;
    for (int i = 0; i < 24; ++i) {
        auto child = spawn("/bin/sh", {"-c", wait_for_release});
        pids.push_back(child.pid());
        let_go(std::move(child));
    }
    // Dropped handles kill their children, which are reaped the same way.
    for (int i = 0; i < 24; ++i) {
        auto child = spawn("/bin/sh", {"-c", wait_for_release});
        pids.push_back(child.pid());
    }
    EXPECT_LE(thread_count(), threads) << "a thread per child";
    EXPECT_EQ(parked_scan_child_pid(), std::nullopt);
    for (std::size_t i = 0; i < 24; ++i) {
        EXPECT_TRUE(testing::process_alive(static_cast<pid_t>(pids[i]))) << "let go, not killed";
        EXPECT_TRUE(registered(pids[i])) << "still dies with the program";
    }
    write_file(dir / "release", "");
    for (auto pid : pids) {
        EXPECT_TRUE(testing::eventually([&] { return !registered(pid) && !zombie(pid); }))
            << "left unreaped: " << pid;
    }
}

TEST(ProcGuardTest, KillAllChildrenKillsTheChildAndItsGroup) {
    TempDir dir;
    auto guarded = spawn("/bin/sh", {"-c", with_grandchild(dir / "gc.pid")});
    const pid_t grandchild = read_pid(dir / "gc.pid");
    ASSERT_TRUE(testing::process_alive(grandchild));

    kill_all_children();
    // The registry is not emptied by the kill; the owner's wait unregisters.
    EXPECT_TRUE(registered(guarded.pid()));
    auto st = guarded.wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->signal, SIGKILL);
    EXPECT_TRUE(testing::eventually([&] { return !testing::process_alive(grandchild); }));
    EXPECT_FALSE(registered(guarded.pid()));
}

// Our fake flasher is a script named kaldurcli, so the process table names it so; other kaldurcli
// processes that happen to run on the machine are passed as "own" to keep the test to ours.
class ForeignFlasherTest : public ::testing::Test {
  protected:
    std::vector<std::uint32_t> others_than(std::uint32_t pid) {
        std::vector<std::uint32_t> own;
        for (const auto& p : platform::list_processes()) {
            if (p.pid != pid && is_flasher_process_name(p.name)) own.push_back(p.pid);
        }
        return own;
    }
    // The scan with every other flasher-named process counted as our own. Other tests start such
    // processes at the same time, so a hit on one that appeared after the snapshot is retried.
    std::optional<std::string> scan_only(std::uint32_t pid, bool own_too = false) {
        std::optional<std::string> r;
        for (int attempt = 0; attempt < 50; ++attempt) {
            auto own = others_than(pid);
            if (own_too) own.push_back(pid);
            r = scan_processes_for_flasher(own);
            if (!r || r->find(fmt::format("PID {})", pid)) != std::string::npos) return r;
        }
        return r;
    }
    GuardedChild start(std::vector<std::string> args) {
        testing::write_script(dir_ / "kaldurcli", "sleep 30\n");
        auto c = spawn(dir_ / "kaldurcli", std::move(args));
        // Wait until the script runs under its own name.
        EXPECT_TRUE(testing::eventually([&] {
            auto e = platform::read_process(c.pid());
            return e && e->name == "kaldurcli";
        }));
        return c;
    }
    TempDir dir_;
};

TEST_F(ForeignFlasherTest, AFlashingKaldurcliIsReported) {
    auto child = start({"flash", "-m", "full_erase", "/tmp/fw.img"});
    EXPECT_EQ(scan_only(child.pid()), fmt::format("kaldurcli (PID {})", child.pid()));
    // One of our own registered children is never reported.
    EXPECT_EQ(scan_only(child.pid(), /*own_too=*/true), std::nullopt);
}

TEST_F(ForeignFlasherTest, AListingKaldurcliIsNot) {
    auto child = start({"scan", "-l"});
    EXPECT_EQ(scan_only(child.pid()), std::nullopt);
    auto backend = start({"--backend", "libusb", "FLASH"});
    EXPECT_EQ(scan_only(backend.pid()), fmt::format("kaldurcli (PID {})", backend.pid()));
}

TEST(CommandLineTest, FlashAfterTheProgram) {
    struct Case {
        const char* line;
        bool flash;
    } cases[] = {
        {"kaldurcli flash -m full_erase fw.img", true},
        {"kaldurcli --backend libusb FLASH", true},
        {"kaldurcli \"flash\"", true},
        {"\"C:\\Program Files\\kaldurcli.exe\" scan -l", false},
        {"kaldurcli --flash", false},
        {"/opt/flash/kaldurcli", false},
        {"flash", false},
        {"", false},
        {"kaldurcli\u3000flash", true},
        {"kaldurcli \"fl\"ash", true},
        {"kaldurcli \"\" scan", false},
    };
    for (const auto& c : cases) EXPECT_EQ(command_line_requests_flash(c.line), c.flash) << c.line;
}

TEST(CommandLineTest, FlasherNames) {
    for (const char* n : {"kaldurcli", "KALDURCLI", "kaldurcli-0.2.4", "Kaldurcli.exe"}) {
        EXPECT_TRUE(is_flasher_process_name(n)) << n;
    }
    for (const char* n : {"kaldur", "xkaldurcli", "sh", ""})
        EXPECT_FALSE(is_flasher_process_name(n)) << n;
}

TEST(ProcessTest, SpawnFailureAndCapturedOutput) {
    platform::SpawnOptions o;
    o.program = "/no/such/program";
    auto c = platform::ChildProcess::spawn(o);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), "No such file or directory (os error 2)");

    o.program = "/bin/sh";
    o.args = {"-c", "echo out; echo err >&2; exit 7"};
    auto r = platform::run_captured(o);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "out\n");
    EXPECT_EQ(r->err, "err\n");
    EXPECT_EQ(r->status.code, 7);

    o.args = {"-c", "sleep 30"};
    auto t = platform::run_captured(o, std::chrono::milliseconds(100));
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), "timeout");

    // The system would end each text at a NUL byte: another program, other arguments or another
    // folder than the caller named. Nothing is started.
    TempDir dir;
    const auto ran = dir / "ran";
    auto with_nul = [](std::string s) { return s + std::string(1, '\0') + "x"; };
    platform::SpawnOptions nul_arg;
    nul_arg.program = "/bin/sh";
    nul_arg.args = {"-c", with_nul("touch " + ran.string())};
    platform::SpawnOptions nul_program;
    nul_program.program = with_nul("/bin/sh");
    nul_program.args = {"-c", "touch " + ran.string()};
    platform::SpawnOptions nul_folder = nul_program;
    nul_folder.program = "/bin/sh";
    nul_folder.working_dir = with_nul(dir.path().string());
    for (const auto& options : {nul_arg, nul_program, nul_folder}) {
        auto refused = platform::ChildProcess::spawn(options);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "nul byte found in provided data");
    }
    EXPECT_FALSE(std::filesystem::exists(ran));
}

TEST(ProcessTest, PipesCanBeReadInSlices) {
    TempDir dir;
    platform::SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", "echo first; " + testing::sh_wait_for_file(dir / "go") + "; echo second >&2"};
    auto c = platform::ChildProcess::spawn(o);
    ASSERT_TRUE(c);
    auto out = c->take_stdout();
    auto err = c->take_stderr();
    platform::CapturedOutput acc;
    // Slices that end before the child has finished keep what arrived so far.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (acc.out.empty() && std::chrono::steady_clock::now() < until) {
        EXPECT_FALSE(platform::read_pipes_until(
            out, err, acc, std::chrono::steady_clock::now() + std::chrono::milliseconds(100)));
    }
    EXPECT_EQ(acc.out, "first\n");
    EXPECT_EQ(acc.err, "");
    EXPECT_TRUE(out && err) << "both pipes stay open while the child runs";
    testing::write_file(dir / "go", "");
    EXPECT_TRUE(platform::read_pipes_until(out, err, acc, std::nullopt));
    EXPECT_EQ(acc.err, "second\n");
    EXPECT_FALSE(out);
    ASSERT_TRUE(c->wait());
}

}  // namespace
}  // namespace ostrel
