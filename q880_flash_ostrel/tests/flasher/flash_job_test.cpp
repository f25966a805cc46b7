// The flash job with stand-in tools: every outcome and its exit code, the snapshots and log
// lines, the flasher's exact arguments, cancellation in each phase, the piped fallback, and
// that nothing is left held (flag, permits, PID cell, children) whatever the way out.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <future>
#include <thread>

#include "core/inline_commands.hpp"
#include "fake_tools.hpp"
#include "flasher/console_runner.hpp"
#include "flasher/flash_job.hpp"

namespace ostrel::flasher::testing {
namespace {

using namespace std::chrono_literals;

// Runs the flash job against scripted flasher and adb programs and checks what comes back: the
// result or error text, the recorded progress snapshots and log lines, and the state left behind.
// A test first scripts the tools and adjusts the request or the environment, then calls run(), or
// start() when it has to act during the job. The helpers read the recorder anew on each call, so
// they also serve for polling while the job's thread is still emitting. AppState is shared between
// the job and the test, which is how cancellation and the held flag, permits and PID are observed.
class FlashJobTest : public ::testing::Test {
  public:
    FlashJobTest() {
        write_file(tools / "fw.img", std::string(4096, 'x'));
        request.firmware_path = (tools / "fw.img").string();
        request.mode = "full_erase";
        request.verify = true;
        request.post_action = "reboot";
        request.auto_enter_efex = true;
        request.backend = "auto";
    }

    // The settings are taken afresh from the tools at each call. A test that needs altered
    // settings has to call run_flash_job itself, as the error text test does.
    tl::expected<FlashResult, std::string> run() {
        return run_flash_job(request, rec.app, tools.settings(), state, env);
    }
    // The job on its own thread, for a test that acts while it runs.
    std::future<tl::expected<FlashResult, std::string>> start() {
        // std::launch::async forces a real thread. A deferred launch would run the job only inside
        // get(), and a test that first waits for a sign of the running job would wait in vain.
        return std::async(std::launch::async, [this] { return run(); });
    }
    std::vector<Json> progress() const { return payloads(rec, "flash:progress"); }
    // Gives a null value as long as nothing has been emitted.
    Json last_progress() const {
        auto p = progress();
        return p.empty() ? Json() : p.back();
    }
    // Keeps order and repeats, so an index here is also the index of the same snapshot in
    // progress(). Twelve wait steps give twelve "efex_wait" entries in a row.
    std::vector<std::string> stages() const {
        std::vector<std::string> out;
        for (const Json& p : progress()) out.push_back(p["stage"].get<std::string>());
        return out;
    }
    bool saw_stage(const std::string& stage) const {
        auto s = stages();
        return std::find(s.begin(), s.end(), stage) != s.end();
    }
    // The closing snapshot of an outcome.
    void expect_closing(const char* stage, const char* label, int percent,
                        std::optional<bool> success) {
        // One copy is taken so that the fields below are compared on the same snapshot. An empty
        // success would expect JSON null, which differs from false.
        const Json p = last_progress();
        EXPECT_EQ(p["stage"], stage) << p.dump();
        EXPECT_EQ(p["stage_label"], label) << p.dump();
        EXPECT_EQ(p["percent"], percent);
        EXPECT_EQ(p["active"], false);
        EXPECT_EQ(p["success"], success ? Json(*success) : Json());
    }

