// The self-test's pure parts: the device-answer readers, the verdicts at their limits, the
// options reader, the report and its Markdown, and the device-action table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "core/device_scan.hpp"
#include "hwtest/adb_shell.hpp"
#include "hwtest/device_actions.hpp"
#include "hwtest/items.hpp"
#include "hwtest/parsers.hpp"
#include "hwtest/records.hpp"

namespace ostrel::hwtest {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using U64 = std::optional<std::uint64_t>;

// A later line of the same kind replaces the earlier value even when it can't be read:
// backlight(7) then backlight(x) ends as nullopt, and a bare mgr0: clears 480x800. An fps:
// followed by a blank is not a match at all, so the earlier 60 stays. The resolution is the second
// blank-separated word, which is why mgr0:1280x720 rgb yields rgb. The BUF case reaches 3 because
// a line counts once however often it says enable, leading blanks are allowed, and buf, disable
// and xBUF don't count.
TEST(DispParser, EachRuleOnItsOwnLines) {
    struct Case {
        // nullopt stands for a value that was not found or not readable. The layers are a plain
        // count, where nothing found is simply 0. The fps stays text and is not checked as a
        // number, so 1.2.3 comes back as it was.
        const char* text;
        std::optional<std::string> resolution;
        std::optional<std::uint32_t> backlight;
        std::optional<std::string> fps;
        std::uint64_t layers;
    } cases[] = {
        {"", std::nullopt, std::nullopt, std::nullopt, 0},
        {"backlight(128)", std::nullopt, 128, std::nullopt, 0},
        {"backlight( 50)", std::nullopt, std::nullopt, std::nullopt, 0},
        {"backlight(99999999999)", std::nullopt, std::nullopt, std::nullopt, 0},
        {"backlight(4294967295)", std::nullopt, 4294967295u, std::nullopt, 0},
        {"backlight(7)\nbacklight(x)", std::nullopt, std::nullopt, std::nullopt, 0},
        {"fps:60.9", std::nullopt, std::nullopt, "60.9", 0},
        {"fps:60\nfps: 61", std::nullopt, std::nullopt, "60", 0},  // a blank first: unchanged
        {"fps:1.2.3", std::nullopt, std::nullopt, "1.2.3", 0},
        {"mgr0: 480x800 rgb\nmgr0:", std::nullopt, std::nullopt, std::nullopt, 0},
        {"mgr0:1280x720 rgb", "rgb", std::nullopt, std::nullopt, 0},
        {"  mgr0: 480x800\tfmt", "480x800", std::nullopt, std::nullopt, 0},
        {"BUF enable\n  BUF enabled\nBUF x enable y enable\nbuf enable\nBUF disable\nxBUF enable",
         std::nullopt, std::nullopt, std::nullopt, 3},
        {"lcd backlight(200) fps:59.94", std::nullopt, 200, "59.94", 0},
        {"mgr0: 480x800 rgb\r\nbacklight(9)\r\nBUF enable\r\n", "480x800", 9, std::nullopt, 1},
    };
    for (const auto& c : cases) {
        const DispInfo d = parse_disp_output(c.text);
        EXPECT_EQ(d.resolution, c.resolution) << c.text;
        EXPECT_EQ(d.backlight, c.backlight) << c.text;
        EXPECT_EQ(d.fps, c.fps) << c.text;
        EXPECT_EQ(d.active_layers, c.layers) << c.text;
    }
}

// The key must match whole, so Free Heap and Freeable set nothing and Min Free does not feed the
// free figure, though a blank before the colon is accepted. The value is the first run of digits
// after the first colon: 1,048,576 reads as 1, 0x800000 as 0, and 12 KB as 12 with the unit
// ignored.
TEST(HeapParser, LinesAndValues) {
    struct Case {
        const char* text;
        U64 total, free, min_free;
    } cases[] = {
        {"Total Heap Size: 16777216\nFree: 1048576\nMin Free: 524288", 16777216, 1048576, 524288},
        {"Free: 1,048,576", std::nullopt, 1, std::nullopt},
        {"Free: 12 KB", std::nullopt, 12, std::nullopt},
        {"Total Heap Size: 0x800000", 0, std::nullopt, std::nullopt},
        {"Free Heap: 100\nFreeable: 3", std::nullopt, std::nullopt, std::nullopt},
        {"Free : 42", std::nullopt, 42, std::nullopt},
        {"Free:42", std::nullopt, 42, std::nullopt},
        {"Min Free: 10: 20", std::nullopt, std::nullopt, 10},
        {"Free: 5\nFree: none", std::nullopt, std::nullopt, std::nullopt},  // later line wins
        {"Total Heap Size: 18446744073709551616", std::nullopt, std::nullopt, std::nullopt},
        {"  Total Heap Size = 99\r\n", 99, std::nullopt, std::nullopt},  // no colon: whole line
        {"error: device offline", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const HeapStats h = parse_key_values(c.text);
        EXPECT_EQ(h.total_bytes, c.total) << c.text;
        EXPECT_EQ(h.free_bytes, c.free) << c.text;
        EXPECT_EQ(h.min_free_bytes, c.min_free) << c.text;
    }
    // The largest 64-bit value still fits, while the table's 18446744073709551616, one more, gives
    // nullopt instead of wrapping to 0.
    EXPECT_EQ(split_key_value("Free: 18446744073709551615"), 18446744073709551615u);
    // Text without a digit must stay distinct from a real 0, since the verdict treats a missing
    // figure as unparsed output.
    EXPECT_EQ(split_key_value("abc"), std::nullopt);
}

// A device line needs at least a serial and a state, so lonely is dropped, as are the daemon
// notice and the heading. Unauthorized and offline devices stay in the list; leaving them out is
// the job of choose_device.
TEST(AdbListing, DevicesInOrderWhateverTheirState) {
    const auto devices = parse_adb_devices(
        "* daemon not running; starting now at tcp:5037\r\n"
        "List of devices attached\n"
        "20080411               device usb:1-1 product:q880s3 model:Q880S3 transport_id:1\n"
        "\n"
        "lonely\n"
        "20080413\tunauthorized\n"
        "  A  offline  a  b   c\n");
    // This has to stop the test on a mismatch, because the lines below index into the vector.
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0].serial, "20080411");
    EXPECT_EQ(devices[0].state, "device");
    EXPECT_EQ(devices[0].detail, "usb:1-1 product:q880s3 model:Q880S3 transport_id:1");
    EXPECT_EQ(devices[1].state, "unauthorized");
    EXPECT_EQ(devices[1].detail, "");
    // The words after the state are joined again with single blanks, so the uneven spacing of the
    // input is gone.
    EXPECT_EQ(devices[2].detail, "a b c");
}

