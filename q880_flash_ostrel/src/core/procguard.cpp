#include "core/procguard.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/text.hpp"
#include "platform/proc_table.hpp"

namespace ostrel {

namespace {

// A child given up while it still runs: a scan child that would not end when killed, or one
// that was let go on purpose.
struct Parked {
    GuardedChild child;
    bool scan;
    std::uint64_t id;  // names this entry for its exit watch; a process ID can come back
};

struct GuardState {
    std::mutex registry_mutex;
    std::vector<std::uint32_t> registry;
    // Lock order: parked first, then the registry (reaping unregisters under the parked lock).
    std::mutex parked_mutex;
    std::vector<Parked> parked;
    std::uint64_t next_parked_id = 1;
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
        registered_ = std::exchange(o.registered_, false);
    }
    return *this;
}

GuardedChild::~GuardedChild() {
    release();
}

void GuardedChild::unregister() {
    if (!registered_) return;
    registered_ = false;
    unregister_pid(pid_);
}

void GuardedChild::release() {
    if (!child_) return;
    // Unregister before the child can be reaped: a reaped ID may be handed to another process.
    unregister();
    if (!child_->reaped()) kill();
    child_.reset();  // spawned with kill_on_drop: reaped in the background
}

tl::expected<std::optional<platform::ExitStatus>, std::string> GuardedChild::reap_if_exited(
    tl::expected<bool, std::string> exited) {
    if (!exited) return tl::unexpected(exited.error());
    if (!*exited) return std::optional<platform::ExitStatus>();
    unregister();
    return child_->try_wait();
}

tl::expected<std::optional<platform::ExitStatus>, std::string> GuardedChild::try_wait() {
    if (!child_) return tl::unexpected(std::string("no child process"));
    return reap_if_exited(child_->wait_exited(std::chrono::milliseconds(0)));
}

tl::expected<platform::ExitStatus, std::string> GuardedChild::wait() {
    if (!child_) return tl::unexpected(std::string("no child process"));
    auto st = reap_if_exited(child_->wait_exited(std::nullopt));
    if (!st) return tl::unexpected(st.error());
    if (!*st) return tl::unexpected(std::string("no child process"));
    return **st;
}

tl::expected<std::optional<platform::ExitStatus>, std::string> GuardedChild::wait_for(
    std::chrono::milliseconds timeout) {
    if (!child_) return tl::unexpected(std::string("no child process"));
    return reap_if_exited(child_->wait_exited(timeout));
}

bool GuardedChild::kill() {
    if (!child_ || child_->reaped()) return false;
    // Not reaped yet, so neither the ID nor the group it leads can belong to another process.
    const bool group = child_->kill_group();
    const bool self = child_->kill();
    return group || self;
}

tl::expected<GuardedChild, std::string> spawn_guarded(platform::SpawnOptions options) {
    options.new_process_group = true;
    options.kill_with_parent = true;
    options.kill_on_drop = true;
    if (options.stdin_mode == platform::Stdio::Inherit) options.stdin_mode = platform::Stdio::Null;
    auto child = platform::ChildProcess::spawn(options);
    if (!child) return tl::unexpected(child.error());
    return register_child(std::move(*child));
}

tl::expected<platform::ChildProcess, std::string> spawn_outliving(platform::SpawnOptions options) {
    if (options.terminal < 0) options.new_process_group = true;
    options.kill_with_parent = false;
    options.ignore_hangup = true;
    options.kill_on_drop = true;
    if (options.stdin_mode == platform::Stdio::Inherit) options.stdin_mode = platform::Stdio::Null;
    return platform::ChildProcess::spawn(options);
}

tl::expected<platform::CapturedRun, std::string> run_guarded(
    platform::SpawnOptions options, std::optional<std::chrono::milliseconds> timeout) {
    options.stdout_mode = platform::Stdio::Pipe;
    options.stderr_mode = platform::Stdio::Pipe;
    auto child = spawn_guarded(std::move(options));
    if (!child) return tl::unexpected(child.error());
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (timeout) deadline = std::chrono::steady_clock::now() + *timeout;
    return platform::finish_captured(*child, deadline);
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

namespace {

// Under the parked lock: forgets the parked children that have ended, keeping the others' order.
void reap_parked_children(std::vector<Parked>& parked) {
    std::erase_if(parked, [](Parked& p) {
        auto ended = p.child.try_wait();
        return !ended || *ended;  // an ended child is unregistered by its wait, any other on drop
    });
}

// A child that is still held.
void park(GuardedChild child, bool scan) {
    // Reaped as soon as it ends, not only when a later scan looks: no zombie is left behind. One
    // watcher thread serves every parked child.
    platform::UniqueFd ended(child.pidfd() >= 0 ? ::fcntl(child.pidfd(), F_DUPFD_CLOEXEC, 0) : -1);
    std::uint64_t id;
    {
        std::lock_guard lock(state().parked_mutex);
        id = state().next_parked_id++;
        state().parked.push_back(Parked{std::move(child), scan, id});
    }
    platform::watch_exit(std::move(ended), [id] {
        std::lock_guard lock(state().parked_mutex);
        auto& parked = state().parked;
        reap_parked_children(parked);
        return std::none_of(parked.begin(), parked.end(),
                            [id](const Parked& p) { return p.id == id; });
    });
}

}  // namespace

void guarded_child_drop(GuardedChild child) {
    if (child.child_) park(std::move(child), /*scan=*/true);
}

void let_go(GuardedChild child) {
    if (child.child_) park(std::move(child), /*scan=*/false);
}

std::optional<std::uint32_t> parked_scan_child_pid() {
    std::lock_guard lock(state().parked_mutex);
    auto& parked = state().parked;
    reap_parked_children(parked);
    for (const auto& p : parked) {
        if (p.scan) return p.child.pid();
    }
    return std::nullopt;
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
        // An ended process flashes nothing, whatever its command line said.
        if (proc.ended() || !is_flasher_process_name(proc.name)) continue;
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