    FakeTools tools;
    RecordingApp rec;
    AppState state;
    // The job's replaceable parts: time limits, opening a terminal, starting a thread, looking for
    // other flashers, handling a console line. Tests that make several runs assign
    // quick_environment() again to drop what an earlier run changed.
    FlasherEnvironment env = quick_environment();
    FlashRequest request;
};

TEST_F(FlashJobTest, FlasherExitDecidesSuccessOrFailureWithItsCode) {
    struct Case {
        const char* name;
        std::string flash_body;
        int exit_code;
        bool cancelled_before = false;  // the cancel flag as an earlier job left it
    };
    // In the signal case the shell sends SIGTERM to itself and so has no exit code of its own; the
    // job reports 128 + 15 = 143. The last case shows that a cancel flag left set by an earlier
    // job does not cancel the next one.
    const Case cases[] = {
        {"success", "echo '[OKAY] All partitions flashed successfully'; exit 0", 0},
        {"flash failed", "echo 'Error: Device reconnect failed' >&2; exit 1", 1},
        {"command line refused", "echo 'error: invalid value' >&2; exit 2", 2},
        {"killed by a signal", "kill -TERM $$", 128 + SIGTERM},
        {"success after an earlier job was cancelled", "exit 0", 0, true},
    };
    // Scans are counted from 1, and from the given one on a download-mode device is found. Setting
    // it once therefore covers the runs of the whole loop.
    tools.fel_from_scan(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the checks on the snapshots could be met by those of the previous case.
        rec.clear();
        state.cancel_requested->set(c.cancelled_before);
        tools.flash_does(c.flash_body);
        auto result = run();
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->exit_code, c.exit_code);
        EXPECT_EQ(result->ok, c.exit_code == 0);
        if (c.exit_code == 0) {
            // The elapsed time between these two parts varies from run to run, so only the
            // beginning and the end are compared here.
            EXPECT_TRUE(result->summary.starts_with("固件烧录并校验成功！耗时 "))
                << result->summary;
            EXPECT_TRUE(result->summary.ends_with(" 秒，设备正在重启。"));
            expect_closing("done", "烧录完成！", 100, true);
        } else {
            EXPECT_EQ(result->summary,
                      fmt::format("烧录失败（退出码 {}）。请查看日志或检查 USB 驱动/数据线。",
                                  c.exit_code));
            expect_closing("error", "烧录失败", 0, false);
        }
        EXPECT_EQ(last_progress()["message"], result->summary);
        // adb is never used when a download-mode device is there.
        for (const auto& call : tools.lines("adb.log")) EXPECT_EQ(call, "devices -l");
        expect_all_released(state);
    }
    // The counter adds up over the loop: five cases with one start each, so a failed flasher is
    // not tried a second time.
    EXPECT_EQ(tools.count("starts"), 5);
}

// An empty post action reads the same as "reboot", which matches the "-a reboot" the arguments get
// for it. "poweroff" and "shutdown" are separate outcomes with separate texts.
TEST_F(FlashJobTest, SuccessSummarySaysWhatWasDone) {
    struct Case {
        bool verify;
        std::string post_action;
        std::string flashed, device;
    };
    const Case cases[] = {
        {true, "reboot", "固件烧录并校验成功！", "设备正在重启。"},
        {true, "", "固件烧录并校验成功！", "设备正在重启。"},
        {true, "poweroff", "固件烧录并校验成功！", "设备正在断电关机。"},
        {true, "shutdown", "固件烧录并校验成功！", "设备已停机，不会重启。"},
        {false, "reboot", "固件烧录成功（未校验）！", "设备正在重启。"},
        {false, "poweroff", "固件烧录成功（未校验）！", "设备正在断电关机。"},
        {false, "shutdown", "固件烧录成功（未校验）！", "设备已停机，不会重启。"},
    };
    tools.fel_from_scan(1);
    tools.flash_does("exit 0");
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("verify {} post action '{}'", c.verify, c.post_action));
        rec.clear();
        request.verify = c.verify;
        request.post_action = c.post_action;
        auto result = run();
        ASSERT_TRUE(result) << result.error();
        ASSERT_TRUE(result->ok);
        // The time in the text has to come from the duration in the result, rounded to one
        // decimal: 1234 ms would read as 1.2.
        EXPECT_EQ(result->summary,
                  fmt::format("{}耗时 {:.1f} 秒，{}", c.flashed,
                              static_cast<double>(result->duration_ms) / 1000.0, c.device));
        EXPECT_EQ(last_progress()["message"], result->summary);
    }
}

// truncate() lengthens the file without writing its content. 9437184 / 1048576 is exactly 9, so
// the "MB" of the size line counts units of 1048576 bytes.
TEST_F(FlashJobTest, EventsOfAFlashFromDownloadModeInOrder) {
    // 9 MiB, so the size line shows two decimals of a whole number.
    ASSERT_EQ(::truncate(request.firmware_path.c_str(), 9437184), 0);
    tools.fel_from_scan(1);
    // The first line is wrapped in colour codes, and the log line expected below has none, so they
    // must be stripped before the line is logged. $last holds the flasher's last argument, the
    // firmware path.
    tools.flash_does(
        "printf '\\033[32m[INFO]\\033[0m Loading firmware: %s\\n' \"$last\"\n"
        "echo '[INFO] Flashing partition: boot (65536 bytes at sector 32800)'");
    auto result = run();
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(result->ok);
    const auto logs = log_lines(rec);
    // Stops the test before logs[0] to logs[3] would be read past the end.
    ASSERT_GE(logs.size(), 4u);
    EXPECT_EQ(logs[0], "info [Q880 Ostrel] 镜像大小: 9.00 MB (9437184 bytes)");
    EXPECT_EQ(logs[1], "info [CMD] " + tools.flasher().string() +
                           " flash -m full_erase -V true -a reboot " + request.firmware_path);
    // The flasher's own lines come through the terminal, colours and all, to the parser.
    EXPECT_EQ(logs[2], "info [INFO] Loading firmware: " + request.firmware_path);
    EXPECT_EQ(logs[3], "info [INFO] Flashing partition: boot (65536 bytes at sector 32800)");
    // Only the first two stages and the last are pinned, as the flasher's own lines may add
    // snapshots between them.
    const auto s = stages();
    ASSERT_GE(s.size(), 3u);
    EXPECT_EQ(s.front(), "prepare");
    EXPECT_EQ(progress().front()["percent"], 3);
    EXPECT_EQ(progress().front()["message"], "检查 FEL/ADB 设备");
    EXPECT_EQ(s[1], "start");
    EXPECT_EQ(progress()[1]["percent"], 10);
    EXPECT_EQ(s.back(), "done");
    // The firmware size is already known in the very first snapshot, before any device has been
    // looked for.
    EXPECT_EQ(progress().front()["firmware_bytes"], 9437184);
    // Exactly the arguments, one per element.
    EXPECT_EQ(tools.lines("flash.args"),
              (std::vector<std::string>{"flash", "-m", "full_erase", "-V", "true", "-a", "reboot",
                                        request.firmware_path}));
}

