// The system's process table (/proc): enumeration, command lines, killing a process tree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace ostrel::platform {

struct ProcessEntry {
    std::uint32_t pid = 0;
    std::uint32_t ppid = 0;
    std::uint32_t pgid = 0;
    std::string name;  // the executable's name as the kernel records it (at most 15 bytes)
    char state = '?';  // as /proc shows it: 'R', 'S', 'D', 'Z' (ended, not yet reaped), ...
    bool ended() const { return state == 'Z' || state == 'X'; }
};

// Every process visible in /proc, by ascending PID. Entries that vanish while reading are left out.
std::vector<ProcessEntry> list_processes();
std::optional<ProcessEntry> read_process(std::uint32_t pid);

// The process's arguments, program first; the errno value when they cannot be read
// (EACCES: not permitted; ENOENT/ESRCH: the process is gone). An empty list for a process that
// has none (a zombie or a kernel thread).
tl::expected<std::vector<std::string>, int> read_command_line(std::uint32_t pid);

// SIGKILL to one process / one process group; false when the signal could not be sent.
bool kill_process(std::uint32_t pid);
bool kill_process_group(std::uint32_t pgid);

// Kills the process and every descendant found in the process table: the children are collected
// first (they are re-parented once their parent dies), then all of them are killed, the given
// process first. Its process group goes too when the process leads one. False when the
// process itself could not be signalled.
bool kill_process_tree(std::uint32_t pid);

}  // namespace ostrel::platform
