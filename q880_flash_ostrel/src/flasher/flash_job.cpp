#include "flasher/flash_job.hpp"

#include <algorithm>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "core/procguard.hpp"
#include "core/text.hpp"
#include "core/tool_discovery.hpp"
#include "flasher/console_runner.hpp"
#include "flasher/device_scan_command.hpp"

namespace ostrel::flasher {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWaitSteps = 15;
constexpr double kBytesPerMb = 1048576.0;

constexpr std::string_view kNoDeviceText =
    "未检测到任何已连接的 Q880 设备（既无 FEL 下载模式，也无 ADB 设备）。请插好 USB-C 数据线。";
constexpr std::string_view kWaitTimeoutText =
    "等待设备进入 FEL 下载模式超时。请检查 USB 连接或手动按住 BOOT 键重新上电后重试。";
constexpr std::string_view kCancelledText = "用户已取消烧录";

std::uint64_t duration_ms(Clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// One snapshot of the job, under the run's progress lock.
void snapshot(const SharedFlashProgress& progress, const AppHandle& app, std::string_view stage,
              std::string_view label, std::uint8_t percent, bool active,
              std::optional<bool> success, std::string_view message) {
    progress->locked([&](const FlashProgressState& state) {
        emit_flash_progress(state, app, stage, label, percent, active, success, message);
    });
}

// The cancel flag read before the flasher could start: nothing was flashed.
FlashResult cancelled_before_flashing(const AppHandle& app, const SharedFlashProgress& progress,
                                      Clock::time_point start) {
    snapshot(progress, app, "cancelled", "已取消烧录", 0, false, false, "用户取消操作");
    return FlashResult{false, kCancelledWhileWaiting, duration_ms(start),
                       std::string(kCancelledText)};
}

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
    for (;;) {
        const bool cancelled = state.cancel_requested->get();
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (cancelled || left <= std::chrono::milliseconds::zero()) {
            adb->kill();
            (void)adb->wait_for(platform::kKillGrace);
            return cancelled ? AdbSwitch::Cancelled : AdbSwitch::Ran;
        }
        auto ended = adb->wait_for(std::min(left, env.timings.cancel_poll));
        if (!ended || *ended) return AdbSwitch::Ran;
    }
}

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
    explicit FlashingFlag(std::atomic<bool>& flag) : flag_(flag) {}
    ~FlashingFlag() { flag_.exchange(false); }
    FlashingFlag(const FlashingFlag&) = delete;
    FlashingFlag& operator=(const FlashingFlag&) = delete;

  private:
    std::atomic<bool>& flag_;
};

}  // namespace

std::vector<std::string> flasher_arguments(const FlashRequest& request) {
    std::vector<std::string> args;
    if (!request.backend.empty() && request.backend != "auto") {
        args.insert(args.end(), {"--backend", request.backend});
    }
    args.emplace_back("flash");
    if (request.bus) args.insert(args.end(), {"-b", std::to_string(*request.bus)});
    if (request.port) args.insert(args.end(), {"-P", std::to_string(*request.port)});
    if (request.mode == "bootA") {
        args.insert(args.end(), {"-m", "partition", "-p", "bootA"});
    } else if (request.mode == "keep_data" || request.mode == "partition_erase") {
        args.insert(args.end(), {"-m", request.mode});
    } else {
        args.insert(args.end(), {"-m", "full_erase"});
    }
    args.insert(args.end(), {"-V", request.verify ? "true" : "false"});
    args.insert(args.end(), {"-a", request.post_action.empty() ? "reboot" : request.post_action});
    args.push_back(request.firmware_path);
    return args;
}

FlashResult check_usb_busy(const AppHandle& app, const SharedFlashProgress& progress,
                           Clock::time_point start, const DeviceScan& scan) {
    const std::string reason = scan.skip_reason.value_or("USB 设备被占用");
    const std::string text =
        fmt::format("{}，为避免 USB 冲突本次烧录未启动。请等它结束后重试。", reason);
    emit_flash_log(app, "error", text);
    snapshot(progress, app, "error", "下载模式设备被占用", 0, false, false, text);
    return FlashResult{false, kUsbBusy, duration_ms(start), text};
}

