#include "core/procguard.hpp"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/text.hpp"
#include "platform/proc_table.hpp"

namespace ostrel {

namespace {

struct GuardState {
    std::mutex registry_mutex;
    std::vector<std::uint32_t> registry;
    // Lock order: parked first, then the registry (reaping unregisters under the parked lock).
    std::mutex parked_mutex;
    std::vector<std::pair<std::uint32_t, platform::ChildProcess>> parked;
};

GuardState& state() {
    static GuardState* s = new GuardState();  // lives until the process ends
    return *s;
}

}  // namespace

GuardedChild& GuardedChild::operator=(GuardedChild&& o) noexcept {
    if (this != &o) {
        release();
        child_ = std::exchange(o.child_, std::nullopt);
        pid_ = o.pid_;
    }
    return *this;
}

GuardedChild::~GuardedChild() {
    release();
}

void GuardedChild::release() {
    if (!child_) return;
    // Unregister before the child can be reaped: a reaped ID may be handed to another process.
    unregister_pid(pid_);
    child_.reset();
}

void register_pid(std::uint32_t pid) {
    std::lock_guard lock(state().registry_mutex);
    state().registry.push_back(pid);
}

GuardedChild register_child(platform::ChildProcess child) {
    const std::uint32_t pid = child.reaped() ? 0 : child.pid();
    register_pid(pid);
    return GuardedChild(std::move(child), pid);
}

void guarded_child_drop(GuardedChild child) {
    auto c = child.take_child();
    if (!c) return;
    std::lock_guard lock(state().parked_mutex);
    state().parked.emplace_back(child.pid(), std::move(*c));
}

std::optional<std::uint32_t> parked_scan_child_pid() {
    std::lock_guard lock(state().parked_mutex);
    auto& parked = state().parked;
    for (auto it = parked.begin(); it != parked.end();) {
        auto ended = it->second.try_wait();
        if (!ended || *ended) {
            unregister_pid(it->first);
            it = parked.erase(it);
        } else {
            ++it;
        }
    }
    if (parked.empty()) return std::nullopt;
    return parked.front().first;
}

void unregister_pid(std::uint32_t pid) {
    std::lock_guard lock(state().registry_mutex);
    std::erase(state().registry, pid);
}

std::vector<std::uint32_t> registered_pids() {
    std::lock_guard lock(state().registry_mutex);
    return state().registry;
}

void kill_all_children() {
    std::lock_guard lock(state().registry_mutex);
    // Registered IDs belong to children not yet reaped, so neither the ID nor the group it leads
    // can have been handed to another process.
    for (auto pid : state().registry) {
        if (pid == 0) continue;
        auto entry = platform::read_process(pid);
        if (entry && entry->pgid == pid) platform::kill_process_group(pid);
    }
    for (auto pid : state().registry) {
        if (pid != 0) platform::kill_process(pid);
    }
}

std::optional<std::string> detect_foreign_flasher() {
    const auto own = registered_pids();
    return scan_processes_for_flasher(own);
}

bool is_flasher_process_name(std::string_view name) {
    return ascii_lower(name).starts_with("kaldurcli");
}

std::optional<std::string> scan_processes_for_flasher(std::span<const std::uint32_t> own_pids) {
    for (const auto& proc : platform::list_processes()) {
        if (!is_flasher_process_name(proc.name)) continue;
        if (std::find(own_pids.begin(), own_pids.end(), proc.pid) != own_pids.end()) continue;
        auto args = platform::read_command_line(proc.pid);
        if (!args) {
            if (args.error() == ENOENT || args.error() == ESRCH) continue;  // ended meanwhile
            return fmt::format("{} (PID {}，无法读取命令行)", proc.name, proc.pid);
        }
        if (arguments_request_flash(*args)) return fmt::format("{} (PID {})", proc.name, proc.pid);
    }
    return std::nullopt;
}

bool arguments_request_flash(std::span<const std::string> args) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (ascii_iequals(args[i], "flash")) return true;
    }
    return false;
}

bool command_line_requests_flash(std::string_view command_line) {
    std::vector<std::string> args;
    std::string current;
    bool started = false, quoted = false;
    for (std::size_t i = 0; i < command_line.size();) {
        char32_t cp;
        const std::size_t len = next_scalar(command_line, i, cp);
        if (cp == '"') {
            quoted = !quoted;
            started = true;
        } else if (!quoted && is_white_space(cp)) {
            if (started) {
                args.push_back(std::move(current));
                current.clear();
                started = false;
            }
        } else {
            current.append(command_line.substr(i, len));
            started = true;
        }
        i += len;
    }
    if (started) args.push_back(std::move(current));
    return arguments_request_flash(args);
}

}  // namespace ostrel