// Without a wanted serial the first device in state device wins, in list order, which skips U1 and
// picks A1. A wanted serial is compared exactly and has no fallback: when it is absent or not
// ready the answer is nullopt, even though other devices are ready.
TEST(DeviceChoice, ReadyDevicesOnlyAndTheWantedSerial) {
    const std::vector<AdbDevice> devices = {
        {"U1", "unauthorized", ""}, {"A1", "device", ""}, {"A2", "device", ""}};
    EXPECT_EQ(choose_device(devices, std::nullopt), "A1");
    // An empty serial counts as no wish, unlike in adb_shell_args, which passes an empty serial
    // on.
    EXPECT_EQ(choose_device(devices, std::string()), "A1");
    EXPECT_EQ(choose_device(devices, "A2"), "A2");
    EXPECT_EQ(choose_device(devices, "U1"), std::nullopt);  // listed, but not ready
    EXPECT_EQ(choose_device(devices, "a2"), std::nullopt);
    EXPECT_EQ(choose_device({}, std::nullopt), std::nullopt);
}

// The judgement and the chosen serial come back together, and a fail carries no serial for later
// steps to use. The raw output loses its trailing line breaks in both cases. The probe time
// appears only in the metrics of a pass; the 3 ms of the failed probe are not reported.
TEST(LinkVerdict, PassNamesTheDeviceAndFailStopsTheRun) {
    const auto pass = judge_adb_link("List of devices attached\nA1 device usb:1-1\n\n", {}, 12);
    EXPECT_EQ(pass.serial, "A1");
    EXPECT_EQ(pass.judgement.status, "pass");
    EXPECT_EQ(pass.judgement.summary, "已连接设备 A1，USB ADB 链路正常");
    EXPECT_EQ(pass.judgement.metrics, (Strings{"序列号: A1", "探测耗时: 12 ms"}));
    EXPECT_EQ(pass.judgement.raw_output, "List of devices attached\nA1 device usb:1-1");

    const auto none = judge_adb_link("List of devices attached\n\n", {}, 3);
    EXPECT_EQ(none.serial, std::nullopt);
    EXPECT_EQ(none.judgement.status, "fail");
    EXPECT_EQ(none.judgement.summary,
              "未检测到处于正常启动状态的 Q880 设备（请确保已开机且插好 USB-C 数据线）");
    EXPECT_TRUE(none.judgement.metrics.empty());
    EXPECT_EQ(none.judgement.raw_output, "List of devices attached");
}

