// Running the flasher and reading its console while it runs: in a pseudo terminal (coloured
// tagged lines and the redrawn progress bar, as on a terminal), or through plain pipes when no
// terminal can be had. Every line goes to the console-output parser under the run's progress
// lock. The flasher's PID is published for cancellation from its start until just before it is
// reaped, so the cell never names a process that is gone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "core/app_state.hpp"
#include "core/host.hpp"
#include "flasher/flash_progress.hpp"
#include "flasher/flasher_environment.hpp"
#include "platform/pty.hpp"

namespace ostrel::flasher {

using PidCell = SharedCell<std::optional<std::uint32_t>>;

// Why a run gave no exit code.
struct RunnerFailure {
    std::string text;
    // The flasher had been started. It was then killed with everything it started and reaped,
    // and must not be started a second time.
    bool started = false;
};

// Runs the flasher in a pseudo terminal of the environment's console size. Gives its exit code
// (128 + the signal number when a signal ended it) or a failure: not started ("ConPTY
// 初始化失败: {}", "读取 ConPTY 失败: {}", "ConPTY 启动 kaldurcli 失败: {}"), after which the
// piped run may follow; or started ("等待 kaldurcli 退出失败: {}").
// Blocks for the whole run; a helper thread waits for the flasher's exit and ends the reading
// once the console grace has passed, even if something the flasher started keeps the terminal.
// Nothing that happens to the reading of the console ends the flasher: the console is drained
// (or, when it cannot be read at all, hung up) until the flasher exits.
tl::expected<std::int32_t, RunnerFailure> run_in_pseudo_console(
    const AppHandle& app, const std::filesystem::path& program,
    const std::vector<std::string>& args, PidCell& flash_child_pid,
    const SharedFlashProgress& progress, const FlasherEnvironment& env);

// Reads one output stream of the piped flasher to its end (or until ended from outside) and
// hands each LF-terminated line to the parser; invalid UTF-8 becomes U+FFFD, a line that cannot
// be handled is skipped, and reading goes on whatever happens to one line.
void pump_child_lines(const AppHandle& app, const SharedFlashProgress& progress,
                      platform::StreamReader& stream, const FlasherEnvironment& env);

// The piped run: the same program and arguments with standard output and standard error on
// pipes, each read by its own pump_child_lines thread. Gives the exit code, or the flash job's
// error text: "启动 kaldurcli 失败: {}" (nothing started), "等待 kaldurcli 结束失败: {}" or
// "烧录任务异常: {}" (started; then killed with its tree and reaped).
tl::expected<std::int32_t, std::string> run_flasher_piped(const AppHandle& app,
                                                          const std::filesystem::path& program,
                                                          const std::vector<std::string>& args,
                                                          PidCell& flash_child_pid,
                                                          const SharedFlashProgress& progress,
                                                          const FlasherEnvironment& env);

}  // namespace ostrel::flasher