// Needs no fixture, since the arguments follow from the request alone and no file or device is
// touched.
TEST(FlasherArguments, FollowTheRequest) {
    struct Case {
        const char* name;
        std::string mode, post_action, backend;
        bool verify;
        // Optional, so that 0 stays distinct from "not given": bus 0 still yields "-b 0". The type
        // is a character type to the formatter's eye, so 255 checks that the number is written as
        // digits.
        std::optional<std::uint8_t> bus, port;
        std::vector<std::string> want;
    };
    // The backend option stands before the subcommand and the firmware comes last. "auto" and an
    // empty backend are left out, while "AUTO" is passed on because the comparison respects case.
    // For the same reason "bootA" becomes "-m partition -p bootA", but "BootA" falls back to
    // full_erase like any unknown mode. An empty post action becomes "reboot"; other values pass
    // through unchanged, even one with a space in it, which stays a single element.
    const Case cases[] = {
        {"keep data, bus and port, auto backend",
         "keep_data",
         "",
         "auto",
         true,
         1,
         3,
         {"flash", "-b", "1", "-P", "3", "-m", "keep_data", "-V", "true", "-a", "reboot", "F"}},
        {"bootA, another backend",
         "bootA",
         "poweroff",
         "winusb",
         false,
         {},
         {},
         {"--backend", "winusb", "flash", "-m", "partition", "-p", "bootA", "-V", "false", "-a",
          "poweroff", "F"}},
        {"other letter case is another value",
         "BootA",
         "shutdown",
         "AUTO",
         false,
         {},
         255,
         {"--backend", "AUTO", "flash", "-P", "255", "-m", "full_erase", "-V", "false", "-a",
          "shutdown", "F"}},
        {"partition erase, empty backend",
         "partition_erase",
         "reboot",
         "",
         true,
         0,
         {},
         {"flash", "-b", "0", "-m", "partition_erase", "-V", "true", "-a", "reboot", "F"}},
        {"unknown mode",
         "full",
         "odd action",
         "libusb",
         true,
         {},
         {},
         {"--backend", "libusb", "flash", "-m", "full_erase", "-V", "true", "-a", "odd action",
          "F"}},
    };
    for (const Case& c : cases) {
        FlashRequest r;
        r.firmware_path = "F";
        r.mode = c.mode;
        r.post_action = c.post_action;
        r.backend = c.backend;
        r.verify = c.verify;
        r.bus = c.bus;
        r.port = c.port;
        EXPECT_EQ(flasher_arguments(r), c.want) << c.name;
    }
}

// These outcomes come back as results with negative codes and a closing snapshot, unlike the error
// texts tested further down, which come without one.
TEST_F(FlashJobTest, JobsOwnOutcomesBeforeAnyFlasher) {
    // -3: no download-mode device and adb lists only a device it may not use.
    tools.adb_lists("20080411               unauthorized usb:1-3 transport_id:2\n");
    auto none = run();
    // The job counts as having answered even though no device was found, so the result holds a
    // value and only its ok is false.
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(none->exit_code, kNoDevice);
    EXPECT_FALSE(none->ok);
    EXPECT_EQ(none->summary,
              "未检测到任何已连接的 Q880 设备（既无 FEL 下载模式，也无 ADB 设备）。请插好 USB-C "
              "数据线。");
    expect_closing("error", "未检测到设备", 0, false);
    EXPECT_EQ(log_lines(rec).back(), "error " + none->summary);
    // The unauthorized device may be listed but must not be sent a command.
    for (const auto& call : tools.lines("adb.log")) EXPECT_EQ(call, "devices -l");
    expect_all_released(state);

    // -4: another flasher is flashing; the scan's reason names it.
    rec.clear();
    // The adb listing is unchanged from the first part, so this reason alone turns "no device"
    // into "busy".
    env.foreign_flasher = [] { return std::optional<std::string>("kaldurcli (PID 4242)"); };
    auto busy = run();
    ASSERT_TRUE(busy) << busy.error();
    EXPECT_EQ(busy->exit_code, kUsbBusy);
    EXPECT_EQ(busy->summary,
              "检测到 kaldurcli (PID 4242) 正在烧录，为避免 USB 冲突本次烧录未启动。请等它结束后"
              "重试。");
    expect_closing("error", "下载模式设备被占用", 0, false);
    EXPECT_EQ(log_lines(rec).back(), "error " + busy->summary);
    expect_all_released(state);

    // Without the switch allowed, the flasher runs whatever the scan found.
    rec.clear();
    env = quick_environment();
    // With no download-mode device and no usable adb device, the same situation as in the first
    // part now leads to a start. The count of 1 below also proves that the two earlier runs
    // started no flasher.
    request.auto_enter_efex = false;
    tools.flash_does("exit 0");
    auto anyway = run();
    ASSERT_TRUE(anyway) << anyway.error();
    EXPECT_TRUE(anyway->ok);
    EXPECT_EQ(tools.count("starts"), 1);
    expect_all_released(state);
}