// There is no Min Free line here, so outputs built by this helper exercise the verdict without the
// lowest-free metric.
std::string heap(std::uint64_t total, std::uint64_t free) {
    return "Total Heap Size: " + std::to_string(total) + "\nFree: " + std::to_string(free);
}

// A pass needs a total of at least 8388608 bytes and at least 1048576 bytes free, both limits
// included; one byte less on either side gives warn. The KB figure is rounded, so 1048575 bytes
// print as 1024 KB although they are below the limit, while 512000 / 1024 is exactly 500.
TEST(MemoryVerdict, LimitsAndTexts) {
    struct Case {
        std::string output;
        const char* status;
        const char* summary;
    } cases[] = {
        {heap(8388608, 1048576), "pass", "PSRAM 与系统堆正常（总堆 8.0 MB / 可用 1.0 MB）"},
        {heap(8388607, 1048576), "warn", "可用内存偏低（仅 1024 KB）"},
        {heap(8388608, 1048575), "warn", "可用内存偏低（仅 1024 KB）"},
        {heap(16777216, 512000), "warn", "可用内存偏低（仅 500 KB）"},
        {"Total Heap Size: 16777216", "warn", "已收到 free 输出，但未能解析内存数值"},
        {"error: device offline", "warn", "已收到 free 输出，但未能解析内存数值"},
    };
    for (const auto& c : cases) {
        const Judgement j = judge_memory(c.output);
        EXPECT_EQ(j.status, c.status) << c.output;
        EXPECT_EQ(j.summary, c.summary) << c.output;
        EXPECT_EQ(j.raw_output, c.output);
    }
    // Metrics show two decimals where the summary shows one: 3145728 / 1048576 gives 3.00 MB. The
    // byte count follows the total and the free figure, but not the historic minimum.
    EXPECT_EQ(judge_memory(heap(16777216, 3145728) + "\nMin Free: 2097152").metrics,
              (Strings{"总堆内存: 16.00 MB (16777216 B)", "当前可用: 3.00 MB (3145728 B)",
                       "历史最低可用: 2.00 MB"}));
    // The total is still listed when the free figure is missing.
    EXPECT_EQ(judge_memory("Total Heap Size: 16777216").metrics,
              (Strings{"总堆内存: 16.00 MB (16777216 B)"}));
}

// Only the layer count and the resolution decide the verdict. Backlight and frame rate may be
// missing from a pass: the summary then shows a dash for each, and their metric lines are left
// out.
TEST(DisplayVerdict, NeedsLayersAndAResolution) {
    const Judgement full = judge_display("mgr0: 480x800 rgb\nbacklight(200)\nfps:60\nBUF enable");
    EXPECT_EQ(full.status, "pass");
    EXPECT_EQ(full.summary, "LCD 显示输出正常（480x800，背光 200，60 fps）");
    EXPECT_EQ(full.metrics, (Strings{"面板分辨率: 480x800", "背光亮度: 200/255", "刷新率: 60 fps",
                                     "活动图层数: 1"}));
    const Judgement bare = judge_display("mgr0: 480x800\nBUF enable\nBUF enable");
    EXPECT_EQ(bare.summary, "LCD 显示输出正常（480x800，背光 -，- fps）");
    EXPECT_EQ(bare.metrics, (Strings{"面板分辨率: 480x800", "活动图层数: 2"}));
    // Each of these outputs lacks at least one of the two requirements. The BUF case has one
    // active layer but no resolution and still warns, so its last metric says 1 where the others
    // say 0.
    for (const char* dark : {"mgr0: 480x800", "BUF enable", ""}) {
        const Judgement j = judge_display(dark);
        EXPECT_EQ(j.status, "warn") << dark;
        EXPECT_EQ(j.summary, "显示屏命令已响应，但未检测到活动显示图层（可能正处于息屏状态）");
        EXPECT_EQ(j.metrics.back(), std::string("活动图层数: ") + (dark[0] == 'B' ? "1" : "0"));
    }
}

