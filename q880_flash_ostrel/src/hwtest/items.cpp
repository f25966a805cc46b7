/*
 * Runs the self-test's device commands and judges their answers. A run function sends its command
 * through the DeviceShell it is given, passes the text to a judgement that does no device work,
 * and lets make_item add the identity and the duration. The link check differs: it judges a
 * listing its caller already has, and also yields the serial of the device to test. Nothing is
 * kept between items; what they share is the shell and the timings passed in.
 */
#include "hwtest/items.hpp"

#include <thread>

#include <fmt/format.h>

#include "core/text.hpp"
#include "hwtest/parsers.hpp"

namespace ostrel::hwtest {

namespace {

using Clock = std::chrono::steady_clock;

// Binary megabytes, which the texts label MB: 8388608 bytes give 8.00.
double mib(std::uint64_t bytes) {
    return static_cast<double>(bytes) / 1048576.0;
}

double seconds(std::uint64_t ms) {
    return static_cast<double>(ms) / 1000.0;
}

}  // namespace

// Takes the judgement by value and moves its texts out. The initializers must follow the field
// order of HwTestItem, since several neighbours are strings and a swap would still compile.
HwTestItem make_item(const ItemInfo& info, Judgement j, Clock::duration took) {
    return HwTestItem{std::string(info.id), std::string(info.name), std::move(j.status),
                      std::move(j.summary), std::move(j.metrics),   std::move(j.raw_output),
                      whole_ms(took)};
}

// There is no fallback from a wanted serial: with A offline and B in the state "device", no wish
// gives B, but wanting A gives none.
std::optional<std::string> choose_device(const std::vector<AdbDevice>& devices,
                                         const std::optional<std::string>& wanted) {
    const bool by_serial = wanted && !wanted->empty();
    for (const auto& d : devices) {
        if (d.state == "device" && (!by_serial || d.serial == *wanted)) return d.serial;
    }
    return std::nullopt;
}

LinkVerdict judge_adb_link(std::string_view listing, const std::optional<std::string>& wanted,
                           std::uint64_t elapsed_ms) {
    LinkVerdict v;
    v.serial = choose_device(parse_adb_devices(listing), wanted);
    // The listing is kept for both verdicts, so a failed link still shows which devices adb saw
    // and in what state.
    v.judgement.raw_output = std::string(trim_unicode(listing));
    if (v.serial) {
        v.judgement.status = "pass";
        v.judgement.summary = fmt::format("已连接设备 {}，USB ADB 链路正常", *v.serial);
        v.judgement.metrics = {fmt::format("序列号: {}", *v.serial),
                               fmt::format("探测耗时: {} ms", elapsed_ms)};
    } else {
        v.judgement.status = "fail";
        v.judgement.summary =
            "未检测到处于正常启动状态的 Q880 设备（请确保已开机且插好 USB-C 数据线）";
    }
    return v;
}

// The error serves as both summary and raw output, because there is no device answer to show.
Judgement shell_failure(const std::string& error) {
    return Judgement{"fail", error, {}, error};
}

// The metrics are collected before the verdict, so a partly readable answer still shows the
// figures it had. The historic minimum is only reported and never changes the status.
Judgement judge_memory(const std::string& output) {
    const HeapStats h = parse_key_values(output);
    Judgement j;
    j.raw_output = output;
    if (h.total_bytes) {
        j.metrics.push_back(
            fmt::format("总堆内存: {:.2f} MB ({} B)", mib(*h.total_bytes), *h.total_bytes));
    }
    if (h.free_bytes) {
        j.metrics.push_back(
            fmt::format("当前可用: {:.2f} MB ({} B)", mib(*h.free_bytes), *h.free_bytes));
    }
    if (h.min_free_bytes) {
        j.metrics.push_back(fmt::format("历史最低可用: {:.2f} MB", mib(*h.min_free_bytes)));
    }
    // Both figures must be present before the branches below dereference them.
    if (!h.total_bytes || !h.free_bytes) {
        // An unreadable answer is a warning, not a failure: the device did respond.
        j.status = "warn";
        j.summary = "已收到 free 输出，但未能解析内存数值";
    } else if (*h.total_bytes >= kMinTotalHeap && *h.free_bytes >= kMinFreeHeap) {
        j.status = "pass";
        j.summary = fmt::format("PSRAM 与系统堆正常（总堆 {:.1f} MB / 可用 {:.1f} MB）",
                                mib(*h.total_bytes), mib(*h.free_bytes));
    } else {
        j.status = "warn";
        j.summary = fmt::format("可用内存偏低（仅 {:.0f} KB）",
                                static_cast<double>(*h.free_bytes) / 1024.0);
    }
    return j;
}

// Only the layer count and the resolution decide the verdict; a missing backlight or frame rate
// shows as "-" in the summary and leaves the status alone.
Judgement judge_display(const std::string& output) {
    const DispInfo d = parse_disp_output(output);
    Judgement j;
    j.raw_output = output;
    if (d.resolution) j.metrics.push_back(fmt::format("面板分辨率: {}", *d.resolution));
    if (d.backlight) j.metrics.push_back(fmt::format("背光亮度: {}/255", *d.backlight));
    if (d.fps) j.metrics.push_back(fmt::format("刷新率: {} fps", *d.fps));
    // Reported even when zero, since zero is what explains the warning below.
    j.metrics.push_back(fmt::format("活动图层数: {}", d.active_layers));
    if (d.active_layers != 0 && d.resolution) {
        j.status = "pass";
        j.summary = fmt::format("LCD 显示输出正常（{}，背光 {}，{} fps）", *d.resolution,
                                d.backlight ? std::to_string(*d.backlight) : std::string("-"),
                                d.fps ? *d.fps : std::string("-"));
    } else {
        j.status = "warn";
        j.summary = "显示屏命令已响应，但未检测到活动显示图层（可能正处于息屏状态）";
    }
    return j;
}

// None lets the standby item go on; a judgement ends it before any switch is sent.
std::optional<Judgement> standby_unsupported(const std::string& status_output) {
    if (contains(status_output, "screen=")) return std::nullopt;
    return Judgement{"skip", "当前固件未导出 screen_standby 测试命令", {}, status_output};
}

// An absent time means the wanted state was never seen, and one absent time is enough to fail. The
// limits are exclusive: 3000 ms asleep and 3500 ms awake pass, 3001 ms asleep warns.
Judgement judge_standby(std::optional<std::uint64_t> asleep_ms,
                        std::optional<std::uint64_t> awake_ms,
                        const std::vector<std::string>& log) {
    Judgement j;
    if (asleep_ms) j.metrics.push_back(fmt::format("息屏耗时: {:.2f} s", seconds(*asleep_ms)));
    if (awake_ms) j.metrics.push_back(fmt::format("唤醒耗时: {:.2f} s", seconds(*awake_ms)));
    if (!asleep_ms || !awake_ms) {
        j.status = "fail";
        j.summary = "息屏或唤醒超时（可能存在显示/任务阻塞），建议更新至最新修复固件";
    } else if (*asleep_ms < kAsleepLimitMs && *awake_ms < kAwakeLimitMs) {
        j.status = "pass";
        j.summary = fmt::format("息屏与唤醒流畅无卡死（息屏 {:.2f}s / 唤醒 {:.2f}s）",
                                seconds(*asleep_ms), seconds(*awake_ms));
    } else {
        j.status = "warn";
        j.summary = fmt::format("息屏与唤醒已完成但耗时较长（息屏 {:.2f}s / 唤醒 {:.2f}s）",
                                seconds(*asleep_ms), seconds(*awake_ms));
    }
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (i > 0) j.raw_output += '\n';
        j.raw_output += log[i];
    }
    return j;
}