// An error text means that the job ended without a result. The caller then gets no closing
// snapshot, but the flag and the permits must be free again, or the next job would be refused.
TEST_F(FlashJobTest, ErrorTextsEndTheJobWithFlagAndPermitsFree) {
    struct Case {
        const char* name;
        // Gets the fixture, for changes to the tools, request or environment, and the copy of the
        // settings that this run will use.
        std::function<void(FlashJobTest&, ToolSettings&)> arrange;
        std::string error;
    };
    const Case cases[] = {
        {"no flasher found",
         [](FlashJobTest& t, ToolSettings& s) {
             // Together with the empty list of discovery places this leaves the job no flasher to
             // find.
             s.kaldurcli_path = (t.tools / "no-such-kaldurcli").string();
         },
         "未找到 kaldurcli.exe，请在设置页配置路径"},
        {"firmware is a folder",
         [](FlashJobTest& t, ToolSettings&) { t.request.firmware_path = t.tools.dir().string(); },
         "找不到固件文件: " + tools.dir().string()},
        {"firmware missing",
         [](FlashJobTest& t, ToolSettings&) {
             t.request.firmware_path = (t.tools / "gone.img").string();
         },
         "找不到固件文件: " + (tools / "gone.img").string()},
        {"adb gone between the scan and the switch",
         [](FlashJobTest& t, ToolSettings&) {
             t.tools.adb_lists("20080411               device usb:1-1 transport_id:1\n");
             // The adb script deletes itself while it lists the devices. The scan thus still sees
             // a usable device, and the switch that follows finds no adb. The loop does not
             // restore the script, so a case placed after this one must do without adb or write it
             // again.
             t.tools.adb_devices_does("rm \"$0\"");
         },
         "需要 adb.exe 才能自动进入下载模式"},
        {"the piped flasher cannot be started",
         [](FlashJobTest& t, ToolSettings&) {
             // With no terminal the job turns to pipes, and there the flasher without its execute
             // permission fails to start with EACCES, error 13. The return type is spelled out
             // because the value is built from an unexpected string.
             t.env.open_pty = [](platform::TerminalSize) {
                 return tl::expected<platform::PseudoTerminal, std::string>(
                     tl::unexpected(std::string("no terminals here")));
             };
             t.request.auto_enter_efex = false;
             ::chmod(t.tools.flasher().c_str(), 0644);
         },
         "启动 kaldurcli 失败: Permission denied (os error 13)"},
    };
    // The environment, the firmware path and the switch permission are reset for each case;
    // changes made to the tools themselves stay.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rec.clear();
        env = quick_environment();
        env.discovery_places = no_discovery_places;  // only the configured paths count
        request.firmware_path = (tools / "fw.img").string();
        request.auto_enter_efex = true;
        // A fresh copy, so that the path changed by the first case does not reach the later ones.
        ToolSettings settings = tools.settings();
        c.arrange(*this, settings);
        auto result = run_flash_job(request, rec.app, settings, state, env);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        // No closing snapshot: the last one is what came before.
        for (const auto& stage : stages()) EXPECT_TRUE(stage == "prepare" || stage == "start");
        expect_all_released(state);
    }
    // Checked once after the loop, as the counter covers all the cases together.
    EXPECT_EQ(tools.count("starts"), 0);
}

// The order matters here. The flasher's output stays open after its exit, so the job is still busy
// with the reading when the test takes the exit status away. Once the output closes, the job's own
// wait finds no such child and fails with ECHILD, error 10.
TEST_F(FlashJobTest, APipedFlasherWhoseWaitFailsEndsTheJobWithItsText) {
    env.open_pty = [](platform::TerminalSize) {
        return tl::expected<platform::PseudoTerminal, std::string>(
            tl::unexpected(std::string("no terminals here")));
    };
    // Much longer than the test needs to reap the flasher, so that the job does not turn to the
    // exit first.
    env.timings.console_grace = 60s;
    tools.fel_from_scan(1);
    // The flasher ends at once, while a child of it keeps its output open until told.
    tools.flash_does("(while [ ! -f \"$d/release\" ]; do sleep 0.01; done) &\nexit 0");
    auto job = start();
    // Reaped by someone else, the flasher's exit can no longer be taken by the job.
    ASSERT_TRUE(eventually([&] { return state.flash_child_pid->get().has_value(); }));
    // The flasher is a child of the test process itself, which is why waitpid() works from the
    // test's thread as well.
    const auto pid = static_cast<pid_t>(*state.flash_child_pid->get());
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Written only after the exit status has been taken; earlier, the job could have got to it
    // first.
    write_file(tools / "release", "");
    auto result = job.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "等待 kaldurcli 结束失败: No child processes (os error 10)");
    EXPECT_EQ(tools.count("starts"), 1);
    expect_all_released(state);
}

TEST_F(FlashJobTest, SwitchThroughAdbAndWaitForTheDownloadMode) {
    // The offline device is listed first, so the serial in the command shows that the job picks by
    // state and not by position.
    tools.adb_lists(
        "20080410               offline usb:1-2 transport_id:3\n"
        "20080411               device usb:1-1 product:q880s3 transport_id:1\n");
    // Found at the 13th wait step: the last wait snapshot says 12, then the start says 10.
    tools.efex_brings_fel_after(13);
    auto result = run();
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->ok);
    // One listing for the first scan, the switch command, then thirteen listings, one for each
    // wait step up to the one that finds the device.
    EXPECT_EQ(tools.lines("adb.log"),
              (std::vector<std::string>{"devices -l", "-s 20080411 shell reboot efex", "devices -l",
                                        "devices -l", "devices -l", "devices -l", "devices -l",
                                        "devices -l", "devices -l", "devices -l", "devices -l",
                                        "devices -l", "devices -l", "devices -l", "devices -l"}));
    std::vector<int> waits;
    for (const Json& p : progress()) {
        if (p["stage"] == "efex_wait") {
            // Pushed before the message is compared, so that the size of the list is the number of
            // the current step, counted from 1.
            waits.push_back(p["percent"]);
            EXPECT_EQ(p["message"], fmt::format("等待 USB 重新枚举 ({}/15s)", waits.size()));
        }
    }
    // The values follow 6 + step / 2, rounded down: step 1 gives 6, steps 2 and 3 give 7, step 12
    // gives 12. The 13th step finds the device and emits no wait snapshot.
    EXPECT_EQ(waits, (std::vector<int>{6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12}));
    const auto s = stages();
    EXPECT_EQ(s[0], "prepare");
    EXPECT_EQ(s[1], "efex");
    EXPECT_EQ(progress()[1]["message"], "ADB 设备 20080411 → reboot efex");
    EXPECT_EQ(progress()[1]["percent"], 6);
    const auto logs = log_lines(rec);
    EXPECT_EQ(logs[0], "info [Q880 Ostrel] 检测到 ADB 设备 20080411，正在执行 reboot efex...");
    EXPECT_EQ(logs[1], "ok [Q880 Ostrel] 第 13 秒检测到下载模式设备，开始烧录！");
    // Index 0 is "prepare", 1 is "efex" and 2 to 13 are the twelve waits, which puts "start" at
    // 14.
    EXPECT_EQ(s[14], "start");
    EXPECT_EQ(s.back(), "done");
    expect_all_released(state);
}