// The limits are 3000 ms for going to sleep and 3500 ms for waking, both still a pass. The verdict
// compares milliseconds and the text rounds to hundredths of a second, so 3001 ms warns while
// printing 3.00s, and 515 ms prints as 0.52s. A missing time on either side means a timeout and
// fails regardless of the other.
TEST(StandbyVerdict, LimitsAndTheLog) {
    struct Case {
        U64 asleep, awake;
        const char* status;
        const char* summary;
    } cases[] = {
        {3000, 3500, "pass", "息屏与唤醒流畅无卡死（息屏 3.00s / 唤醒 3.50s）"},
        {3001, 3500, "warn", "息屏与唤醒已完成但耗时较长（息屏 3.00s / 唤醒 3.50s）"},
        {3000, 3501, "warn", "息屏与唤醒已完成但耗时较长（息屏 3.00s / 唤醒 3.50s）"},
        {260, 515, "pass", "息屏与唤醒流畅无卡死（息屏 0.26s / 唤醒 0.52s）"},
        {std::nullopt, 300, "fail",
         "息屏或唤醒超时（可能存在显示/任务阻塞），建议更新至最新修复固件"},
        {300, std::nullopt, "fail",
         "息屏或唤醒超时（可能存在显示/任务阻塞），建议更新至最新修复固件"},
    };
    for (const auto& c : cases) {
        const Judgement j = judge_standby(c.asleep, c.awake, {"a"});
        EXPECT_EQ(j.status, c.status);
        EXPECT_EQ(j.summary, c.summary);
    }
    // A time that was measured is kept even in a failed run: 1250 ms gives the sleep metric 1.25
    // s, and no line stands in for the missing wake time. The log lines are joined with line
    // breaks to form the raw output.
    const Judgement j = judge_standby(1250, std::nullopt, {"初始状态: screen=awake", "息屏完成"});
    EXPECT_EQ(j.metrics, (Strings{"息屏耗时: 1.25 s"}));
    EXPECT_EQ(j.raw_output, "初始状态: screen=awake\n息屏完成");
    // Times that round to 0.00 are still listed, because a metric depends on the time being
    // present and not on its size.
    EXPECT_EQ(judge_standby(1, 2, {}).metrics, (Strings{"息屏耗时: 0.00 s", "唤醒耗时: 0.00 s"}));
    // The result is an optional judgement: a value means the standby command can't be used and
    // already holds the text to show, while an empty result means the reply was recognised.
    ASSERT_TRUE(standby_unsupported("screen_standby: not found"));
    EXPECT_EQ(standby_unsupported("sh: screen_standby: not found")->summary,
              "当前固件未导出 screen_standby 测试命令");
    EXPECT_FALSE(standby_unsupported("status screen=awake"));
    EXPECT_TRUE(standby_unsupported("SCREEN=awake"));  // exact case only
}

