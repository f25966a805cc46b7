// The platform layer's pseudo terminal, stream ends, tree kill and exit statuses, with real
// processes.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <array>
#include <fstream>

#include "core/procguard.hpp"
#include "platform/proc_table.hpp"
#include "platform/process.hpp"
#include "platform/pty.hpp"
#include "test_support.hpp"

namespace ostrel::platform {
namespace {

using ostrel::testing::eventually;
using ostrel::testing::process_alive;
using ostrel::testing::TempDir;

// A running child and the reader of its terminal's master side, both owned here. Members go in
// reverse order, so the reader is destroyed before the child handle.
struct TerminalRun {
    ChildProcess child;
    StreamReader reader;
};

// A shell running `script`.
SpawnOptions shell(const std::string& script) {
    // The output modes stay at their defaults; PipeEndsAtEndOfFile takes the child's stdout on
    // that basis.
    SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", script};
    return o;
}

TerminalRun start_on_terminal(const std::string& script, bool ignore_hangup = false) {
    auto pty = open_pseudo_terminal(TerminalSize{24, 160});
    EXPECT_TRUE(pty) << pty.error();
    auto reader = StreamReader::open(std::move(pty->master));
    EXPECT_TRUE(reader) << reader.error();
    SpawnOptions o = shell(script);
    // The options borrow the child side while `pty` still owns it. `pty` goes out of scope on
    // return, which matters: a copy left open in this process would hold back the EIO that ends
    // read_all.
    o.terminal = pty->child_side.get();
    o.ignore_hangup = ignore_hangup;
    auto child = ChildProcess::spawn(o);
    EXPECT_TRUE(child) << child.error();
    return TerminalRun{std::move(*child), std::move(*reader)};
}

std::string read_all(StreamReader& reader) {
    std::string out;
    std::array<char, 2048> buf;
    for (;;) {
        auto n = reader.read(buf);
        EXPECT_TRUE(n) << n.error();
        // A read of 0 bytes is the normal end; a failed read is recorded above and returns what
        // was collected so far.
        if (!n || *n == 0) return out;
        out.append(buf.data(), *n);
    }
}

// The shell creates the file before echo fills it, so waiting for mere existence could read an
// empty file. On error file_size returns the largest value, which is above 0, hence the check of
// `ec`.
pid_t read_pid(const std::filesystem::path& file) {
    EXPECT_TRUE(eventually([&] {
        std::error_code ec;
        return std::filesystem::file_size(file, ec) > 0 && !ec;
    }));
    pid_t pid = 0;
    std::ifstream(file) >> pid;
    return pid;
}

TEST(PseudoTerminal, ChildRunsInItsOwnSessionOnA24By160TerminalAndTheStreamEndsWithIt) {
    // Field 6 of the stat line is the session ID. Printed next to `$$`, it must be the same
    // number, which shows that the child leads its own session.
    auto run = start_on_terminal(
        "test -t 0 && test -t 1 && test -t 2 && echo tty; stty size; "
        "cut -d' ' -f6 /proc/$$/stat; echo $$; exit 5");
    const std::string out = read_all(run.reader);  // ends by EIO once the child has gone
    const std::string pid = std::to_string(run.child.pid());
    // The terminal turns LF into CR LF, as a console shows it.
    EXPECT_EQ(out, "tty\r\n24 160\r\n" + pid + "\r\n" + pid + "\r\n");
    auto st = run.child.wait();
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(st->as_code(), 5);
}

TEST(PseudoTerminal, IgnoredHangUpKeepsTheChildGoingWhenTheTerminalCloses) {
    TempDir dir;
    // Once the terminal has closed, the child prints into it (which fails) and goes on to its
    // last step.
    const std::string script = ostrel::testing::sh_wait_for_file(dir / "closed") +
                               "; echo into-the-void; echo done > " + (dir / "done").string();
    for (bool ignore : {true, false}) {
        SCOPED_TRACE(ignore ? "SIGHUP ignored" : "SIGHUP default");
        // Leftovers of the first round would spoil the second: an old `closed` lets the script run
        // on before the hang-up, an old `done` looks like a survivor.
        std::filesystem::remove(dir / "done");
        std::filesystem::remove(dir / "closed");
        auto run = start_on_terminal(script, ignore);
        { StreamReader closed = std::move(run.reader); }  // the master side goes away
        ostrel::testing::write_file(dir / "closed", "");
        auto st = run.child.wait();
        ASSERT_TRUE(st) << st.error();
        if (ignore) {
            EXPECT_EQ(st->as_code(), 0);
            EXPECT_TRUE(std::filesystem::exists(dir / "done"));
        } else {
            // SIGHUP is 1, so the code is 129.
            EXPECT_EQ(st->as_code(), 128 + SIGHUP);
            EXPECT_FALSE(std::filesystem::exists(dir / "done"));
        }
    }
}

TEST(StreamReader, EndSignalledFromAnotherThreadStopsReadingAfterWhatIsThere) {
    TempDir dir;
    // The grandchild keeps the terminal open after the child has ended: no EIO comes.
    auto run = start_on_terminal(
        "echo first; sleep 30 & echo $! > " + (dir / "gc").string() + "; exit 0", true);
    const pid_t grandchild = read_pid(dir / "gc");
    // With the child already reaped, its output is waiting in the terminal before the end is
    // signalled, so read_all must still deliver it.
    ASSERT_TRUE(run.child.wait());
    run.reader.end_handle().signal();
    EXPECT_EQ(read_all(run.reader), "first\r\n");
    // The grandchild's parent has gone, so it is killed by its own ID rather than left to sleep
    // out its 30 seconds.
    EXPECT_TRUE(kill_process_tree(static_cast<std::uint32_t>(grandchild)));
    EXPECT_TRUE(eventually([&] { return !process_alive(grandchild); }));
}

TEST(StreamReader, PipeEndsAtEndOfFile) {
    auto child = ChildProcess::spawn(shell("printf 'a\\nb'"));
    ASSERT_TRUE(child) << child.error();
    auto reader = StreamReader::open(child->take_stdout());
    ASSERT_TRUE(reader) << reader.error();
    // No terminal sits in between, so LF arrives without a CR, and the last line needs no line
    // end.
    EXPECT_EQ(read_all(*reader), "a\nb");
    ASSERT_TRUE(child->wait());
}

TEST(ExitStatus, DeathBySignalIs128PlusTheSignalNeverZero) {
    auto child = ChildProcess::spawn(shell("kill -KILL $$"));
    ASSERT_TRUE(child) << child.error();
    auto st = child->wait();
    ASSERT_TRUE(st) << st.error();
    EXPECT_FALSE(st->success());
    // SIGKILL is 9, so the code is 137.
    EXPECT_EQ(st->as_code(), 128 + SIGKILL);
}

TEST(KillProcessTree, ReachesDescendantsInTheGroupAndOutsideIt) {
    TempDir dir;
    SpawnOptions o = shell("sleep 60 & echo $! > " + (dir / "same").string() +
                           "; setsid sleep 60 & echo $! > " + (dir / "other").string() + "; wait");
    o.stdout_mode = Stdio::Null;
    o.stderr_mode = Stdio::Null;
    auto child = ChildProcess::spawn(o);
    ASSERT_TRUE(child) << child.error();
    const pid_t same_group = read_pid(dir / "same");
    const pid_t own_session = read_pid(dir / "other");
    // Until setsid has run, the second sleep is still in the shell's group, and killing then would
    // not test a descendant outside it.
    ASSERT_TRUE(eventually([&] {
        auto e = read_process(static_cast<std::uint32_t>(own_session));
        return e && e->pgid == static_cast<std::uint32_t>(own_session);  // setsid has run
    }));
    EXPECT_TRUE(kill_process_tree(child->pid()));
    auto st = child->wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->as_code(), 128 + SIGKILL);
    // The sleeps are not this process's children, so their end is polled for instead of waited
    // for.
    EXPECT_TRUE(eventually([&] { return !process_alive(same_group); }));
    EXPECT_TRUE(eventually([&] { return !process_alive(own_session); }));
}

TEST(ForeignFlasher, AnEndedKaldurcliIsNotFlashing) {
    TempDir dir;
    // Named like the flasher and asked to flash, but ended: a zombie nobody has reaped yet.
    ostrel::testing::write_script(dir / "kaldurcli", "exit 0");
    SpawnOptions o;
    o.program = dir / "kaldurcli";
    o.args = {"flash", "fw.img"};
    auto zombie = ChildProcess::spawn(o);
    ASSERT_TRUE(zombie) << zombie.error();
    // The scan must meet a zombie, so the child is watched through the process table; wait() would
    // reap it and remove the entry.
    ASSERT_TRUE(eventually([&] {
        auto e = read_process(zombie->pid());
        return e && e->ended();
    }));
    auto e = read_process(zombie->pid());
    ASSERT_TRUE(e);
    // The name still matches, so it cannot be the reason the scan passes over this process.
    EXPECT_EQ(e->name, "kaldurcli");
    const auto found = ostrel::scan_processes_for_flasher({});
    // Another kaldurcli on the machine may rightly be found; just a hit on this child's ID fails
    // the test.
    EXPECT_FALSE(found && found->find("PID " + std::to_string(zombie->pid())) != std::string::npos)
        << *found;
    ASSERT_TRUE(zombie->wait());
}

}  // namespace
}  // namespace ostrel::platform
