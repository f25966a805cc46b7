// What the flash job tells the user: its errors, the labels and messages of its own progress
// snapshots, its log lines and the summaries of its results. The console runner's texts are
// here too, since it runs the flasher for the job. Stage names and log levels are not texts:
// the page keys on them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace ostrel::flasher::job_text {

// A text that ends in a colon followed by why: "启动 kaldurcli 失败: Permission denied".
inline std::string because(std::string_view text, std::string_view why) {
    return fmt::format("{}{}", text, why);
}

// The job's errors (the command answers with them).
inline constexpr std::string_view kAlreadyFlashing = "已有烧录任务正在进行";
inline constexpr std::string_view kNoFlasher = "未找到 kaldurcli.exe，请在设置页配置路径";
inline constexpr std::string_view kNeedAdb = "需要 adb.exe 才能自动进入下载模式";
inline constexpr std::string_view kMissingFirmware = "找不到固件文件: ";
inline constexpr std::string_view kJobFailed = "烧录任务异常: ";

// Checking the connection.
inline constexpr std::string_view kPrepareLabel = "正在检查设备连接状态...";
inline constexpr std::string_view kPrepareMessage = "检查 FEL/ADB 设备";

// No device at all.
inline constexpr std::string_view kNoDeviceLabel = "未检测到设备";
inline constexpr std::string_view kNoDevice =
    "未检测到任何已连接的 Q880 设备（既无 FEL 下载模式，也无 ADB 设备）。请插好 USB-C 数据线。";

// A scan answered "paused": another flasher run or a scan child holds the USB device.
inline constexpr std::string_view kUsbBusyLabel = "下载模式设备被占用";
inline constexpr std::string_view kUsbBusyReason = "USB 设备被占用";
inline std::string usb_busy(std::string_view reason) {
    return fmt::format("{}，为避免 USB 冲突本次烧录未启动。请等它结束后重试。", reason);
}

// Switching a running device into download mode and waiting for it.
inline constexpr std::string_view kEfexLabel = "检测到正常开机状态，正在自动切入下载模式 (EFEX)...";
inline std::string efex_message(std::string_view serial) {
    return fmt::format("ADB 设备 {} → reboot efex", serial);
}
inline std::string efex_log(std::string_view serial) {
    return fmt::format("[Q880 Ostrel] 检测到 ADB 设备 {}，正在执行 reboot efex...", serial);
}
inline constexpr std::string_view kWaitLabel = "正在等待设备进入 FEL 下载模式...";
inline std::string wait_message(int second) {
    return fmt::format("等待 USB 重新枚举 ({}/15s)", second);
}
inline std::string found_log(int second) {
    return fmt::format("[Q880 Ostrel] 第 {} 秒检测到下载模式设备，开始烧录！", second);
}
inline constexpr std::string_view kWaitTimeoutLabel = "未检测到下载模式设备";
inline constexpr std::string_view kWaitTimeout =
    "等待设备进入 FEL 下载模式超时。请检查 USB 连接或手动按住 BOOT 键重新上电后重试。";

// Starting the flasher.
inline std::string image_size_log(std::uint64_t bytes) {
    return fmt::format("[Q880 Ostrel] 镜像大小: {:.2f} MB ({} bytes)",
                       static_cast<double>(bytes) / 1048576.0, bytes);
}
inline std::string command_log(std::string_view program, std::string_view args) {
    return fmt::format("[CMD] {} {}", program, args);
}
inline constexpr std::string_view kStartLabel = "正在启动 kaldurcli 烧录引擎...";
inline constexpr std::string_view kStartMessage = "执行烧录命令";
inline std::string pipe_fallback_log(std::string_view why) {
    return fmt::format("[Q880 Ostrel] ConPTY 不可用 ({})，回退至标准管道模式", why);
}

// Running it (the console runner).
inline constexpr std::string_view kPtyFailed = "ConPTY 初始化失败: ";
inline constexpr std::string_view kPtyReadFailed = "读取 ConPTY 失败: ";
inline constexpr std::string_view kPtyStartFailed = "ConPTY 启动 kaldurcli 失败: ";
inline constexpr std::string_view kStartFailed = "启动 kaldurcli 失败: ";
inline constexpr std::string_view kExitWaitFailed = "等待 kaldurcli 退出失败: ";
inline constexpr std::string_view kEndWaitFailed = "等待 kaldurcli 结束失败: ";
inline constexpr std::string_view kReadFailedLog = "[Q880 Ostrel] 读取 kaldurcli 的输出出错: ";
inline constexpr std::string_view kReadGivenUpLog =
    "[Q880 Ostrel] 无法继续读取 kaldurcli 的输出，此后的输出不再显示；等待 kaldurcli 结束";

// Cancelled: before the flasher started, or while it ran.
inline constexpr std::string_view kCancelledLabel = "已取消烧录";
inline constexpr std::string_view kCancelledMessage = "用户取消操作";
inline constexpr std::string_view kCancelled = "用户已取消烧录";
inline constexpr std::string_view kAbortedLabel = "已中止烧录任务";
inline constexpr std::string_view kAborted = "烧录已被用户中止";

// The flasher's outcome.
inline constexpr std::string_view kDoneLabel = "烧录完成！";
// Says only what was done: whether the flasher verified, and what its post action ("reboot",
// "poweroff" or "shutdown"; the job has already put "reboot" for an empty one) did to the
// device.
inline std::string succeeded(std::uint64_t elapsed_ms, bool verified,
                             std::string_view post_action) {
    const std::string_view flashed = verified ? "固件烧录并校验成功！" : "固件烧录成功（未校验）！";
    std::string_view device;
    if (post_action == "reboot") {
        device = "，设备正在重启。";
    } else if (post_action == "poweroff") {
        device = "，设备正在断电关机。";
    } else if (post_action == "shutdown") {
        device = "，设备已停机，不会重启。";
    } else {
        device = "。";  // the flasher refuses other actions: nothing to tell about the device
    }
    return fmt::format("{}耗时 {:.1f} 秒{}", flashed, static_cast<double>(elapsed_ms) / 1000.0,
                       device);
}
inline constexpr std::string_view kFailedLabel = "烧录失败";
inline std::string failed(std::int32_t exit_code) {
    return fmt::format("烧录失败（退出码 {}）。请查看日志或检查 USB 驱动/数据线。", exit_code);
}

}  // namespace ostrel::flasher::job_text