// A missing card is told from the reply text alone, and the match is narrower than the word
// failed, or a file called failed.mp4 would look like an error. Entries are blank-separated words,
// so a name with blanks counts several times: FAILED to read plus System Volume Information makes
// 6. The wide blank U+3000 separates too. This is why the text calls the number approximate.
TEST(SdcardVerdict, MissingCardTexts) {
    struct Case {
        const char* output;
        const char* status;
        std::size_t entries;
    } cases[] = {
        {"ls: /sdcard: No such file or directory", "warn", 0},
        {"opendir failed", "warn", 0},
        {"FAILED to read\nSystem Volume Information", "pass", 6},
        {"failed.mp4 clip.mp4", "pass", 2},
        {"", "pass", 0},
        {"music\u3000photos\nvideos", "pass", 3},
    };
    for (const auto& c : cases) {
        const Judgement j = judge_sdcard(c.output);
        EXPECT_EQ(j.status, c.status) << c.output;
        EXPECT_EQ(j.raw_output, c.output);
        if (j.status == "warn") {
            EXPECT_EQ(j.summary, "未检测到已挂载的 TF 卡（若未插卡属正常现象）");
            EXPECT_EQ(j.metrics, (Strings{"挂载点: /sdcard 未就绪"}));
        } else {
            const auto n = std::to_string(c.entries);
            EXPECT_EQ(j.summary, "TF 卡已正常挂载，检测到约 " + n + " 个目录项");
            EXPECT_EQ(j.metrics, (Strings{"挂载点: /sdcard", "根目录条目: ~" + n}));
        }
    }
}

// PASS is matched in capitals anywhere in the reply: link PASS shows the factory firmware, pass
// does not. The MP4 marker is matched in lower case. Both checks return an optional, but a value
// from factory_firmware_absent means the firmware is not there, whereas a value from judge_mp4
// means it is.
TEST(FactoryAndMp4Verdicts, MarkersAreExact) {
    EXPECT_TRUE(factory_firmware_absent("pass"));
    EXPECT_EQ(factory_firmware_absent("")->summary,
              "当前运行的不是「Q880 出厂检测」固件；如需测按键与 ADC "
              "电压，可在烧录页一键刷入出厂检测固件");
    EXPECT_FALSE(factory_firmware_absent("link PASS"));
    // The two outputs stay separate metrics, an empty one included, and are joined with a line
    // break for the raw output, hence the trailing one here.
    const Judgement j = judge_factory("PASS", "");
    EXPECT_EQ(j.status, "pass");
    EXPECT_EQ(j.summary, "出厂检测固件已响应：");
    EXPECT_EQ(j.metrics, (Strings{"PASS", ""}));
    EXPECT_EQ(j.raw_output, "PASS\n");

    // A failed or timed-out command gives no judgement here, not a failing one, just like a reply
    // without the marker.
    EXPECT_FALSE(judge_mp4(ShellResult("[MP4 STATUS] playing")));
    EXPECT_FALSE(
        judge_mp4(ShellResult(tl::unexpected(std::string("命令超时 (4s): mp4_ctl status")))));
    const auto mp4 = judge_mp4(ShellResult("[mp4 status] idle"));
    ASSERT_TRUE(mp4);
    EXPECT_EQ(mp4->summary, "已检测到 MP4 播放器固件运行正常");
    EXPECT_EQ(mp4->metrics, (Strings{"[mp4 status] idle"}));
}

// These are the default values, so a deliberate change to a limit has to be made here as well. 24
// polls at 250 ms add up to 6 s of intervals, not counting the time the status commands take.
TEST(ItemTimings, TheProductsLimits) {
    const ItemTimings t;
    // Turning the numbers into strings lets one comparison cover all seven limits and print both
    // lists when it fails.
    EXPECT_EQ((Strings{std::to_string(t.free_secs), std::to_string(t.disp_secs),
                       std::to_string(t.standby_secs), std::to_string(t.standby_poll_secs),
                       std::to_string(t.ls_secs), std::to_string(t.factory_secs),
                       std::to_string(t.mp4_secs)}),
              (Strings{"5", "5", "4", "3", "5", "4", "4"}));
    EXPECT_EQ(t.poll_interval, 250ms);
    EXPECT_EQ(t.poll_count, 24u);
    EXPECT_EQ(shell_timeout_text(5, "free"), "命令超时 (5s): free");
}

// The command stays a single argument with its blanks, so ls /sdcard is not split before it
// reaches adb. Only nullopt leaves out -s; an empty serial still produces the option with an empty
// value.
TEST(ShellArgs, SerialOnlyWhenGivenAndTheCommandAsOneArgument) {
    EXPECT_EQ(adb_shell_args(std::nullopt, "ls /sdcard"), (Strings{"shell", "ls /sdcard"}));
    EXPECT_EQ(adb_shell_args("A1", "free"), (Strings{"-s", "A1", "shell", "free"}));
    EXPECT_EQ(adb_shell_args(std::string(), "free"), (Strings{"-s", "", "shell", "free"}));
}

