// Child-process guard: a process-wide registry of the listing children that must not outlive
// the program, parked children that would not end, the kill at exit, and recognition of a
// kaldurcli that another program is running to flash.
//
// On this platform the "kill job" is made of the children themselves: spawn a child that the
// guard will hold with `kill_with_parent` (SIGKILL when this program ends, even by a crash) and
// its own process group; `kill_all_children` kills each registered child's group, then the child.
// A process that moves itself to a new group or session (adb's server does) breaks away, as
// children of a job with silent breakaway do.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"

namespace ostrel {

class GuardedChild {
  public:
    GuardedChild(platform::ChildProcess child, std::uint32_t pid)
        : child_(std::move(child)), pid_(pid) {}
    GuardedChild(GuardedChild&& o) noexcept = default;
    GuardedChild& operator=(GuardedChild&& o) noexcept;
    GuardedChild(const GuardedChild&) = delete;
    GuardedChild& operator=(const GuardedChild&) = delete;
    // Still holding its child: unregisters the ID, then releases the child (which kills it when
    // it was spawned with kill_on_drop).
    ~GuardedChild();

    std::uint32_t pid() const { return pid_; }
    platform::ChildProcess* child() { return child_ ? &*child_ : nullptr; }
    std::optional<platform::ChildProcess> take_child() {
        return std::exchange(child_, std::nullopt);
    }

  private:
    void release();
    std::optional<platform::ChildProcess> child_;
    std::uint32_t pid_;
};

GuardedChild register_child(platform::ChildProcess child);
// Adds one ID to the registry (what register_child does for its child).
void register_pid(std::uint32_t pid);
// Gives a child up without waiting for it: it is parked and its ID stays registered.
void guarded_child_drop(GuardedChild child);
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
