/*
 * Turns one flash request into a run of the external flasher and a single outcome.
 * start_flash_firmware takes the task permit and a copy of the settings, then run_flash_job walks
 * down its phases, each of which returns or hands on to the next. The cancel flag is cleared once
 * at the start and read again at the points where stopping is possible. Job and console runner
 * share one locked progress cell. The scan permit is taken last, after the final scan, because
 * scan_devices_future waits for that same permit and would block forever if the job already held
 * it.
 */
#include "flasher/flash_job.hpp"

#include <algorithm>
#include <filesystem>
#include <thread>

#include "core/procguard.hpp"
#include "core/text.hpp"
#include "core/tool_discovery.hpp"
#include "flasher/console_runner.hpp"
#include "flasher/device_scan_command.hpp"
#include "flasher/flash_job_texts.hpp"

namespace ostrel::flasher {

namespace {

using Clock = std::chrono::steady_clock;

// Upper bound on the rescans after the switch. The page's wait message spells out "/15s" in its
// own text, so the two have to change together.
constexpr int kWaitSteps = 15;

std::uint64_t duration_ms(Clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// One snapshot of the job, under the run's progress lock.
void snapshot(const SharedFlashProgress& progress, const AppHandle& app, std::string_view stage,
              std::string_view label, std::uint8_t percent, bool active,
              std::optional<bool> success, std::string_view message) {
    // The lock covers the emission too, so the carried fields cannot change halfway through a
    // snapshot. The mutex is not recursive: calling this from inside another locked() callback
    // would deadlock.
    progress->locked([&](const FlashProgressState& state) {
        emit_flash_progress(state, app, stage, label, percent, active, success, message);
    });
}

// The cancel flag read before the flasher could start: nothing was flashed.
FlashResult cancelled_before_flashing(const AppHandle& app, const SharedFlashProgress& progress,
                                      Clock::time_point start) {
    snapshot(progress, app, "cancelled", job_text::kCancelledLabel, 0, false, false,
             job_text::kCancelledMessage);
    return FlashResult{false, kCancelledWhileWaiting, duration_ms(start),
                       std::string(job_text::kCancelled)};
}

// Ran means only "not cancelled": it also covers an adb that could not start, a failed wait and a
// kill at the limit.
enum class AdbSwitch { Ran, Cancelled };

// adb's "reboot efex", its output discarded. adb never gives up by itself on a device that does
// not answer: it is killed at the switch limit, and at once when the user cancels. Whatever it
// did otherwise, the wait steps decide.
AdbSwitch reboot_efex(platform::SpawnOptions options, AppState& state,
                      const FlasherEnvironment& env) {
    options.stdout_mode = platform::Stdio::Null;
    options.stderr_mode = platform::Stdio::Null;
    auto adb = spawn_guarded(std::move(options));
    if (!adb) return AdbSwitch::Ran;
    const auto deadline = Clock::now() + env.timings.efex_switch_limit;
    // Waits in short slices instead of once for the whole limit, so that a cancel is noticed in
    // between. The flag is read before the deadline is tested, so a cancel that coincides with the
    // limit still counts as a cancel.
    for (;;) {
        const bool cancelled = state.cancel_requested->get();
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (cancelled || left <= std::chrono::milliseconds::zero()) {
            adb->kill();
            (void)adb->wait_for(platform::kKillGrace);
            return cancelled ? AdbSwitch::Cancelled : AdbSwitch::Ran;
        }
        // The slice never reaches past the deadline: with 50 ms left and a 200 ms poll it waits 50
        // ms. An error from the wait ends the loop just as an exit does; only a slice that ran out
        // goes round again.
        auto ended = adb->wait_for(std::min(left, env.timings.cancel_poll));
        if (!ended || *ended) return AdbSwitch::Ran;
    }
}

// For the log line only. Arguments are not quoted, so a path with spaces looks like several; the
// child gets the vector itself.
std::string joined(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) {
        if (!out.empty()) out += ' ';
        out += a;
    }
    return out;
}

// Clears `flashing` when the job ends, after everything else (it is the first thing set).
class FlashingFlag {
  public:
    // Does not set the flag. The caller must already have won it, or the destructor would clear
    // the flag of another job.
    explicit FlashingFlag(std::atomic<bool>& flag) : flag_(flag) {}
    ~FlashingFlag() { flag_.exchange(false); }
    FlashingFlag(const FlashingFlag&) = delete;
    // A copy would clear the flag when it died, while the job was still running.
    FlashingFlag& operator=(const FlashingFlag&) = delete;