// A failing ls still arrives as ordinary output, so the text itself must tell a missing card from
// a listing.
Judgement judge_sdcard(const std::string& output) {
    const std::string lower = ascii_lower(output);
    // "failed" alone may be part of a file name. When "mp4" or "system volume" also appears, the
    // text is taken for a listing, so "failed_01.mp4" does not report a missing card.
    const bool missing =
        contains(lower, "no such file") ||
        (contains(lower, "failed") && !contains(lower, "mp4") && !contains(lower, "system volume"));
    if (missing) {
        return Judgement{"warn",
                         "未检测到已挂载的 TF 卡（若未插卡属正常现象）",
                         {"挂载点: /sdcard 未就绪"},
                         output};
    }
    // Counts words, not names: "System Volume Information" adds three, hence the "about" in the
    // texts.
    const auto entries = split_white_space(output).size();
    return Judgement{"pass",
                     fmt::format("TF 卡已正常挂载，检测到约 {} 个目录项", entries),
                     {"挂载点: /sdcard", fmt::format("根目录条目: ~{}", entries)},
                     output};
}

std::optional<Judgement> factory_firmware_absent(const std::string& link_output) {
    if (contains(link_output, "PASS")) return std::nullopt;
    return Judgement{"skip",
                     "当前运行的不是「Q880 出厂检测」固件；如需测按键与 ADC "
                     "电压，可在烧录页一键刷入出厂检测固件",
                     {},
                     link_output};
}

// Relies on the caller having found "PASS" in the link answer. The check answer is shown but not
// judged.
Judgement judge_factory(const std::string& link_output, const std::string& check_output) {
    return Judgement{"pass",
                     fmt::format("出厂检测固件已响应：{}", check_output),
                     {link_output, check_output},
                     link_output + "\n" + check_output};
}