TEST_F(FlashJobTest, NoDownloadModeDeviceAfterFifteenSteps) {
    tools.adb_lists("20080411               device usb:1-1 transport_id:1\n");
    // Beyond the fifteen steps the job waits, so the device does not appear in time.
    tools.efex_brings_fel_after(99);
    auto result = run();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->exit_code, kNoDownloadModeDevice);
    EXPECT_EQ(result->summary,
              "等待设备进入 FEL 下载模式超时。请检查 USB 连接或手动按住 BOOT 键重新上电后重试。");
    std::vector<int> waits;
    for (const Json& p : progress()) {
        if (p["stage"] == "efex_wait") waits.push_back(p["percent"]);
    }
    // Here all fifteen steps emit a snapshot. Steps 14 and 15 would come to 13 by halving, but the
    // percentage is capped at 12.
    EXPECT_EQ(waits, (std::vector<int>{6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 12, 12}));
    expect_closing("error", "未检测到下载模式设备", 0, false);
    EXPECT_EQ(log_lines(rec).back(), "error " + result->summary);
    EXPECT_EQ(tools.count("starts"), 0);
    expect_all_released(state);
}

// The time limit on adb is not a failure of the job: the device may have switched although the
// command did not return, so the job goes on to look for it.
TEST_F(FlashJobTest, AdbThatNeverEndsIsCutAndTheWaitGoesOn) {
    env.timings.efex_switch_limit = 300ms;
    tools.adb_lists("20080411               device usb:1-1 transport_id:1\n");
    // The device is in download mode from the first wait step on, whatever adb got to do
    // before the cut.
    tools.fel_from_scan(2);
    // exec puts sleep in the shell's place under the same PID, so the PID in the file is that of
    // the process that has to be cut.
    tools.adb_shell_does("echo $$ > \"$d/adb.pid\"; exec sleep 300");
    const auto began = std::chrono::steady_clock::now();
    auto result = run();
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->ok);
    // The command alone would take 300 seconds, so ending within 60 proves the cut while leaving
    // room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 60s) << "adb was not cut";
    const auto logs = log_lines(rec);
    EXPECT_NE(std::find(logs.begin(), logs.end(),
                        "info [Q880 Ostrel] 检测到 ADB 设备 20080411，正在执行 reboot efex..."),
              logs.end());
    EXPECT_EQ(tools.count("starts"), 1);
    // Cut (a run cut before it wrote its PID left none).
    if (tools.has("adb.pid")) {
        // The cut can also fall between the creation of the file and the writing of the PID. The
        // reading then leaves 0, which names no single process and is not checked.
        pid_t adb = 0;
        std::ifstream(tools / "adb.pid") >> adb;
        if (adb > 0) {
            EXPECT_TRUE(eventually([&] { return !process_alive(adb); }));
        }
    }
    expect_all_released(state);
}

TEST_F(FlashJobTest, CancelWhileWaitingEndsAtTheNextStepWithoutAFlasher) {
    tools.adb_lists("20080411               device usb:1-1 transport_id:1\n");
    tools.efex_brings_fel_after(99);
    // The second wait step's scan (the job's third) holds until the cancel has been pressed,
    // so that the fifteen steps cannot run out first.
    tools.scan_does("[ \"$n\" -lt 3 ] || { " + ostrel::testing::sh_wait_for_file(tools / "go") +
                    "; }");
    // The steps must stay in this order: wait until the job is in its wait phase, cancel, then let
    // the held scan go on.
    auto job = start();
    ASSERT_TRUE(eventually([&] { return saw_stage("efex_wait"); }));
    // False means that there was no registered PID to kill. The request is recorded all the same,
    // and the job acts on it at its next step.
    EXPECT_FALSE(cancel_flash_child(state)) << "no flasher runs yet";
    write_file(tools / "go", "");
    auto result = job.get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->exit_code, kCancelledWhileWaiting);
    EXPECT_EQ(result->summary, "用户已取消烧录");
    expect_closing("cancelled", "已取消烧录", 0, false);
    // On this way out the snapshot's message differs from the summary, whereas after a finished
    // flasher the two are equal.
    EXPECT_EQ(last_progress()["message"], "用户取消操作");
    EXPECT_EQ(tools.count("starts"), 0);
    expect_all_released(state);
}

TEST_F(FlashJobTest, CancelDuringTheSwitchEndsTheWaitForAdb) {
    // A device that never answers "reboot efex": adb waits as long as it is let.
    env.timings.efex_switch_limit = 120s;
    tools.adb_lists("20080411               device usb:1-1 transport_id:1\n");
    tools.adb_shell_does("echo $$ > \"$d/adb.pid\"; exec sleep 120");
    auto job = start();
    // Waits for the file to appear, so that the cancel comes while adb is really running and not
    // before the switch.
    const pid_t adb = tools.pid_in("adb.pid");
    const auto pressed = std::chrono::steady_clock::now();
    EXPECT_FALSE(cancel_flash_child(state)) << "no flasher runs";
    // Far below the switch limit, with room for a busy sanitizer build.
    ASSERT_EQ(job.wait_for(60s), std::future_status::ready);
    // Well below the 120 seconds of both the limit and the sleep, so neither of them can have
    // ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - pressed, 30s);
    auto result = job.get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->exit_code, kCancelledWhileWaiting);
    EXPECT_EQ(result->summary, "用户已取消烧录");
    expect_closing("cancelled", "已取消烧录", 0, false);
    // The job ended inside the switch and did not go on to the wait steps first.
    EXPECT_FALSE(saw_stage("efex_wait"));
    EXPECT_TRUE(eventually([&] { return !process_alive(adb); }));
    EXPECT_EQ(tools.count("starts"), 0);
    expect_all_released(state);
}