tl::expected<FlashResult, std::string> run_flash_job(const FlashRequest& request,
                                                     const AppHandle& app,
                                                     const ToolSettings& settings, AppState& state,
                                                     const FlasherEnvironment& env) {
    // Checking.
    if (state.flashing.exchange(true)) {
        return tl::unexpected(std::string("已有烧录任务正在进行"));
    }
    const FlashingFlag flashing(state.flashing);
    const auto start = Clock::now();
    state.cancel_requested->set(false);
    const auto flasher = env.find_flasher(app, settings);
    if (!flasher) return tl::unexpected(std::string("未找到 kaldurcli.exe，请在设置页配置路径"));
    const std::filesystem::path firmware(request.firmware_path);
    if (!is_existing_file(firmware)) {
        return tl::unexpected(fmt::format("找不到固件文件: {}", request.firmware_path));
    }
    std::error_code size_error;
    const auto size = std::filesystem::file_size(firmware, size_error);
    const std::uint64_t firmware_bytes = size_error ? 0 : size;
    const auto progress =
        std::make_shared<FlashProgressCell>(initial_flash_progress(firmware_bytes));
    snapshot(progress, app, "prepare", "正在检查设备连接状态...", 3, true, std::nullopt,
             "检查 FEL/ADB 设备");

    // Scanning.
    const auto scan = scan_devices_future(app, settings, state, request.backend, env);
    if (scan.scan_status == "paused") return check_usb_busy(app, progress, start, scan);
    if (scan.fel_devices.empty() && request.auto_enter_efex) {
        const auto running = std::find_if(scan.adb_devices.begin(), scan.adb_devices.end(),
                                          [](const AdbDevice& d) { return d.state == "device"; });
        if (running == scan.adb_devices.end()) {
            emit_flash_log(app, "error", kNoDeviceText);
            snapshot(progress, app, "error", "未检测到设备", 0, false, false, kNoDeviceText);
            return FlashResult{false, kNoDevice, duration_ms(start), std::string(kNoDeviceText)};
        }
        const std::string serial = running->serial;

        // Switching.
        const auto adb = env.find_adb(app, settings);
        if (!adb) return tl::unexpected(std::string("需要 adb.exe 才能自动进入下载模式"));
        snapshot(progress, app, "efex", "检测到正常开机状态，正在自动切入下载模式 (EFEX)...", 6,
                 true, std::nullopt, fmt::format("ADB 设备 {} → reboot efex", serial));
        emit_flash_log(
            app, "info",
            fmt::format("[Q880 Ostrel] 检测到 ADB 设备 {}，正在执行 reboot efex...", serial));
        platform::SpawnOptions reboot;
        reboot.program = *adb;
        reboot.args = {"-s", serial, "shell", "reboot efex"};
        if (reboot_efex(std::move(reboot), state, env) == AdbSwitch::Cancelled) {
            return cancelled_before_flashing(app, progress, start);
        }

        // Waiting.
        bool found = false;
        for (int n = 1; n <= kWaitSteps && !found; ++n) {
            if (state.cancel_requested->get())
                return cancelled_before_flashing(app, progress, start);
            std::this_thread::sleep_for(env.timings.wait_step_pause);
            const auto again = scan_devices_future(app, settings, state, request.backend, env);
            if (again.scan_status == "paused") return check_usb_busy(app, progress, start, again);
            if (!again.fel_devices.empty()) {
                emit_flash_log(
                    app, "ok",
                    fmt::format("[Q880 Ostrel] 第 {} 秒检测到下载模式设备，开始烧录！", n));
                found = true;
            } else {
                snapshot(progress, app, "efex_wait", "正在等待设备进入 FEL 下载模式...",
                         static_cast<std::uint8_t>(6 + std::min(n / 2, 6)), true, std::nullopt,
                         fmt::format("等待 USB 重新枚举 ({}/15s)", n));
            }
        }
        if (!found) {
            emit_flash_log(app, "error", kWaitTimeoutText);
            snapshot(progress, app, "error", "未检测到下载模式设备", 0, false, false,
                     kWaitTimeoutText);
            return FlashResult{false, kNoDownloadModeDevice, duration_ms(start),
                               std::string(kWaitTimeoutText)};
        }
    }

    // Launching.
    const auto args = flasher_arguments(request);
    emit_flash_log(app, "info",
                   fmt::format("[Q880 Ostrel] 镜像大小: {:.2f} MB ({} bytes)",
                               static_cast<double>(firmware_bytes) / kBytesPerMb, firmware_bytes));
    emit_flash_log(app, "info", fmt::format("[CMD] {} {}", path_text(*flasher), joined(args)));
    snapshot(progress, app, "start", "正在启动 kaldurcli 烧录引擎...", 10, true, std::nullopt,
             "执行烧录命令");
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
    tl::expected<std::int32_t, RunnerFailure> run = tl::unexpected(RunnerFailure{});
    try {
        run = run_in_pseudo_console(app, *flasher, args, *state.flash_child_pid, progress, env);
    } catch (const std::exception& e) {
        // A flasher it started went with its handle (and its process group); a second one
        // must not follow.
        return tl::unexpected(fmt::format("烧录任务异常: {}", e.what()));
    }
    if (run) {
        exit_code = *run;
    } else if (run.error().started) {
        // The flasher ran (or runs no more): starting it a second time would flash twice.
        return tl::unexpected(fmt::format("烧录任务异常: {}", run.error().text));
    } else {
        emit_flash_log(
            app, "warn",
            fmt::format("[Q880 Ostrel] ConPTY 不可用 ({})，回退至标准管道模式", run.error().text));
        auto piped = run_flasher_piped(app, *flasher, args, *state.flash_child_pid, progress, env);
        if (!piped) return tl::unexpected(piped.error());
        exit_code = *piped;
    }

    // Finishing.
    scan_permit.release();
    const bool cancelled = state.cancel_requested->get();
    const auto elapsed = duration_ms(start);
    if (cancelled) {
        snapshot(progress, app, "cancelled", "已中止烧录任务", 0, false, false, "用户取消操作");
        return FlashResult{false, exit_code, elapsed, "烧录已被用户中止"};
    }
    if (exit_code == 0) {
        const std::string summary =
            fmt::format("固件烧录并校验成功！耗时 {:.1f} 秒，设备正在重启。",
                        static_cast<double>(elapsed) / 1000.0);
        snapshot(progress, app, "done", "烧录完成！", 100, false, true, summary);
        return FlashResult{true, 0, elapsed, summary};
    }
    const std::string summary =
        fmt::format("烧录失败（退出码 {}）。请查看日志或检查 USB 驱动/数据线。", exit_code);
    snapshot(progress, app, "error", "烧录失败", 0, false, false, summary);
    return FlashResult{false, exit_code, elapsed, summary};
}

CommandResult start_flash_firmware(const CommandContext& ctx, const CommandArgs& args,
                                   const FlasherEnvironment& env) {
    auto request = args.required<FlashRequest>("request", read_flash_request);
    if (!request) return tl::unexpected(request.error());
    auto task_permit = ctx.state.task_permit.try_acquire();
    if (!task_permit) {
        return tl::unexpected(std::string("烧录或更新正在进行，请等待当前任务结束"));
    }
    const ToolSettings settings = ctx.state.tool_settings.copy();
    auto result = run_flash_job(*request, ctx.app, settings, ctx.state, env);
    task_permit->release();
    if (!result) return tl::unexpected(result.error());
    return to_json(*result);
}

}  // namespace ostrel::flasher