TEST(HardwareTestOptions, ObjectAndArrayFormsWithTheirErrors) {
    // The error is read only when the expectation fails, since the streamed message is not
    // evaluated otherwise; r.error() would be invalid on a success. The fallback value lets the
    // test continue after a failure.
    auto ok = [](const Json& v) {
        auto r = read_hardware_test_options(v);
        EXPECT_TRUE(r) << v.dump() << ": " << r.error();
        return r.value_or(HardwareTestOptions{});
    };
    // Unknown keys such as page_flag are ignored, and serial may be left out, while both flags are
    // required.
    auto o = ok(Json{{"run_standby_test", true}, {"run_factory_diag", false}, {"page_flag", 1}});
    EXPECT_EQ(o.serial, std::nullopt);
    EXPECT_TRUE(o.run_standby_test);
    EXPECT_FALSE(o.run_factory_diag);
    // An explicit null serial equals a missing one, but the empty string in the next check is kept
    // as a given value.
    EXPECT_EQ(ok(Json{{"serial", nullptr}, {"run_standby_test", false}, {"run_factory_diag", true}})
                  .serial,
              std::nullopt);
    EXPECT_EQ(
        ok(Json{{"serial", ""}, {"run_standby_test", false}, {"run_factory_diag", true}}).serial,
        "");
    // The array form goes by position: serial, standby flag, factory flag. All three places must
    // be filled, with null for no serial.
    EXPECT_EQ(ok(Json::array({nullptr, true, false})).run_standby_test, true);
    EXPECT_EQ(ok(Json::array({"A1", false, true})).serial, "A1");

    // The object type is a vector of pairs underneath, and its own insertion refuses a key it
    // already holds. Appending through the vector base gets round that check and yields the
    // repeated key the reader has to reject.
    Json twice = Json{{"run_standby_test", true}, {"run_factory_diag", false}};
    // A parsed text keeps one value per key; a value built key by key can hold two.
    static_cast<std::vector<std::pair<const std::string, Json>>&>(twice.get_ref<Json::object_t&>())
        .emplace_back("run_factory_diag", true);
    // The texts are compared in full, so wording and backquotes are part of the contract. When
    // both flags are missing, run_standby_test is the one reported. Arrays that are too short and
    // too long have different messages, and a number is not accepted as a boolean.
    struct Case {
        Json value;
        std::string error;
    } cases[] = {
        {Json{{"run_standby_test", true}}, "missing field `run_factory_diag`"},
        {Json{{"serial", "A"}}, "missing field `run_standby_test`"},
        {Json{{"run_standby_test", 1}, {"run_factory_diag", false}},
         "invalid type: integer `1`, expected a boolean"},
        {Json{{"serial", 5}, {"run_standby_test", true}, {"run_factory_diag", false}},
         "invalid type: integer `5`, expected a string"},
        {twice, "duplicate field `run_factory_diag`"},
        {Json::array({nullptr, true}),
         "invalid length 2, expected struct HardwareTestOptions with 3 elements"},
        {Json::array({nullptr, true, false, 1}),
         "invalid length 4, expected fewer elements in array"},
        {Json::array({nullptr, "yes", false}), "invalid type: string \"yes\", expected a boolean"},
        {Json("A1"), "invalid type: string \"A1\", expected struct HardwareTestOptions"},
        {Json(nullptr), "invalid type: null, expected struct HardwareTestOptions"},
    };
    for (const auto& c : cases) {
        auto r = read_hardware_test_options(c.value);
        // A success must end the test here, because the next line reads the error, which exists
        // only on failure.
        ASSERT_FALSE(r) << c.value.dump();
        EXPECT_EQ(r.error(), c.error) << c.value.dump();
    }
}

// Id, metrics, raw output are constant, as the Markdown table doesn't show them; the tests vary
// only what a row prints.
HwTestItem item(std::string name, std::string status, std::string summary, std::uint64_t ms) {
    return HwTestItem{"id", std::move(name), std::move(status), std::move(summary), {"m"}, "raw",
                      ms};
}