// A shell error and an answer without the marker are treated alike: neither produces a judgement.
std::optional<Judgement> judge_mp4(const ShellResult& answer) {
    if (!answer || !contains(*answer, "[mp4 status]")) return std::nullopt;
    return Judgement{"pass", "已检测到 MP4 播放器固件运行正常", {*answer}, *answer};
}

namespace {

// An item of one device command whose failure fails the item.
HwTestItem run_one_command(const ItemInfo& info, const DeviceShell& shell, const char* command,
                           std::uint64_t timeout_secs, Judgement (*judge)(const std::string&)) {
    const auto start = Clock::now();
    auto out = shell(command, timeout_secs);
    return make_item(info, out ? judge(*out) : shell_failure(out.error()), Clock::now() - start);
}

}  // namespace

HwTestItem run_memory_item(const DeviceShell& shell, const ItemTimings& t) {
    return run_one_command(kMemory, shell, "free", t.free_secs, judge_memory);
}

HwTestItem run_display_item(const DeviceShell& shell, const ItemTimings& t) {
    return run_one_command(kDisplay, shell, "disp", t.disp_secs, judge_display);
}

// Asks for the status once, then sends the screen to sleep and wakes it, timing both. Both early
// returns come before the first switch, so they leave the screen as it was.
HwTestItem run_standby_item(const DeviceShell& shell, const ItemTimings& t) {
    const std::string status_cmd = "screen_standby status";
    const auto start = Clock::now();
    auto first = shell(status_cmd, t.standby_secs);
    if (!first) return make_item(kStandby, shell_failure(first.error()), Clock::now() - start);
    if (auto skip = standby_unsupported(*first)) {
        return make_item(kStandby, std::move(*skip), Clock::now() - start);
    }
    std::vector<std::string> log = {fmt::format("初始状态: {}", *first)};

    // Sends the switch, then polls the status until it reports `want`; the milliseconds from
    // the switch to the answer that reported it.
    auto cycle = [&](const char* command, std::string_view want,
                     const char* log_line) -> std::optional<std::uint64_t> {
        // Started before the switch is sent, so the time that command takes counts towards the
        // limits.
        const auto switched = Clock::now();
        (void)shell(command, t.standby_secs);  // its answer says nothing; the polls decide
        // By default 24 pauses of 250 ms make 6 s of waiting, and the time of the status calls
        // comes on top.
        for (unsigned i = 0; i < t.poll_count; ++i) {
            std::this_thread::sleep_for(t.poll_interval);
            auto status = shell(status_cmd, t.standby_poll_secs);
            // A failed poll only uses up one attempt; the device may answer the next one.
            if (!status || !contains(*status, want)) continue;
            const auto ms = whole_ms(Clock::now() - switched);
            // The format comes in as a parameter, so it is checked at run time: it must take the
            // milliseconds first, then the status.
            log.push_back(fmt::format(fmt::runtime(log_line), ms, *status));
            return ms;
        }
        return std::nullopt;
    };
    const auto asleep = cycle("screen_standby on", "screen=asleep", "息屏完成 ({} ms): {}");
    // Wake the screen whatever the sleep phase found: never leave a device dark.
    const auto awake = cycle("screen_standby off", "screen=awake", "唤醒完成 ({} ms): {}");
    return make_item(kStandby, judge_standby(asleep, awake, log), Clock::now() - start);
}

HwTestItem run_sdcard_item(const DeviceShell& shell, const ItemTimings& t) {
    return run_one_command(kSdcard, shell, "ls /sdcard", t.ls_secs, judge_sdcard);
}

HwTestItem run_factory_item(const DeviceShell& shell, const ItemTimings& t) {
    const auto start = Clock::now();
    // An error here reads as an empty answer.
    const std::string link = shell("factory_link", t.factory_secs).value_or(std::string());
    if (auto skip = factory_firmware_absent(link)) {
        return make_item(kFactory, std::move(*skip), Clock::now() - start);
    }
    // Sent only once the link answer has shown the factory firmware.
    const std::string check = shell("factory_check", t.factory_secs).value_or(std::string());
    return make_item(kFactory, judge_factory(link, check), Clock::now() - start);
}

std::optional<HwTestItem> run_mp4_item(const DeviceShell& shell, const ItemTimings& t) {
    const auto start = Clock::now();
    auto j = judge_mp4(shell("mp4_ctl status", t.mp4_secs));
    // Unlike the factory item, which reports a skip, this one leaves no trace in the results.
    if (!j) return std::nullopt;
    return make_item(kMp4, std::move(*j), Clock::now() - start);
}

}  // namespace ostrel::hwtest
