// Running adb: one device command through `adb [-s SERIAL] shell COMMAND` under a deadline, and
// the device listing `adb devices -l`.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace ostrel::hwtest {

// What the device printed (standard output then standard error, trimmed), or an error text.
using ShellResult = tl::expected<std::string, std::string>;

// "命令超时 (5s): free"
std::string shell_timeout_text(std::uint64_t timeout_secs, std::string_view command);

// The arguments after the program: "-s" SERIAL (only with a serial, an empty one included),
// "shell", then the command as one argument, so the device's shell splits it, not ours.
std::vector<std::string> adb_shell_args(const std::optional<std::string>& serial,
                                        const std::string& command);

// One deadline covers the start, the output and the exit. A command that ran on the device
// answers whatever it printed, also when it failed there ("ls: /sdcard: No such file or
// directory", exit status 1). When adb itself fails (device offline, unauthorized or missing,
// no server) the device never ran anything: that is an error, adb's own text. A child still
// running at the deadline is left to end by itself and reaped in the background.
ShellResult adb_shell(const std::string& adb_path, const std::optional<std::string>& serial,
                      const std::string& command, std::uint64_t timeout_secs);

// The standard output of `adb devices -l`, or why it could not be had: the system's text when
// adb cannot be started, a time-out text when it has not ended within `timeout` (it is killed
// and reaped then, so a hung adb cannot hold a self-test for ever).
tl::expected<std::string, std::string> adb_list_devices(const std::string& adb_path,
                                                        std::chrono::seconds timeout);

}  // namespace ostrel::hwtest
