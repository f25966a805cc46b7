// The self-test items: what each runs on the device, and the judgements (pure functions) that
// turn the answers into a status, a summary and metrics.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/device_scan.hpp"
#include "hwtest/adb_shell.hpp"
#include "hwtest/records.hpp"

namespace ostrel::hwtest {

struct ItemInfo {
    std::string_view id;
    std::string_view name;
};
inline constexpr ItemInfo kAdbLink{"adb_link", "USB / ADB 通信链路"};
inline constexpr ItemInfo kMemory{"memory_psram", "PSRAM 内存与堆健康"};
inline constexpr ItemInfo kDisplay{"display_lcd", "LCD 显示屏与背光"};
inline constexpr ItemInfo kStandby{"standby_cycle", "息屏与唤醒稳定性"};
inline constexpr ItemInfo kSdcard{"sdcard_tf", "TF 存储卡读取"};
inline constexpr ItemInfo kFactory{"factory_diag", "出厂检测专项（按键/ADC/TF）"};
inline constexpr ItemInfo kMp4{"mp4_diag", "MP4 播放器引擎状态"};

// The limits that decide the verdicts.
inline constexpr std::uint64_t kMinTotalHeap = 8 * 1024 * 1024;
inline constexpr std::uint64_t kMinFreeHeap = 1024 * 1024;
inline constexpr std::uint64_t kAsleepLimitMs = 3001;  // asleep in less than this passes
inline constexpr std::uint64_t kAwakeLimitMs = 3501;

// Time-outs of the device commands (whole seconds) and the standby item's polling.
struct ItemTimings {
    std::uint64_t free_secs = 5;
    std::uint64_t disp_secs = 5;
    std::uint64_t standby_secs = 4;       // the first status, "on" and "off"
    std::uint64_t standby_poll_secs = 3;  // each status poll
    std::uint64_t ls_secs = 5;
    std::uint64_t factory_secs = 4;  // "factory_link" and "factory_check"
    std::uint64_t mp4_secs = 4;
    std::chrono::milliseconds poll_interval{250};
    unsigned poll_count = 24;
};

// One device command of the tested device: (command, time-out in seconds) → answer.
using DeviceShell = std::function<ShellResult(const std::string&, std::uint64_t)>;

// An item's verdict, before its id, name and duration are added.
struct Judgement {
    std::string status;
    std::string summary;
    std::vector<std::string> metrics;
    std::string raw_output;
};

HwTestItem make_item(const ItemInfo& info, Judgement j, std::chrono::steady_clock::duration took);

// The device to test: with a wanted serial (not empty), the first listed with that serial in
// the state "device"; otherwise the first in the state "device".
std::optional<std::string> choose_device(const std::vector<AdbDevice>& devices,
                                         const std::optional<std::string>& wanted);

struct LinkVerdict {
    Judgement judgement;
    std::optional<std::string> serial;  // none: the suite stops after this item
};
LinkVerdict judge_adb_link(std::string_view listing, const std::optional<std::string>& wanted,
                           std::uint64_t elapsed_ms);

// A command that timed out, could not run, or never reached the device (adb failed itself).
Judgement shell_failure(const std::string& error);
Judgement judge_memory(const std::string& output);
Judgement judge_display(const std::string& output);
// Old firmware has no "screen=" in its status answer: the standby item is skipped.
std::optional<Judgement> standby_unsupported(const std::string& status_output);
Judgement judge_standby(std::optional<std::uint64_t> asleep_ms,
                        std::optional<std::uint64_t> awake_ms, const std::vector<std::string>& log);
Judgement judge_sdcard(const std::string& output);
// "factory_link" without "PASS": not the factory-test firmware.
std::optional<Judgement> factory_firmware_absent(const std::string& link_output);
Judgement judge_factory(const std::string& link_output, const std::string& check_output);
// None: no MP4 player firmware, and no item.
std::optional<Judgement> judge_mp4(const ShellResult& answer);

HwTestItem run_memory_item(const DeviceShell& shell, const ItemTimings& t);
HwTestItem run_display_item(const DeviceShell& shell, const ItemTimings& t);
HwTestItem run_standby_item(const DeviceShell& shell, const ItemTimings& t);
HwTestItem run_sdcard_item(const DeviceShell& shell, const ItemTimings& t);
HwTestItem run_factory_item(const DeviceShell& shell, const ItemTimings& t);
std::optional<HwTestItem> run_mp4_item(const DeviceShell& shell, const ItemTimings& t);

}  // namespace ostrel::hwtest
