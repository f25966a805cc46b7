// Child-process guard: a process-wide registry of the children that must not outlive the
// program, parked children that would not end, the kill at exit, and recognition of a kaldurcli
// that another program is running to flash.
//
// Every child the desktop program starts goes through `spawn_guarded`, except the flasher
// (`spawn_outliving`). On this platform the
// "kill job" is made of the children themselves: each gets SIGKILL when this program ends, even
// by a crash, and leads a process group of its own; `kill_all_children` kills each registered
// child's group, then the child. A process that moves itself to a new group or session (adb's
// server does) breaks away, as children of a job with silent breakaway do.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.hpp"

namespace ostrel {

class GuardedChild;
GuardedChild register_child(platform::ChildProcess child);
void guarded_child_drop(GuardedChild child);
void let_go(GuardedChild child);

// A child registered with the guard. Move-only. Its ID stays registered until the child is
// reaped through one of the waits below (it is unregistered just before, while the ID still
// cannot belong to another process), or until the handle is dropped.
class GuardedChild {
  public:
    GuardedChild(GuardedChild&& o) noexcept
        : child_(std::exchange(o.child_, std::nullopt)),
          pid_(o.pid_),
          registered_(std::exchange(o.registered_, false)) {}
    GuardedChild& operator=(GuardedChild&& o) noexcept;
    GuardedChild(const GuardedChild&) = delete;
    GuardedChild& operator=(const GuardedChild&) = delete;
    // Still holding a running child: unregisters it, kills its process group and it, and leaves
    // the reaping to the background. Dropping never waits.
    ~GuardedChild();

    std::uint32_t pid() const { return pid_; }
    // Readiness descriptor of the process (pidfd), -1 when there is none.
    int pidfd() const { return child_ ? child_->pidfd() : -1; }
    platform::UniqueFd take_stdin() { return child_ ? child_->take_stdin() : platform::UniqueFd(); }
    platform::UniqueFd take_stdout() {
        return child_ ? child_->take_stdout() : platform::UniqueFd();
    }
    platform::UniqueFd take_stderr() {
        return child_ ? child_->take_stderr() : platform::UniqueFd();
    }

    // Has it ended, waiting at most `timeout` (none: until it has)? Neither reaps nor
    // unregisters it, so its group can still be signalled.
    tl::expected<bool, std::string> wait_exited(std::optional<std::chrono::milliseconds> timeout) {
        if (!child_) return tl::unexpected(std::string("no child process"));
        return child_->wait_exited(timeout);
    }
    // Has it ended? When it has, it is unregistered and reaped; the status is kept.
    tl::expected<std::optional<platform::ExitStatus>, std::string> try_wait();
    tl::expected<platform::ExitStatus, std::string> wait();
    // Waits at most `timeout`; none when it still runs then.
    tl::expected<std::optional<platform::ExitStatus>, std::string> wait_for(
        std::chrono::milliseconds timeout);
    // SIGKILL to its process group and to it; false when neither could be signalled (it has
    // been reaped already).
    bool kill();

  private:
    friend GuardedChild register_child(platform::ChildProcess child);
    friend void guarded_child_drop(GuardedChild child);
    friend void let_go(GuardedChild child);
    GuardedChild(platform::ChildProcess child, std::uint32_t pid)
        : child_(std::move(child)), pid_(pid) {}
    // Unregisters once the child has ended, then reaps it.
    tl::expected<std::optional<platform::ExitStatus>, std::string> reap_if_exited(
        tl::expected<bool, std::string> exited);
    void unregister();
    void release();

    std::optional<platform::ChildProcess> child_;
    std::uint32_t pid_;
    bool registered_ = true;
};

// Starts a child that cannot outlive this program and registers it with the guard; every child
// the desktop program starts is started here. `options` says what to run and how its streams
// are connected; the guard's part overrides it:
// - its own process group (terminal signals aimed at this program miss it, and its whole group
//   can be killed at once);
// - SIGKILL when this program ends, even by a crash (forked from a thread that lives as long as
//   the program, because the kernel ties the parent-death signal to the forking thread);
// - standard input /dev/null when it would be inherited (standard output and standard error:
//   pipes unless `options` says otherwise);
// - killed when its handle is dropped unwaited;
// - registered until reaped (see GuardedChild).
// Streams that the platform layer can wire in other ways (a pseudo terminal for the flasher)
// come through `options` unchanged and are guarded the same way.
// The error is the system's text for why the child could not be started.
tl::expected<GuardedChild, std::string> spawn_guarded(platform::SpawnOptions options);

// Starts the one kind of child that must be able to outlive this program: the flasher. Killed in
// the middle of a write it would leave a half-written device that only download mode recovers,
// so closing the window must not end it. It gets its own process group (a session of its own
// in a pseudo terminal), standard input /dev/null unless a terminal, SIGHUP ignored (a closed
// terminal does not end it), no parent-death signal, and it is not registered, so the exit's
// kill_all_children leaves it alone. Its handle kills it when dropped unwaited.
tl::expected<platform::ChildProcess, std::string> spawn_outliving(platform::SpawnOptions options);

// Runs a guarded child to its end with both outputs captured. With a timeout, a child still
// running then is killed (with its process group) and the error is "timeout".
tl::expected<platform::CapturedRun, std::string> run_guarded(
    platform::SpawnOptions options, std::optional<std::chrono::milliseconds> timeout);

// Registers an already started child (what spawn_guarded does after starting it).
GuardedChild register_child(platform::ChildProcess child);
// Adds one ID to the registry (what register_child does for its child).
void register_pid(std::uint32_t pid);
// Gives a child up without waiting for it: it is parked and its ID stays registered, so scans
// answer "paused" while it runs.
void guarded_child_drop(GuardedChild child);
// Lets a child go without waiting for it and without killing it (a device command past its time:
// adb ends once its device answers or the link drops). Like a parked child it stays registered,
// so it still dies with this program, and is reaped as soon as it ends; it does not pause scans.
// No thread is started per child: one watcher waits for all of them.
void let_go(GuardedChild child);
inline void park_child(GuardedChild child) {
    guarded_child_drop(std::move(child));
}
// Reaps the parked children that have ended and answers the ID of the first still running.
std::optional<std::uint32_t> parked_scan_child_pid();
void unregister_pid(std::uint32_t pid);
void kill_all_children();
std::vector<std::uint32_t> registered_pids();

// A description of another kaldurcli run that is flashing, or none.
std::optional<std::string> detect_foreign_flasher();
std::optional<std::string> scan_processes_for_flasher(std::span<const std::uint32_t> own_pids);

// Whether an argument after the program is "flash" (ASCII case-insensitive). The text form splits
// at white space with double quotes grouping and no escapes; the list form is what the process
// table gives.
bool command_line_requests_flash(std::string_view command_line);
bool arguments_request_flash(std::span<const std::string> args);
// Whether a process name marks the flasher: lower-cased, it begins with "kaldurcli".
bool is_flasher_process_name(std::string_view name);

}  // namespace ostrel
