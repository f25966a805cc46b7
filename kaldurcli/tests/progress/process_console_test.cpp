// The process-wide console, logger and facade as a real run sees them: each
// case runs in a child process whose standard streams are a pseudo terminal
// (like the desktop program's pseudo console) or plain pipes.
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>

#include "console_capture.hpp"
#include "process/console_lines.hpp"
#include "process/logger.hpp"
#include "process/progress_reporter.hpp"

namespace kaldur {
namespace {

// exit_code stays -1 when the pipes could not be made and no child ran. From a pseudo terminal
// both streams arrive mixed in `out`, and `err` stays empty.
struct ChildResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Reads to end of file or an error, then closes fd, so the caller must not use it again. EINTR
// only means that a signal interrupted the read, and the loop tries again.
std::string drain(int fd) {
    std::string data;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            data.append(buf, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    ::close(fd);
    return data;
}

int wait_child(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal has no exit status; 128 stands in for it so that the case cannot
    // look like success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// `body` returns the child's exit code; everything it prints is collected.
ChildResult run_with_pipes(const std::function<int()>& body) {
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::close(out[0]);
        ::close(err[0]);
        const int code = body();
        // _exit() does not write out stdio's buffers, and stdout is fully buffered on a pipe, so
        // without these calls the text would be lost. _exit() also keeps the child from running
        // exit handlers it inherited from the test process.
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(code);
    }
    ::close(out[1]);
    ::close(err[1]);
    ChildResult r;
    // End of file comes only when no write end is open, so the parent had to close its own copies
    // first. Reading comes before waiting because a child blocked on a full pipe would never exit.
    r.out = drain(out[0]);
    r.err = drain(err[0]);
    r.exit_code = wait_child(pid);
    return r;
}

ChildResult run_in_pty(const std::function<int()>& body) {
    int master = -1;
    // Raw mode passes LF on unchanged instead of as CR LF, which the search for "Done\n" depends
    // on.
    termios t = testing::raw_termios();
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = 160;
    const pid_t pid = ::forkpty(&master, nullptr, &t, &ws);
    if (pid == 0) {
        const int code = body();
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(code);
    }
    ChildResult r;
    r.out = drain(master);  // ends with EIO once the child has gone
    r.exit_code = wait_child(pid);
    return r;
}

TEST(ProcessConsole, PseudoTerminalGetsColouredTagsAndTheBar) {
    const auto r = run_in_pty([] {
        const ProgressReporter reporter = reporter_new(false);
        reporter.report_info("Device mode: Fel");
        reporter.set_plan(fes_stage_plan());
        reporter.start_bar();
        reporter.start_stage(FlashStage::Initializing);
        reporter.report_success("MBR verified successfully");
        reporter.finish_stage();
        reporter.finish_bar();
        // A failed expectation inside the child would be recorded only in the child's memory, so
        // the result travels back as an exit code.
        return term::colour_enabled(term::Stream::Out) && term::colour_enabled(term::Stream::Err)
                   ? 0
                   : 3;
    });
    ASSERT_EQ(r.exit_code, 0);
    std::vector<std::string> lines;
    int bars = 0;
    for (const auto& row : testing::split_rows(r.out)) {
        if (testing::is_bar_row(row.text)) {
            ++bars;
        } else {
            lines.push_back(row.text);
        }
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"[\x1b[36mINFO\x1b[0m] Device mode: Fel",
                                               "[\x1b[32mOKAY\x1b[0m] MBR verified successfully"}));
    // The number of redraws may vary with timing, so only a lower bound is checked.
    EXPECT_GE(bars, 2);
    // The colour is reset before the closing bracket, so this piece is unbroken in the raw bytes.
    EXPECT_NE(r.out.find("]   3% Done\n"), std::string::npos);
}

TEST(ProcessConsole, PipesGetPlainWordsAndNoBar) {
    const auto r = run_with_pipes([] {
        const ProgressReporter reporter = reporter_new(false);
        reporter.set_plan(full_stage_plan());
        reporter.start_bar();
        reporter.report_warn("MBR verification not confirmed, continuing...");
        reporter.finish_bar();
        print_okay("Erase flag downloaded");
        return 0;
    });
    ASSERT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out,
              "[WARN] MBR verification not confirmed, continuing...\n"
              "[OKAY] Erase flag downloaded\n");
    // A live bar is drawn on the error stream, so an empty one shows that starting and finishing
    // the bar wrote nothing.
    EXPECT_EQ(r.err, "");
}

TEST(ProcessConsole, LoggerInstallsOnceAndRoutesByStream) {
    const auto r = run_with_pipes([] {
        // Each check returns its own code, which tells the steps apart when the assertion below
        // fails. The level starts at Off because the child is a copy of a process that has
        // installed no logger.
        if (logging::max_level() != logging::LevelFilter::Off) return 10;
        logging::info("kaldurcli", "before any logger");  // dropped
        if (!install_logger(false)) return 11;
        if (logging::max_level() != logging::LevelFilter::Info || verbose()) return 12;
        if (install_logger(true)) return 13;  // second registration fails...
        if (logging::max_level() != logging::LevelFilter::Info)
            return 14;  // ...and leaves the level alone
        set_verbose(false);
        init_logger(false);  // reports the failure and goes on

        logging::error("kaldurcli::convert", "cannot write {}", "out.bin");
        logging::warn("kaldurcli::convert::spinor", "{} not found in firmware (subtype: {})",
                      "Boot0", "BOOT0_0000000000");
        logging::info("foreign", "foreign info");
        logging::debug("kaldurcli", "debug needs --verbose");
        print_debug("tagged debug needs --verbose");
        return 0;
    });
    ASSERT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out,
              "[WARN] Boot0 not found in firmware (subtype: BOOT0_0000000000)\n"
              "[INFO] foreign info\n");
    // The failure text appears once: install_logger(true) failed as well, but only returned false,
    // while init_logger() prints the reason.
    EXPECT_EQ(r.err,
              "Failed to initialize logger: attempted to set a logger after the logging system was "
              "already "
              "initialized\n"
              "[ERROR] cannot write out.bin\n");
}

TEST(ProcessConsole, VerboseLoggerShowsDebugButNotTrace) {
    const auto r = run_with_pipes([] {
        init_logger(true);
        if (logging::max_level() != logging::LevelFilter::Debug || !verbose()) return 10;
        logging::debug("libtrelk", "library debug");
        // Two filters are at work: this record passes the Debug maximum but is dropped by the
        // logger as foreign, while the trace record below is already over the maximum.
        logging::debug("foreign", "foreign debug");
        logging::trace("kaldurcli", "trace stays out");
        print_debug("FES magic: eGON.BT0");
        return 0;
    });
    ASSERT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "[DEBUG] library debug\n[DEBG] FES magic: eGON.BT0\n");
    EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace kaldur
