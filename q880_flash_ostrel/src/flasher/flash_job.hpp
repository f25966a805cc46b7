// The flash job: from whatever state the device is found in to a flashed device. It checks the
// tools and the file, scans, switches a running device into download mode through adb when
// asked and waits for it, runs the flasher (pseudo terminal, pipes as the fallback) and decides
// the outcome from the cancel flag and the exit code. It reports its own steps as
// "flash:progress" snapshots and "flash:log" lines.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "core/app_state.hpp"
#include "core/commands.hpp"
#include "core/device_scan.hpp"
#include "flasher/flash_progress.hpp"
#include "flasher/flasher_environment.hpp"
#include "flasher/records.hpp"

namespace ostrel::flasher {

// The job's own exit codes, besides the flasher's.
inline constexpr std::int32_t kCancelledWhileWaiting = -1;
inline constexpr std::int32_t kNoDownloadModeDevice = -2;
inline constexpr std::int32_t kNoDevice = -3;
inline constexpr std::int32_t kUsbBusy = -4;

// The page's command: argument `request`. One job at a time (the task permit, shared with the
// update installation, taken without waiting).
CommandResult start_flash_firmware(const CommandContext& ctx, const CommandArgs& args,
                                   const FlasherEnvironment& env);

// A FlashResult for every outcome it could decide, an error text otherwise. `flashing` is set
// for the whole job and cleared on every way out but "已有烧录任务正在进行"; the scan permit is
// never held past the job.
tl::expected<FlashResult, std::string> run_flash_job(const FlashRequest& request,
                                                     const AppHandle& app,
                                                     const ToolSettings& settings, AppState& state,
                                                     const FlasherEnvironment& env);

// The refused run when a scan answered "paused": one log line, one snapshot, exit code -4.
FlashResult check_usb_busy(const AppHandle& app, const SharedFlashProgress& progress,
                           std::chrono::steady_clock::time_point start, const DeviceScan& scan);

// The flasher's arguments for the request, each one argument of the child process.
std::vector<std::string> flasher_arguments(const FlashRequest& request);

}  // namespace ostrel::flasher