  private:
    std::atomic<bool>& flag_;
};

// The flasher's post action: reboot unless the request names another.
std::string post_action_of(const FlashRequest& request) {
    // Used for both the "-a" argument and the success summary, so the text matches what the
    // flasher was told.
    return request.post_action.empty() ? std::string("reboot") : request.post_action;
}

}  // namespace

// The backend option goes before the "flash" subcommand, the job options after it and the firmware
// path last. With backend "auto", bus 1, port 4, mode "keep_data", verify on and no post action
// this gives: flash -b 1 -P 4 -m keep_data -V true -a reboot, then the path.
std::vector<std::string> flasher_arguments(const FlashRequest& request) {
    std::vector<std::string> args;
    if (!request.backend.empty() && request.backend != "auto") {
        args.insert(args.end(), {"--backend", request.backend});
    }
    args.emplace_back("flash");
    // Tests whether a bus was given, not its value, so bus 0 is passed on too.
    if (request.bus) args.insert(args.end(), {"-b", std::to_string(*request.bus)});
    if (request.port) args.insert(args.end(), {"-P", std::to_string(*request.port)});
    if (request.mode == "bootA") {
        args.insert(args.end(), {"-m", "partition", "-p", "bootA"});
    } else if (request.mode == "keep_data" || request.mode == "partition_erase") {
        args.insert(args.end(), {"-m", request.mode});
    } else {
        // Every mode text not matched above, the empty one included, becomes a full erase. A new
        // mode that must keep data needs its own branch.
        args.insert(args.end(), {"-m", "full_erase"});
    }
    args.insert(args.end(), {"-V", request.verify ? "true" : "false"});
    args.insert(args.end(), {"-a", post_action_of(request)});
    args.push_back(request.firmware_path);
    return args;
}

FlashResult check_usb_busy(const AppHandle& app, const SharedFlashProgress& progress,
                           Clock::time_point start, const DeviceScan& scan) {
    // A scan that gives no reason gets the general one. The same text then serves the log, the
    // snapshot and the result.
    const std::string text =
        job_text::usb_busy(scan.skip_reason.value_or(std::string(job_text::kUsbBusyReason)));
    emit_flash_log(app, "error", text);
    snapshot(progress, app, "error", job_text::kUsbBusyLabel, 0, false, false, text);
    return FlashResult{false, kUsbBusy, duration_ms(start), text};
}

tl::expected<FlashResult, std::string> run_flash_job(const FlashRequest& request,
                                                     const AppHandle& app,
                                                     const ToolSettings& settings, AppState& state,
                                                     const FlasherEnvironment& env) {
    // Checking.
    if (state.flashing.exchange(true)) {
        // Leaves before the FlashingFlag exists, so the flag of the job already running stays set.
        return tl::unexpected(std::string(job_text::kAlreadyFlashing));
    }
    // Declared ahead of the scan permit: locals are destroyed in reverse order, so the flag is
    // cleared last.
    const FlashingFlag flashing(state.flashing);
    const auto start = Clock::now();
    // Drops a cancel left from an earlier run, which would otherwise stop this one at its first
    // check. It comes after the flag is won, so a refused second start cannot wipe the running
    // job's cancel.
    state.cancel_requested->set(false);
    const auto flasher = env.find_flasher(app, settings);
    if (!flasher) return tl::unexpected(std::string(job_text::kNoFlasher));
    const std::filesystem::path firmware(request.firmware_path);
    if (!is_existing_file(firmware)) {
        return tl::unexpected(job_text::because(job_text::kMissingFirmware, request.firmware_path));
    }
    std::error_code size_error;
    const auto size = std::filesystem::file_size(firmware, size_error);
    // On failure file_size returns the largest value of its type, so 0 is reported instead. The
    // size is only shown, and the job goes on.
    const std::uint64_t firmware_bytes = size_error ? 0 : size;
    const auto progress =
        std::make_shared<FlashProgressCell>(initial_flash_progress(firmware_bytes));
    snapshot(progress, app, "prepare", job_text::kPrepareLabel, 3, true, std::nullopt,
             job_text::kPrepareMessage);

    // Scanning.
    const auto scan = scan_devices_future(app, settings, state, request.backend, env);
    // Has to come before the device lists are read: a paused scan kept off the bus, so an empty
    // list does not mean that no device is there.
    if (scan.scan_status == "paused") return check_usb_busy(app, progress, start, scan);
    // A device already in download mode skips the whole switch. Without auto_enter_efex an empty
    // list is no error here, and the flasher is launched anyway.
    if (scan.fel_devices.empty() && request.auto_enter_efex) {
        // Takes the first device that adb reports as ready; "offline" or "unauthorized" ones are
        // passed over and cannot be switched.
        const auto running = std::find_if(scan.adb_devices.begin(), scan.adb_devices.end(),
                                          [](const AdbDevice& d) { return d.state == "device"; });
        if (running == scan.adb_devices.end()) {
            emit_flash_log(app, "error", job_text::kNoDevice);
            snapshot(progress, app, "error", job_text::kNoDeviceLabel, 0, false, false,
                     job_text::kNoDevice);
            return FlashResult{false, kNoDevice, duration_ms(start),
                               std::string(job_text::kNoDevice)};
        }
        const std::string serial = running->serial;

        // Switching.
        const auto adb = env.find_adb(app, settings);
        // Looked up only now, so a device already in download mode can be flashed without adb.
        if (!adb) return tl::unexpected(std::string(job_text::kNeedAdb));
        snapshot(progress, app, "efex", job_text::kEfexLabel, 6, true, std::nullopt,
                 job_text::efex_message(serial));
        emit_flash_log(app, "info", job_text::efex_log(serial));
        platform::SpawnOptions reboot;
        reboot.program = *adb;
        // The serial picks one device when adb sees several. "reboot efex" stays one argument,
        // which adb hands to the device's shell as the command line.
        reboot.args = {"-s", serial, "shell", "reboot efex"};
        if (reboot_efex(std::move(reboot), state, env) == AdbSwitch::Cancelled) {
            return cancelled_before_flashing(app, progress, start);
        }

        // Waiting.
        bool found = false;
        // Each step checks for a cancel, pauses, then scans. The pause comes first because the
        // device needs time to leave the bus and come back in its new mode.
        for (int n = 1; n <= kWaitSteps && !found; ++n) {
            if (state.cancel_requested->get())
                return cancelled_before_flashing(app, progress, start);
            std::this_thread::sleep_for(env.timings.wait_step_pause);
            const auto again = scan_devices_future(app, settings, state, request.backend, env);
            if (again.scan_status == "paused") return check_usb_busy(app, progress, start, again);
            if (!again.fel_devices.empty()) {
                emit_flash_log(app, "ok", job_text::found_log(n));
                found = true;
            } else {
                // Integer division moves the bar one point every two steps: step 1 shows 6, step 5
                // shows 8, and step 12 onwards stays at 12.
                snapshot(progress, app, "efex_wait", job_text::kWaitLabel,
                         static_cast<std::uint8_t>(6 + std::min(n / 2, 6)), true, std::nullopt,
                         job_text::wait_message(n));
            }
        }
        if (!found) {
            emit_flash_log(app, "error", job_text::kWaitTimeout);
            snapshot(progress, app, "error", job_text::kWaitTimeoutLabel, 0, false, false,
                     job_text::kWaitTimeout);
            return FlashResult{false, kNoDownloadModeDevice, duration_ms(start),
                               std::string(job_text::kWaitTimeout)};
        }
    }

    // Launching.
    const auto args = flasher_arguments(request);
    emit_flash_log(app, "info", job_text::image_size_log(firmware_bytes));
    emit_flash_log(app, "info", job_text::command_log(path_text(*flasher), joined(args)));
    snapshot(progress, app, "start", job_text::kStartLabel, 10, true, std::nullopt,
             job_text::kStartMessage);
    // No listing child touches the device while the flasher runs.
    auto scan_permit = state.scan_permit.acquire();
    // A cancel pressed since the last look (the first scan, or the wait step that found the
    // device) stops the job here, before a flasher exists to be killed.
    if (state.cancel_requested->get()) {
        scan_permit.release();
        return cancelled_before_flashing(app, progress, start);
    }

    // Running.
    std::int32_t exit_code = 0;
    // A placeholder to be assigned inside the try block. It is not read unless the runner replaced
    // it, since the catch returns.
    tl::expected<std::int32_t, RunnerFailure> run = tl::unexpected(RunnerFailure{});
    try {
        run = run_in_pseudo_console(app, *flasher, args, *state.flash_child_pid, progress, env);
    } catch (const std::exception& e) {
        // A flasher it started went with its handle (and its process group); a second one
        // must not follow.
        return tl::unexpected(job_text::because(job_text::kJobFailed, e.what()));
    }
    if (run) {
        exit_code = *run;
    } else if (run.error().started) {
        // The flasher ran (or runs no more): starting it a second time would flash twice.
        return tl::unexpected(job_text::because(job_text::kJobFailed, run.error().text));
    } else {
        // Reached only when the pseudo console failed before a flasher started, the one case where
        // a second launch cannot flash twice.
        emit_flash_log(app, "warn", job_text::pipe_fallback_log(run.error().text));
        auto piped = run_flasher_piped(app, *flasher, args, *state.flash_child_pid, progress, env);
        if (!piped) return tl::unexpected(piped.error());
        exit_code = *piped;
    }

    // Finishing.
    scan_permit.release();
    // Read before the exit code is judged, because a killed flasher's code says nothing useful.
    // Even exit code 0 is reported as aborted when the flag is set.
    const bool cancelled = state.cancel_requested->get();
    const auto elapsed = duration_ms(start);
    if (cancelled) {
        snapshot(progress, app, "cancelled", job_text::kAbortedLabel, 0, false, false,
                 job_text::kCancelledMessage);
        return FlashResult{false, exit_code, elapsed, std::string(job_text::kAborted)};
    }
    if (exit_code == 0) {
        const std::string summary =
            job_text::succeeded(elapsed, request.verify, post_action_of(request));
        snapshot(progress, app, "done", job_text::kDoneLabel, 100, false, true, summary);
        return FlashResult{true, 0, elapsed, summary};
    }
    const std::string summary = job_text::failed(exit_code);
    snapshot(progress, app, "error", job_text::kFailedLabel, 0, false, false, summary);
    return FlashResult{false, exit_code, elapsed, summary};
}

CommandResult start_flash_firmware(const CommandContext& ctx, const CommandArgs& args,
                                   const FlasherEnvironment& env) {
    auto request = args.required<FlashRequest>("request", read_flash_request);
    if (!request) return tl::unexpected(request.error());
    // Taken after the request has been read, so a malformed request is refused without touching
    // the permit.
    auto task_permit = ctx.state.task_permit.try_acquire();
    if (!task_permit) {
        return tl::unexpected(std::string(kTaskPermitBusyText));
    }
    // A copy, so settings changed while the job runs do not affect it.
    const ToolSettings settings = ctx.state.tool_settings.copy();
    auto result = run_flash_job(*request, ctx.app, settings, ctx.state, env);
    task_permit->release();
    return as_answer(result);
}

}  // namespace ostrel::flasher
