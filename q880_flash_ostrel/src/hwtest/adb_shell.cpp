#include "hwtest/adb_shell.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/procguard.hpp"
#include "core/text.hpp"
#include "platform/process.hpp"

namespace ostrel::hwtest {

namespace {

using Clock = std::chrono::steady_clock;

platform::SpawnOptions adb_options(const std::string& adb_path, std::vector<std::string> args) {
    platform::SpawnOptions o;
    o.program = adb_path;
    o.args = std::move(args);
    o.stdin_mode = platform::Stdio::Null;
    o.stdout_mode = platform::Stdio::Pipe;
    o.stderr_mode = platform::Stdio::Pipe;
    return o;
}

std::chrono::milliseconds left_until(Clock::time_point deadline) {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

// adb's own failure: it exits with a non-zero status before the device printed anything, and
// says why on standard error in its own words, "error: …" ("error: device offline", "error:
// device 'X' not found") or "adb: …", possibly after a log line of its own. A device command
// that fails keeps its own words and exit status (shell v2 passes them through), and one that
// printed something has answered.
bool adb_failed_itself(const platform::ExitStatus& status, const platform::CapturedOutput& out) {
    if (status.success() || !out.out.empty()) return false;
    for (std::string_view line : split_lines(out.err)) {
        if (line.starts_with("error: ") || line.starts_with("adb: ")) return true;
    }
    return false;
}

}  // namespace

std::string shell_timeout_text(std::uint64_t timeout_secs, std::string_view command) {
    return fmt::format("命令超时 ({}s): {}", timeout_secs, command);
}

std::vector<std::string> adb_shell_args(const std::optional<std::string>& serial,
                                        const std::string& command) {
    std::vector<std::string> args;
    if (serial) {
        args.push_back("-s");
        args.push_back(*serial);
    }
    args.push_back("shell");
    args.push_back(command);
    return args;
}

ShellResult adb_shell(const std::string& adb_path, const std::optional<std::string>& serial,
                      const std::string& command, std::uint64_t timeout_secs) {
    const auto deadline = Clock::now() + std::chrono::seconds(timeout_secs);
    auto child = spawn_guarded(adb_options(adb_path, adb_shell_args(serial, command)));
    if (!child) return tl::unexpected(fmt::format("执行 adb 失败: {}", child.error()));
    platform::UniqueFd out = child->take_stdout(), err = child->take_stderr();
    platform::CapturedOutput captured;
    // A shell command past its time is let go, not killed: adb ends by itself once its device
    // answers or the connection drops, and is reaped then (and still dies with this program).
    if (!platform::read_pipes_until(out, err, captured, deadline)) {
        let_go(std::move(*child));
        return tl::unexpected(shell_timeout_text(timeout_secs, command));
    }
    auto status = child->wait_for(left_until(deadline));
    if (!status) return tl::unexpected(fmt::format("执行 adb 失败: {}", status.error()));
    if (!*status) {
        let_go(std::move(*child));
        return tl::unexpected(shell_timeout_text(timeout_secs, command));
    }
    const std::string joined = lossy_utf8(captured.out) + lossy_utf8(captured.err);
    std::string text(trim_unicode(joined));
    if (adb_failed_itself(**status, captured)) return tl::unexpected(std::move(text));
    return text;
}

tl::expected<std::string, std::string> adb_list_devices(const std::string& adb_path,
                                                        std::chrono::seconds timeout) {
    // Killed with its process group at the limit.
    auto run = run_guarded(adb_options(adb_path, {"devices", "-l"}), timeout);
    if (!run) {
        if (run.error() == "timeout") {
            return tl::unexpected(
                shell_timeout_text(static_cast<std::uint64_t>(timeout.count()), "adb devices -l"));
        }
        return tl::unexpected(run.error());
    }
    return lossy_utf8(run->out);
}

}  // namespace ostrel::hwtest
