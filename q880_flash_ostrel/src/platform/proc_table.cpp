/*
 * Reads processes out of /proc and sends SIGKILL to one process, a group or a whole tree. Single
 * entries come from the stat file, and the listing applies the same reader to each folder with a
 * numeric name. The tree kill joins both halves: it freezes the root, takes one listing, follows
 * the parent IDs down from the root and then kills what it found.
 */
#include "platform/proc_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string_view>

#include "platform/process.hpp"

namespace ostrel::platform {

namespace {

tl::expected<std::string, int> read_small_file(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return tl::unexpected(errno);
    std::string data;
    char buf[4096];
    // Read up to end of file, since files in /proc report no usable size beforehand.
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return tl::unexpected(errno);
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    return data;
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be a number that fits: "12a", "-1" and "4294967296" give nothing. This
    // is also how list_processes skips folders such as "self".
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

}  // namespace

std::optional<ProcessEntry> read_process(std::uint32_t pid) {
    auto stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return std::nullopt;
    // "pid (comm) state ppid pgrp ...": comm may hold spaces and parentheses, so the last ')' ends
    // it.
    const auto open = stat->find('(');
    const auto close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return std::nullopt;
    ProcessEntry e;
    e.pid = pid;
    e.name = stat->substr(open + 1, close - open - 1);
    std::string_view rest(*stat);
    rest.remove_prefix(close + 1);
    std::vector<std::string_view> fields;
    // State, parent and group are the first three fields after the name, so the rest of the line
    // is left unsplit: " S 1 7 7 0" gives S, 1, 7 and 7.
    while (!rest.empty() && fields.size() < 4) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        auto end = rest.find(' ');
        fields.push_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end);
    }
    if (fields.size() < 3) return std::nullopt;
    if (!fields[0].empty()) e.state = fields[0].front();
    e.ppid = parse_u32(fields[1]).value_or(0);
    e.pgid = parse_u32(fields[2]).value_or(0);
    return e;
}

std::vector<ProcessEntry> list_processes() {
    std::vector<ProcessEntry> out;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return out;
    while (dirent* d = ::readdir(dir)) {
        auto pid = parse_u32(d->d_name);
        if (!pid) continue;
        if (auto e = read_process(*pid)) out.push_back(std::move(*e));
    }
    ::closedir(dir);
    // readdir promises no order.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    return out;
}

tl::expected<std::vector<std::string>, int> read_command_line(std::uint32_t pid) {
    auto data = read_small_file("/proc/" + std::to_string(pid) + "/cmdline");
    if (!data) return tl::unexpected(data.error());
    std::vector<std::string> args;
    std::string_view rest(*data);
    while (!rest.empty()) {
        auto end = rest.find('\0');
        args.emplace_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        // A NUL ends each argument: "ls\0-l\0" gives "ls" and "-l", and two NULs in a row give an
        // empty argument.
        rest.remove_prefix(end + 1);
    }
    return args;
}

namespace {
// Only positive process IDs: a larger number would turn negative and address a process group.
bool valid_pid(std::uint32_t pid) {
    return pid > 0 && pid <= 0x7fffffffU;
}
}  // namespace

bool kill_process(std::uint32_t pid) {
    if (!valid_pid(pid)) return false;
    return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

bool kill_process_group(std::uint32_t pgid) {
    // Group 1 is refused as well: killpg(1) comes down to kill(-1), which signals every process
    // the caller may signal.
    if (pgid <= 1 || !valid_pid(pgid)) return false;
    return ::killpg(static_cast<pid_t>(pgid), SIGKILL) == 0;
}

bool kill_process_tree(std::uint32_t pid) {
    if (!valid_pid(pid)) return false;
    // Stop the root (with its group when it leads one) first, so that nothing in the tree starts
    // new children, or reaps one and frees its ID, while the tree is collected.
    const auto root = read_process(pid);
    const bool leads_group = root && root->pgid == pid;
    if (leads_group) {
        ::killpg(static_cast<pid_t>(pid), SIGSTOP);
    } else {
        ::kill(static_cast<pid_t>(pid), SIGSTOP);
    }
    const auto table = list_processes();
    std::vector<std::uint32_t> tree{pid};
    // The list grows while it is walked, so grandchildren are reached too: 10 with children 11 and
    // 12, and 13 below 11, gives 10, 11, 12, 13. The search before each push keeps a process from
    // entering twice.
    for (std::size_t i = 0; i < tree.size(); ++i) {
        for (const auto& e : table) {
            if (e.ppid == tree[i] && std::find(tree.begin(), tree.end(), e.pid) == tree.end()) {
                tree.push_back(e.pid);
            }
        }
    }
    // SIGKILL also ends a stopped process, so no SIGCONT is needed first.
    const bool ok = kill_process(pid);
    for (std::size_t i = 1; i < tree.size(); ++i) kill_process(tree[i]);
    if (leads_group) kill_process_group(pid);
    return ok;
}

}  // namespace ostrel::platform