// A fixed clock: the run took `elapsed`; the wall clock reads 2024-05-01 01:03:07 UTC.
ReportClock fixed_clock(std::chrono::steady_clock::time_point start,
                        std::chrono::milliseconds elapsed) {
    // The first function copies start and elapsed, because it is called after this helper has
    // returned and references would dangle. Elapsed time and date come from separate clocks, so
    // each can be fixed on its own.
    return ReportClock{[=] { return start + elapsed; }, [] { return std::time_t{1714525387}; }};
}

// The time zone belongs to the whole process, so each report test sets it and puts it back;
// otherwise the expected local times would depend on the machine and other tests would inherit the
// change.
class ReportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The value is copied into a string at once, since the pointer from getenv may no longer
        // be valid after setenv.
        if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
        ::setenv("TZ", "CST-8", 1);  // UTC+8, no daylight saving, no zone files needed
        ::tzset();
    }
    void TearDown() override {
        // A variable that was unset before is removed again, not set to empty, because the two can
        // select different zones.
        if (saved_tz_) {
            ::setenv("TZ", saved_tz_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    // Stays nullopt when TZ was not set before the test.
    std::optional<std::string> saved_tz_;
};

// The expected text is compared character by character. 01:03:07 UTC becomes 09:03:07 in the fixed
// zone, and 12345 ms is rounded to 12.35s. That total comes from the clock: the item times add up
// to only 5051 ms.
TEST_F(ReportTest, GoldenMarkdownWithAFixedClockAndZone) {
    const auto start = std::chrono::steady_clock::now();
    // One item for each counted status, plus odd, which gets a row in capitals but no counter, so
    // the four counters add up to 4 for five items.
    std::vector<HwTestItem> items = {
        item("USB / ADB 通信链路", "pass", "已连接设备 A1，USB ADB 链路正常", 14),
        item("LCD | 显示", "warn", "a|b|c", 25),
        item("TF 存储卡读取", "fail", "命令超时 (5s): ls /sdcard\nsecond line", 5003),
        item("息屏与唤醒稳定性", "skip", "`code` *bold*", 8),
        item("其他", "odd", "counted nowhere", 1),
    };
    const HwTestReport r = build_markdown_report(
        "A1", start, items, fixed_clock(start, std::chrono::milliseconds(12345)));
    EXPECT_EQ(r.markdown,
              "# Q880 硬件自检报告\n"
              "\n"
              "- **测试时间**: 2024-05-01 09:03:07\n"
              "- **设备序列号**: `A1`\n"
              "- **总览**: 通过 1 / 警告 1 / 失败 1 / 跳过 1（总耗时 12.35s）\n"
              "\n"
              "| 检测项目 | 结果 | 摘要 | 耗时 |\n"
              "|---|---|---|---|\n"
              "| USB / ADB 通信链路 | **PASS** | 已连接设备 A1，USB ADB 链路正常 | 14 ms |\n"
              "| LCD | 显示 | **WARN** | a/b/c | 25 ms |\n"
              "| TF 存储卡读取 | **FAIL** | 命令超时 (5s): ls /sdcard\nsecond line | 5003 ms |\n"
              "| 息屏与唤醒稳定性 | **SKIP** | `code` *bold* | 8 ms |\n"
              "| 其他 | **ODD** | counted nowhere | 1 ms |\n");
    EXPECT_EQ(r.timestamp, "2024-05-01 09:03:07");
    EXPECT_EQ(r.total_duration_ms, 12345u);
    EXPECT_EQ((std::vector<std::uint64_t>{r.passed, r.warned, r.failed, r.skipped}),
              (std::vector<std::uint64_t>{1, 1, 1, 1}));
    EXPECT_EQ(r.items.size(), 5u);
    EXPECT_EQ(r.items[1].summary, "a|b|c");  // the record keeps the text; only the cell changes

    // A run without items still produces the complete head and the table heading, and 4 ms round
    // to 0.00s.
    const HwTestReport empty = build_markdown_report("未连接", start, {}, fixed_clock(start, 4ms));
    EXPECT_EQ(empty.markdown,
              "# Q880 硬件自检报告\n\n- **测试时间**: 2024-05-01 09:03:07\n"
              "- **设备序列号**: `未连接`\n"
              "- **总览**: 通过 0 / 警告 0 / 失败 0 / 跳过 0（总耗时 0.00s）\n\n"
              "| 检测项目 | 结果 | 摘要 | 耗时 |\n|---|---|---|---|\n");
    EXPECT_EQ(empty.device_serial, "未连接");
}

// Comparing the dumped text, not the parsed objects, is what makes the key order count. The
// Markdown is dumped through Json so that its line breaks are escaped the same way on both sides.
TEST_F(ReportTest, RecordsKeepTheirKeyOrder) {
    const auto start = std::chrono::steady_clock::now();
    const HwTestReport r =
        build_markdown_report("A1", start, {item("n", "pass", "s", 3)}, fixed_clock(start, 7ms));
    EXPECT_EQ(to_json(r).dump(),
              R"({"timestamp":"2024-05-01 09:03:07","device_serial":"A1","passed":1,"warned":0,)"
              R"("failed":0,"skipped":0,"total_duration_ms":7,"items":[{"id":"id","name":"n",)"
              R"("status":"pass","summary":"s","metrics":["m"],"raw_output":"raw",)"
              R"("duration_ms":3}],"markdown":)" +
                  Json(r.markdown).dump() + "}");
    EXPECT_EQ(to_json(DeviceActionResult{true, "disp", "", 9}).dump(),
              R"({"ok":true,"command":"disp","output":"","duration_ms":9})");
}

// Exact action names map to fixed command lines, and an argument is ignored where the action takes
// none. A rotation argument is checked by its characters, not as a number: abc and -1.5+x_Y pass,
// while blanks, line breaks, semicolons, and $(id) are refused. A missing rotation becomes 0, but
// an empty one stays empty. The shell action passes its text unchanged, outer blanks included, and
// refuses only a missing argument.
TEST(DeviceActionTable, CommandLinesAndRefusals) {
    const std::optional<std::string> none;
    struct Case {
        const char* action;
        std::optional<std::string> arg;
        std::string want;  // the command line, or the error text after "!"
    } cases[] = {
        {"disp", none, "disp"},
        {"disp", "ignored", "disp"},
        {"free", none, "free"},
        {"reboot", none, "reboot"},
        {"logcat", none, "logcat -d"},
        {"standby_on", none, "screen_standby on"},
        {"standby_off", none, "screen_standby off"},
        {"standby_status", none, "screen_standby status"},
        {"reboot_efex", none, "reboot efex"},
        {"rotation_get", none, "screen_rotation"},
        {"rotation_set", none, "screen_rotation 0"},
        {"rotation_set", "2", "screen_rotation 2"},
        {"rotation_set", "abc", "screen_rotation abc"},
        {"rotation_set", "", "screen_rotation "},
        {"rotation_set", "-1.5+x_Y", "screen_rotation -1.5+x_Y"},
        {"rotation_set", "1; reboot", "!无效的旋转参数: 1; reboot"},
        {"rotation_set", "$(id)", "!无效的旋转参数: $(id)"},
        {"rotation_set", "1\n2", "!无效的旋转参数: 1\n2"},
        {"rotation_set", "1 2", "!无效的旋转参数: 1 2"},
        {"shell", "free", "free"},
        {"shell", "  free  ", "  free  "},
        {"shell", "", ""},
        {"shell", "ls; reboot", "ls; reboot"},
        {"shell", none, "!请输入要执行的命令"},
        {"Disp", none, "!未知设备操作: Disp"},
        {" disp", none, "!未知设备操作:  disp"},
        {"", none, "!未知设备操作: "},
    };
    for (const auto& c : cases) {
        const auto got = device_command_for(c.action, c.arg);
        // Folding command and error into one string lets a single column hold both outcomes; the
        // exclamation mark keeps an error from being mistaken for a command with the same text.
        const std::string text = got ? *got : "!" + got.error();
        EXPECT_EQ(text, c.want) << c.action << " " << c.arg.value_or("<none>");
    }
}

}  // namespace
}  // namespace ostrel::hwtest