TEST_F(FlashJobTest, CancelJustBeforeTheStartStartsNoFlasher) {
    // The cancel comes during the job's first scan, after which it would go straight on.
    tools.fel_from_scan(1);
    // "scanning" tells the test that the scan is under way, and "go" lets it end. The cancel is
    // thus sure to fall between the beginning of the job and the start of the flasher.
    tools.scan_does("touch \"$d/scanning\"; while [ ! -f \"$d/go\" ]; do sleep 0.01; done");
    auto job = start();
    ASSERT_TRUE(eventually([&] { return tools.has("scanning"); }));
    EXPECT_FALSE(cancel_flash_child(state));
    write_file(tools / "go", "");
    auto result = job.get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->exit_code, kCancelledWhileWaiting);
    EXPECT_EQ(result->summary, "用户已取消烧录");
    EXPECT_EQ(tools.count("starts"), 0);
    expect_all_released(state);
}

TEST_F(FlashJobTest, CancelWhileFlashingKillsTheFlasherAndAllItStarted) {
    tools.fel_from_scan(1);
    // The shell starts a background process and stays alive in "wait". Killing the shell alone
    // would leave that process running, which the check on the grandchild would show.
    tools.flash_does(
        "sleep 300 & echo $! > \"$d/grandchild.pid\"\n"
        "echo '[INFO] Flashing partition: rootfs (1048576 bytes at sector 40960)'\n"
        "wait");
    auto job = start();
    const pid_t flasher = tools.pid_in("flasher.pid");
    const pid_t grandchild = tools.pid_in("grandchild.pid");
    // The flasher can write its PID file before the job has registered the PID. A cancel in that
    // gap would find nothing to kill and return false.
    ASSERT_TRUE(eventually([&] { return state.flash_child_pid->get().has_value(); }));
    EXPECT_EQ(*state.flash_child_pid->get(), static_cast<std::uint32_t>(flasher));
    EXPECT_TRUE(cancel_flash_child(state));
    EXPECT_TRUE(cancel_flash_child(state)) << "a second press while it is still registered";
    auto result = job.get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(result->ok);
    // 128 + 9 = 137: the flasher is ended by SIGKILL, which it cannot catch or ignore.
    EXPECT_EQ(result->exit_code, 128 + SIGKILL);
    EXPECT_EQ(result->summary, "烧录已被用户中止");
    expect_closing("cancelled", "已中止烧录任务", 0, false);
    // The grandchild is not the test's own child and may take a moment to disappear, so it is
    // polled. The flasher was reaped before the job answered and can be checked directly.
    EXPECT_TRUE(eventually([&] { return !process_alive(grandchild); }));
    EXPECT_FALSE(process_alive(flasher));
    EXPECT_FALSE(cancel_flash_child(state)) << "the PID was withdrawn when the exit was taken";
    expect_all_released(state);
}

TEST_F(FlashJobTest, FlasherThatSucceedsAfterACancelIsReportedCancelled) {
    tools.fel_from_scan(1);
    // The flasher finishes on its own after the cancel was pressed (no PID to kill yet).
    tools.flash_does("while [ ! -f \"$d/go\" ]; do sleep 0.01; done; exit 0");
    auto job = start();
    // Called for its waiting alone. A flag set before the job began would be cleared by it, and
    // one set before the start would keep the flasher from running.
    tools.pid_in("flasher.pid");
    // The flag is set directly and not through cancel_flash_child, which would kill the flasher if
    // its PID were already registered.
    state.cancel_requested->set(true);
    write_file(tools / "go", "");
    auto result = job.get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(result->ok);
    // The flasher's real exit code is kept, so ok cannot be derived from it: here the code is 0
    // and ok is false because of the cancel.
    EXPECT_EQ(result->exit_code, 0);
    EXPECT_EQ(result->summary, "烧录已被用户中止");
}

TEST_F(FlashJobTest, WithoutATerminalTheFlasherRunsOnPipes) {
    env.open_pty = [](platform::TerminalSize) {
        return tl::expected<platform::PseudoTerminal, std::string>(
            tl::unexpected(std::string("no terminals here")));
    };
    tools.fel_from_scan(1);
    // Invalid UTF-8 in a line does not stop the reading: the flasher would block on a full pipe.
    tools.flash_does(
        "printf '[INFO] bad \\377 byte\\n'\n"
        "i=0; while [ $i -lt 2000 ]; do echo \"[INFO] line $i\"; i=$((i+1)); done\n"
        "echo 'Error: on standard error' >&2; exit 1");
    // The refused terminal is not an error of the job. It is logged as a warning with its reason,
    // and the flasher is started once, on pipes.
    auto result = run();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->exit_code, 1);
    const auto logs = log_lines(rec);
    EXPECT_NE(std::find(logs.begin(), logs.end(),
                        "warn [Q880 Ostrel] ConPTY 不可用 (ConPTY 初始化失败: no terminals "
                        "here)，回退至标准管道模式"),
              logs.end());
    // Octal 377 is the byte 0xFF, which cannot occur in UTF-8. It is replaced by U+FFFD, the bytes
    // EF BF BD, and the rest of the line is kept.
    EXPECT_NE(std::find(logs.begin(), logs.end(), "info [INFO] bad \xEF\xBF\xBD byte"), logs.end());
    EXPECT_NE(std::find(logs.begin(), logs.end(), "info [INFO] line 1999"), logs.end());
    // Standard error is read as well as standard output, although the two are not joined by a
    // terminal here.
    EXPECT_NE(std::find(logs.begin(), logs.end(), "error Error: on standard error"), logs.end());
    EXPECT_EQ(tools.count("starts"), 1);
    expect_all_released(state);
}

