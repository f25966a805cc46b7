// Child processes: the one place that forks, execs, waits for and signals processes.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace ostrel::platform {

// Owns one file descriptor; closes it when destroyed.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release();
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

// "No such file or directory (os error 2)": the system's text for an errno value.
std::string os_error_text(int err);

// Why a child is not started when its program, an argument or its folder holds a NUL byte.
inline constexpr std::string_view kNulInCommandText = "nul byte found in provided data";

// Replaces this process with `program` and `args` (the same PID; signals reset, descriptors
// closed). Returns only on failure, with the reason.
std::string replace_process(const std::filesystem::path& program,
                            const std::vector<std::string>& args);

enum class Stdio { Null, Pipe, Inherit };

struct SpawnOptions {
    std::filesystem::path program;  // used as given: no PATH search
    std::vector<std::string> args;  // without the program itself
    Stdio stdin_mode = Stdio::Null;
    Stdio stdout_mode = Stdio::Pipe;
    Stdio stderr_mode = Stdio::Pipe;
    // Own process group, so terminal signals of a console the program was started from do not
    // reach the child and its group can be signalled as one.
    bool new_process_group = true;
    // The child gets SIGKILL when this program ends, even by a crash (the kill-on-close job of
    // the guard). Spawned from a thread that lives as long as the process, because the kernel
    // ties this to the spawning thread.
    bool kill_with_parent = false;
    // Destroying the ChildProcess while the child still runs kills it (with its own group).
    bool kill_on_drop = false;
    // The child ignores SIGHUP (and so do its own children, unless they change it): a terminal
    // or session that goes away does not end it.
    bool ignore_hangup = false;
    // The child side of a pseudo terminal: the child starts a session of its own with it as the
    // controlling terminal and as all three standard streams (the Stdio modes are not used).
    int terminal = -1;
    std::optional<std::filesystem::path> working_dir;
};

struct ExitStatus {
    int code = 0;    // exit code when the child exited
    int signal = 0;  // terminating signal, 0 when it exited normally
    bool success() const { return signal == 0 && code == 0; }
    // One number for callers that report an exit code: the code, or 128 + the signal as shells do.
    int as_code() const { return signal != 0 ? 128 + signal : code; }
};

// A running or finished child. Move-only. A child that was not waited for is reaped in the
// background (watch_exit) when this is destroyed, so no zombie is left behind.
class ChildProcess {
  public:
    static tl::expected<ChildProcess, std::string> spawn(const SpawnOptions& options);

    ChildProcess(ChildProcess&& o) noexcept;
    ChildProcess& operator=(ChildProcess&& o) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
    // Readiness descriptor of the process (pidfd), -1 when the kernel has none.
    int pidfd() const { return pidfd_.get(); }
    UniqueFd take_stdin() { return std::move(stdin_); }
    UniqueFd take_stdout() { return std::move(stdout_); }
    UniqueFd take_stderr() { return std::move(stderr_); }

    // Has it ended, waiting at most `timeout` (none: until it has)? Does not reap it, so its ID
    // stays its own until one of the waits below reaps it.
    tl::expected<bool, std::string> wait_exited(std::optional<std::chrono::milliseconds> timeout);
    // Has it ended? Reaps it when it has. Once reaped, the status is kept.
    tl::expected<std::optional<ExitStatus>, std::string> try_wait();
    tl::expected<ExitStatus, std::string> wait();
    // Waits at most `timeout`; none when it still runs then.
    tl::expected<std::optional<ExitStatus>, std::string> wait_for(
        std::chrono::milliseconds timeout);
    // SIGKILL to the child; false when it could not be sent (already reaped, or refused).
    bool kill();
    // SIGKILL to the child's process group (only when it was given its own group).
    bool kill_group();
    bool reaped() const { return status_.has_value(); }

  private:
    ChildProcess() = default;
    void release_to_reaper();

    int pid_ = -1;
    bool own_group_ = false;
    bool kill_on_drop_ = false;
    UniqueFd pidfd_;
    UniqueFd stdin_, stdout_, stderr_;
    std::optional<ExitStatus> status_;
};

// Runs `check` on the one background thread that waits for let-go children, each time `ready`
// (the child's readiness descriptor, its pidfd; without one: every 100 ms) is ready, until it
// answers true; `ready` is closed then. `check` must not block. Never throws.
void watch_exit(UniqueFd ready, std::function<bool()> check) noexcept;

struct CapturedOutput {
    std::string out;
    std::string err;
    bool out_error = false;  // a read error ended standard output early
    bool err_error = false;
};

// Reads what arrives on both pipes into `acc` until both have reached end of file (true; the
// descriptors are then closed) or the deadline passes (false; reading can go on later with the
// same descriptors and accumulator). A read error ends that pipe and is noted in `acc`.
bool read_pipes_until(UniqueFd& out, UniqueFd& err, CapturedOutput& acc,
                      std::optional<std::chrono::steady_clock::time_point> deadline);

// Reads both pipes to end of file (either may be empty/closed). Stops early at `deadline`
// and reports none then.
std::optional<CapturedOutput> read_both(
    UniqueFd out, UniqueFd err,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

struct CapturedRun {
    ExitStatus status;
    std::string out;
    std::string err;
};

// How long a killed child is waited for before it is left to the background reaper.
inline constexpr std::chrono::milliseconds kKillGrace{2000};

// Reads both output pipes of a started child to their end and waits for it, all before
// `deadline` when one is given; past it the child is killed and the error is "timeout". `Child`
// is any handle with take_stdout, take_stderr, kill, wait and wait_for (ChildProcess, the child-
// process guard's GuardedChild). A killed child that will not end within kKillGrace is not waited
// for here: its handle's destruction takes care of it.
template <class Child>
tl::expected<CapturedRun, std::string> finish_captured(
    Child& child, std::optional<std::chrono::steady_clock::time_point> deadline) {
    auto timed_out = [&]() -> tl::expected<CapturedRun, std::string> {
        child.kill();
        (void)child.wait_for(kKillGrace);
        return tl::unexpected(std::string("timeout"));
    };
    auto output = read_both(child.take_stdout(), child.take_stderr(), deadline);
    if (!output) return timed_out();
    if (!deadline) {
        auto st = child.wait();
        if (!st) return tl::unexpected(st.error());
        return CapturedRun{*st, std::move(output->out), std::move(output->err)};
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *deadline - std::chrono::steady_clock::now());
    auto st = child.wait_for(std::max(left, std::chrono::milliseconds(0)));
    if (!st) return tl::unexpected(st.error());
    if (!*st) return timed_out();
    return CapturedRun{**st, std::move(output->out), std::move(output->err)};
}

// Spawns with captured standard output and standard error and waits for the end. With a
// timeout, a child still running then is killed and the error is "timeout".
tl::expected<CapturedRun, std::string> run_captured(
    SpawnOptions options, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace ostrel::platform