// A flasher that misbehaves on its console, in both modes: nothing that happens to the reading
// of its output ends it or holds up the answer. It runs to its own end (it leaves "finished"
// behind) and its exit code is the job's answer.
TEST_F(FlashJobTest, ConsoleTroubleNeverEndsTheFlasher) {
    struct Case {
        const char* name;
        std::string flash_body;  // then: touch "$d/finished"; exit 3
        std::function<void(FlasherEnvironment&)> arrange;
        std::vector<std::string> logged;  // among the log lines
        // For a case whose arrange replaces open_pty, which the pipe variant would overwrite.
        bool terminal_only = false;
        // The flasher waits for "released"; this log line writes it.
        std::string release_after{};
    };
    // Used twice in the last case: as an expected log line and as the sign that the flasher may be
    // released.
    const std::string gave_up =
        "warn [Q880 Ostrel] 无法继续读取 kaldurcli 的输出，此后的输出不再显示；等待 kaldurcli 结束";
    // The real terminal behind a reader that cannot read it.
    auto hidden_terminal = std::make_shared<std::optional<platform::PseudoTerminal>>();
    // In the first case the line is cut at 4096 characters, and the remaining 3000000 - 4096 =
    // 2995904 bytes are dropped and counted in the warning. The line after it must come through
    // whole, which shows that the reading picks up again at the line break.
    const Case cases[] = {
        {"a line that never ends",
         "head -c 3000000 /dev/zero | tr '\\0' x; printf '\\n[OKAY] after the long line\\n'",
         [](FlasherEnvironment& e) { e.console_line_limit = 4096; },
         {"info " + std::string(4096, 'x'),
          "warn [Q880 Ostrel] 上一行输出过长，已舍弃超出部分 2995904 字节",
          "ok [OKAY] after the long line"}},
        // More than a pipe or a terminal holds after the lines the parser fails on.
        {"the parser fails on some lines",
         "echo boom; echo oops; i=0; while [ $i -lt 3000 ]; do "
         "echo \"[INFO] line $i ..........................................................\"; "
         "i=$((i+1)); done",
         [](FlasherEnvironment& e) {
             // Throws on two chosen lines and passes the others to the normal handler. A failure
             // costs just the one line: its text goes into a warning, and the last of the 3000
             // lines still arrives.
             e.console_line_handler = [](FlashProgressState& progress, const AppHandle& app,
                                         std::string_view line) {
                 if (line == "boom") throw std::bad_alloc();
                 if (line == "oops") throw std::runtime_error("parser broke");
                 handle_flash_line(progress, app, line);
             };
         },
         {"warn [Q880 Ostrel] 无法处理 kaldurcli 的一行输出 (std::bad_alloc)，已跳过",
          "warn [Q880 Ostrel] 无法处理 kaldurcli 的一行输出 (parser broke)，已跳过",
          "info [INFO] line 2999 .........................................................."}},
        {"the console cannot be read",
         // Still running when the reading gives up, however slow the machine.
         "echo '[INFO] unread'; " + ostrel::testing::sh_wait_for_file(tools / "released"),
         [hidden_terminal](FlasherEnvironment& e) {
             // Few and short retries, so that the reading gives up quickly while the flasher is
             // held by "released".
             e.timings.read_retries = 3;
             e.timings.read_retry_pause = 10ms;
             e.open_pty = [hidden_terminal](platform::TerminalSize size) {
                 auto pty = platform::open_pseudo_terminal(size);
                 if (!pty) return pty;
                 // Reads of a folder fail (EISDIR), and it is always ready to be read.
                 platform::UniqueFd folder(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                 platform::PseudoTerminal failing{std::move(folder), std::move(pty->child_side)};
                 // The flasher still writes to a real terminal, since its side went into the
                 // returned pair. The other side has to stay open: closing it would hang up the
                 // terminal and could end the flasher. It is shared through a pointer because the
                 // std::function holding this lambda must be copyable.
                 hidden_terminal->emplace(std::move(*pty));
                 return tl::expected<platform::PseudoTerminal, std::string>(std::move(failing));
             };
         },
         {"warn [Q880 Ostrel] 读取 kaldurcli 的输出出错: Is a directory (os error 21)", gave_up},
         true,
         gave_up},
    };
    tools.fel_from_scan(1);
    for (const Case& c : cases) {
        for (const bool terminal : {true, false}) {
            if (c.terminal_only && !terminal) continue;
            SCOPED_TRACE(std::string(c.name) + (terminal ? ", terminal" : ", pipes"));
            rec.clear();
            // Left over from the previous run, "finished" would satisfy the check without the
            // flasher getting there, and "released" would let it go at once.
            std::filesystem::remove(tools / "finished");
            std::filesystem::remove(tools / "released");
            // The order counts: defaults first, then the case's changes, and the refused terminal
            // last so that it holds for the pipe variant.
            env = quick_environment();
            c.arrange(env);
            if (!terminal) {
                env.open_pty = [](platform::TerminalSize) {
                    return tl::expected<platform::PseudoTerminal, std::string>(
                        tl::unexpected(std::string("no terminals here")));
                };
            }
            // The mark comes before the exit, so it proves that the script ran to its end. Exit
            // code 3 can then only be the script's own, as a killed flasher would give 128 or
            // more.
            tools.flash_does(c.flash_body + "\ntouch \"$d/finished\"; exit 3");
            auto job = start();
            if (!c.release_after.empty()) {
                // EXPECT and not ASSERT, so that "released" is written even if the line does not
                // come and the flasher can still end.
                EXPECT_TRUE(eventually([&] {
                    const auto logs = log_lines(rec);
                    return std::find(logs.begin(), logs.end(), c.release_after) != logs.end();
                }));
                write_file(tools / "released", "");
            }
            if (job.wait_for(60s) != std::future_status::ready) {
                cancel_flash_child(state);  // so that the test ends
                ADD_FAILURE() << "no answer";
                // The job must be over before the next run changes the environment and the
                // recorder it uses.
                job.wait();
                continue;
            }
            auto result = job.get();
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(result->exit_code, 3);
            EXPECT_EQ(result->summary, "烧录失败（退出码 3）。请查看日志或检查 USB 驱动/数据线。");
            EXPECT_TRUE(tools.has("finished")) << "the flasher was ended before its end";
            const auto logs = log_lines(rec);
            for (const auto& line : c.logged) {
                // Cut to 80 characters, as one of the expected lines is over 4096 long.
                EXPECT_NE(std::find(logs.begin(), logs.end(), line), logs.end())
                    << line.substr(0, 80);
            }
            expect_all_released(state);
            // Closes the real terminal once the job has answered, ahead of the next run.
            hidden_terminal->reset();
        }
    }
}

// The point is the moment of the failure. Before a start, the job may turn from the terminal to
// pipes; once a flasher runs, doing so would put two of them on the same device, so the job must
// end with an error text.
TEST_F(FlashJobTest, ARunnerFailureAfterTheStartNeverStartsASecondFlasher) {
    tools.fel_from_scan(1);
    tools.flash_does("exec sleep 300");
    // The thread that would wait for the flasher cannot be started once the flasher runs.
    env.start_thread = [this](std::function<void()>) -> std::thread {
        // Holds the failure back until the flasher is certainly running. The return type is needed
        // because the body only throws and would otherwise be deduced as void.
        EXPECT_TRUE(eventually([&] { return tools.has("flasher.pid"); }));
        throw std::system_error(EAGAIN, std::generic_category());
    };
    auto result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "烧录任务异常: 等待 kaldurcli 退出失败: Resource temporarily unavailable (os error "
              "11)");
    EXPECT_EQ(tools.count("starts"), 1);
    // Checked without polling: the job has to have killed and reaped the flasher before it
    // returns, or the sleep would go on for 300 seconds.
    EXPECT_FALSE(process_alive(tools.pid_in("flasher.pid")));
    // The change to pipes is announced by a warning, so the absence of warnings shows that it was
    // not tried.
    for (const auto& line : log_lines(rec)) EXPECT_FALSE(line.starts_with("warn ")) << line;
    expect_all_released(state);
}

TEST_F(FlashJobTest, OneJobAtATime) {
    tools.fel_from_scan(1);
    tools.flash_does("while [ ! -f \"$d/go\" ]; do sleep 0.01; done; exit 0");
    // The command takes its tool settings from the state and not as an argument, so they must be
    // in place before the first call.
    state.tool_settings.replace(tools.settings());
    CommandContext ctx{rec.app, state};
    const Json call = {{"request",
                        {{"firmware_path", request.firmware_path},
                         {"mode", "full_erase"},
                         {"verify", true},
                         {"post_action", ""},
                         {"auto_enter_efex", true},
                         {"backend", "auto"}}}};
    auto first = std::async(std::launch::async, [&] {
        return start_flash_firmware(ctx, CommandArgs("start_flash_firmware", call), env);
    });
    // Waits until the first job's flasher runs; from then on the job holds both its permit and its
    // flag until "go" is written.
    tools.pid_in("flasher.pid");
    EXPECT_EQ(state.task_permit.available(), 0u);
    auto second = start_flash_firmware(ctx, CommandArgs("start_flash_firmware", call), env);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "烧录或更新正在进行，请等待当前任务结束");
    // The job's own guard, for a caller that got past the permit.
    auto direct = run();
    // run() goes to the job without asking for the permit, so this refusal comes from the flashing
    // flag and has its own text.
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error(), "已有烧录任务正在进行");
    // A refused job must not clear a flag it did not set, or a third job could start beside the
    // first.
    EXPECT_TRUE(state.flashing.load()) << "the running job keeps its flag";
    write_file(tools / "go", "");
    auto done = first.get();
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ((*done)["ok"], true);
    EXPECT_EQ(tools.count("starts"), 1);
    expect_all_released(state);

    // The request is a number where an object is expected. The refusal must leave the permit free,
    // just as a finished job does.
    auto unreadable =
        start_flash_firmware(ctx, CommandArgs("start_flash_firmware", Json{{"request", 5}}), env);
    ASSERT_FALSE(unreadable);
    // Only the beginning is fixed, because the reason that follows it comes from the conversion of
    // the value.
    EXPECT_TRUE(
        unreadable.error().starts_with("invalid args `request` for command "
                                       "`start_flash_firmware`: "))
        << unreadable.error();
    expect_all_released(state);
}

}  // namespace
}  // namespace ostrel::flasher::testing
