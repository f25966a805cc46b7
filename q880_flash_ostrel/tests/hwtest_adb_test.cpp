// The self-test and the device actions end to end: Debian's real adb client, started by the
// back end as it ships, against the scripted adb server playing the devices.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "adb_test_server/client.hpp"
#include "adb_test_server/q880_device.hpp"
#include "adb_test_server/server.hpp"
#include "command_bodies.hpp"
#include "core/procguard.hpp"
#include "hwtest/adb_shell.hpp"
#include "hwtest/device_actions.hpp"
#include "hwtest/hwtest_commands.hpp"
#include "hwtest/suite.hpp"
#include "test_support.hpp"

namespace ostrel::hwtest {
namespace {

using namespace std::chrono_literals;
using adbtest::Device;
using adbtest::Response;
using adbtest::Step;
using Strings = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// Drives the hardware self-test and the device actions through a real adb client against a
// scripted server, then checks the results, the emitted events and the requests the server logged.
// A test builds its devices with healthy() and with(), hands them to start(), and then uses run(),
// which goes straight to the suite, or call(), which goes through the dispatcher. start() must
// come first, as it creates the server and stores the adb path; config_ is passed at each run, so
// limits may still be changed after it. TearDown() stops the server and expects the adb clients to
// end.
Device healthy(std::string serial, std::chrono::milliseconds asleep_after = 100ms,
               std::chrono::milliseconds awake_after = 100ms) {
    return adbtest::q880_running_device(std::move(serial), asleep_after, awake_after);
}

// Replaces whatever the device had scripted for this exact command text with a single one-step
// response. The device is taken by value, so the caller's copy changes only if the result is
// assigned back to it.
Device with(Device d, const std::string& command, Step step) {
    d.commands[command] = {Response{{}, std::move(step)}};
    return d;
}

Strings ids(const std::vector<HwTestItem>& items) {
    Strings out;
    for (const auto& i : items) out.push_back(i.id);
    return out;
}

// Points into the report, so the result is valid only while that report lives unchanged; null when
// no item has the id.
const HwTestItem* find(const HwTestReport& r, std::string_view id) {
    for (const auto& i : r.items) {
        if (i.id == id) return &i;
    }
    return nullptr;
}

// Each test gets its own sink, state, limits and server; the worker pool alone is shared between
// tests.
class HwTestAdbTest : public ::testing::Test {
  protected:
    HwTestAdbTest()
        : sink_(std::make_shared<testing::RecordingSink>()),
          app_(sink_, AppInfo{}, std::nullopt, pool()) {
        // Limits a busy machine's adb round trips never reach; a test about a limit sets its own.
        ItemTimings& t = config_.items;
        t.free_secs = t.disp_secs = t.standby_secs = t.standby_poll_secs = t.ls_secs =
            t.factory_secs = t.mp4_secs = 60;
        config_.listing_timeout = 60s;
        config_.action_timeout_secs = 60;
    }

    // `on_request` hears each request before the server answers it, on the server's thread.
    void start(std::vector<Device> devices, adbtest::Script script = {},
               std::function<void(adbtest::Server&, const std::string&)> on_request = nullptr) {
        // The devices passed in replace any the script already carried, so a script argument is
        // only for other settings such as host delays.
        script.devices = std::move(devices);
        std::function<void(const std::string&)> hook;
        if (on_request) {
            hook = [this, on_request](const std::string& request) {
                // The server is already running before start() can store its address, so a request
                // may come in while running_ is still null; such a request is not passed to the
                // callback.
                if (adbtest::Server* s = running_.load(std::memory_order_acquire)) {
                    on_request(*s, request);
                }
            };
        }
        auto h = adbtest::Harness::start(std::move(script), std::move(hook));
        // A failed assertion returns from start() only and leaves harness_ null, which TearDown()
        // allows for.
        ASSERT_TRUE(h) << h.error();
        harness_ = std::move(*h);
        // The release store pairs with the hook's acquire load, so the server's thread sees a
        // fully set up harness once it sees the pointer.
        running_.store(&harness_->server(), std::memory_order_release);
        // Makes the harness's adb the one named in the settings that both run() and call() use.
        state_.tool_settings.replace(ToolSettings{"", harness_->adb().string(), {}});
    }

    adbtest::Server& server() { return harness_->server(); }
    ToolSettings settings() const { return state_.tool_settings.copy(); }

    // Runs the suite directly on the test's thread, past the dispatcher and the reading of JSON
    // arguments; events still reach sink_ through app_.
    tl::expected<HwTestReport, std::string> run(HardwareTestOptions options) {
        return run_test_suite(app_, settings(), options, config_);
    }

    // Shell commands that reached the devices: "SERIAL: command".
    Strings device_commands() const {
        Strings out;
        for (const auto& r : harness_->server().shell_requests()) {
            out.push_back(r.serial + ": " + r.command);
        }
        return out;
    }

    struct Answer {
        CommandResult result;
        // Counted inside the responder, at the moment of the answer, so events that came after the
        // answer would not be included.
        std::size_t events_before_answer = 0;
    };
    // A call through the dispatcher and the command table as the program builds it, with this
    // test's limits for the self-test and the device actions.
    Answer call(const std::string& name, Json args) {
        // Registers the hardware commands again with config_, so the test's limits hold instead of
        // the ones the program's table comes with.
        CommandRegistry commands = make_command_registry();
        register_commands(commands, config_);
        return call(name, std::move(args), std::move(commands));
    }
    Answer call(const std::string& name, Json args, CommandRegistry commands) {
        Dispatcher dispatcher(app_, state_, std::move(commands));
        // Shared with the responder, which may still fire after this function has given up waiting
        // and returned. For the same reason the sink is captured as a shared pointer and nothing
        // is captured by reference.
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        auto sink = sink_;
        // A promise can be fulfilled only once, so a second answer to the same call would throw
        // here.
        CommandCall c{name, std::move(args), Responder([promise, sink](CommandResult r) {
                          promise->set_value(Answer{std::move(r), sink->events.size()});
                      })};
        EXPECT_TRUE(dispatcher.dispatch_command(c));
        // An answer that never comes turns into an error text after 60 s, so the caller's
        // assertion fails instead of the test hanging.
        if (future.wait_for(60s) != std::future_status::ready)
            return {tl::unexpected(std::string("no answer"))};
        return future.get();
    }

    // Returns the payloads in the order they were emitted, and fails the test if an event has any
    // name but the self-test's.
    std::vector<Json> events() const {
        std::vector<Json> out;
        for (const auto& [name, payload] : sink_->events) {
            EXPECT_EQ(name, "hwtest:item");
            out.push_back(payload);
        }
        return out;
    }

    void TearDown() override {
        // Cleared before the server goes, so that hook calls from here on find null and do
        // nothing.
        running_.store(nullptr, std::memory_order_release);
        // Nothing to stop when start() failed or was not called.
        if (!harness_) return;
        // Read before the reset, since the clients left over are looked up by the server's port.
        const int port = harness_->port();
        harness_.reset();  // stops the server: abandoned clients end and are reaped
        EXPECT_TRUE(testing::eventually([&] { return adbtest::client_processes(port).empty(); }))
            << "adb processes left behind";
    }

    // One pool for the whole program, as the desktop has: its workers live until the process ends.
    static WorkerPool& pool() {
        static WorkerPool p;
        return p;
    }

    HwTestConfig config_;
    // Must stay declared above app_: members are initialized in order of declaration, and app_ is
    // built from this pointer.
    std::shared_ptr<testing::RecordingSink> sink_;
    AppHandle app_;
    AppState state_;
    std::unique_ptr<adbtest::Harness> harness_;
    // The server as the hook on the server's thread sees it: null until start() has stored the
    // harness and again once TearDown() begins.
    std::atomic<adbtest::Server*> running_{nullptr};
};

TEST_F(HwTestAdbTest, HealthyDevicePassesEveryItemWithEventsInOrderBeforeTheAnswer) {
    start({healthy("20080411")});
    const auto t0 = Clock::now();
    const Answer a =
        call("run_hw_test_suite",
             Json{{"options",
                   {{"serial", nullptr}, {"run_standby_test", true}, {"run_factory_diag", true}}}});
    const auto took = Clock::now() - t0;
    ASSERT_TRUE(a.result) << a.result.error();
    const Json& report = *a.result;
    EXPECT_EQ(report["device_serial"], "20080411");
    // The standby verdict weighs the cycle's times, adb's round trips included; on a busy
    // machine those alone can pass the product's limits and make it a warning.
    const std::string raw = report["items"][3]["raw_output"];
    // Reads the number that follows the label; stoull stops at the first character that is not a
    // digit, so "息屏完成 (150 ms)" gives 150. A missing label gives UINT64_MAX, which is over either
    // limit and makes quick_standby false.
    auto ms_after = [&](const std::string& label) {
        const auto at = raw.find(label);
        return at == std::string::npos ? UINT64_MAX : std::stoull(raw.substr(at + label.size()));
    };
    const bool quick_standby =
        ms_after("息屏完成 (") < kAsleepLimitMs && ms_after("唤醒完成 (") < kAwakeLimitMs;
    // Seven items in all: 7 passed and 0 warned for a quick cycle, otherwise 6 and 1, with the
    // standby item the only one allowed to move.
    EXPECT_EQ(report["passed"], quick_standby ? 7 : 6) << raw;
    EXPECT_EQ(report["warned"], quick_standby ? 0 : 1);
    EXPECT_EQ(report["failed"], 0);
    EXPECT_EQ(report["skipped"], 0);
    // The suite ran within the interval measured around the call, so its own total cannot be
    // larger.
    EXPECT_LE(report["total_duration_ms"].get<std::int64_t>(),
              std::chrono::duration_cast<std::chrono::milliseconds>(took).count());

    // Every item went to the page, in run order, before the answer, equal to the report's.
    const auto evs = events();
    EXPECT_EQ(a.events_before_answer, 7u);
    // Asserted before the loop, which indexes the report's items by the number of events.
    ASSERT_EQ(evs.size(), 7u);
    for (std::size_t i = 0; i < evs.size(); ++i) EXPECT_EQ(evs[i], report["items"][i]);
    Strings got_ids;
    for (const auto& e : evs) got_ids.push_back(e["id"]);
    EXPECT_EQ(got_ids, (Strings{"adb_link", "memory_psram", "display_lcd", "standby_cycle",
                                "sdcard_tf", "factory_diag", "mp4_diag"}));

    const Json& items = report["items"];
    EXPECT_EQ(items[0]["summary"], "已连接设备 20080411，USB ADB 链路正常");
    EXPECT_EQ(items[1]["summary"], "PSRAM 与系统堆正常（总堆 16.0 MB / 可用 6.0 MB）");
    EXPECT_EQ(items[2]["summary"], "LCD 显示输出正常（480x800，背光 200，60 fps）");
    EXPECT_EQ(items[4]["summary"], "TF 卡已正常挂载，检测到约 6 个目录项");
    EXPECT_EQ(items[5]["summary"], "出厂检测固件已响应：KEY1 OK\nADC 1.23V\nTF OK");
    EXPECT_EQ(items[6]["raw_output"], "[mp4 status] state=idle");
    // The standby cycle followed the server's screen state: one poll each way.
    const Json& standby = items[3];
    // One time for falling asleep and one for waking; a phase that never completes leaves its
    // metric out, as the failure test shows.
    EXPECT_EQ(standby["metrics"].size(), 2u);
    EXPECT_TRUE(raw.starts_with("初始状态: screen=awake\n息屏完成 (")) << raw;
    EXPECT_NE(raw.find(" ms): screen=asleep\n唤醒完成 ("), std::string::npos) << raw;
    EXPECT_TRUE(raw.ends_with(" ms): screen=awake")) << raw;
    // The cycle must leave the device as it found it, with the screen on.
    EXPECT_EQ(server().var("20080411", "screen"), "awake");

    // The three status reads are the initial state, one poll after "on" and one after "off". A
    // single poll is enough each way only if it comes later than the 100 ms the device takes to
    // change. adb_link has no entry, because it sends no shell command.
    EXPECT_EQ(device_commands(),
              (Strings{"20080411: free", "20080411: disp", "20080411: screen_standby status",
                       "20080411: screen_standby on", "20080411: screen_standby status",
                       "20080411: screen_standby off", "20080411: screen_standby status",
                       "20080411: ls /sdcard", "20080411: factory_link", "20080411: factory_check",
                       "20080411: mp4_ctl status"}));
    const std::string md = report["markdown"];
    EXPECT_TRUE(md.starts_with("# Q880 硬件自检报告\n\n- **测试时间**: ")) << md;
    EXPECT_NE(md.find("- **设备序列号**: `20080411`\n"), std::string::npos);
    EXPECT_NE(
        md.find(quick_standby ? "| 息屏与唤醒稳定性 | **PASS** | 息屏与唤醒流畅无卡死（"
                              : "| 息屏与唤醒稳定性 | **WARN** | 息屏与唤醒已完成但耗时较长（"),
        std::string::npos);
}

TEST_F(HwTestAdbTest, WarnAndSkipPaths) {
    Device d = healthy("A1");
    // Both figures can be read here, and the free one is 524288 / 1024 = 512 KB, which is what the
    // warning quotes.
    d = with(d, "free", {.out = "Total Heap Size: 4194304\nFree: 524288\n"});
    d = with(d, "disp", {.out = "mgr0: 480x800 rgb\nBUF disable\n"});
    d = with(d, "screen_standby status",
             {.err = "sh: screen_standby: not found\n", .exit_code = 127});
    d = with(d, "ls /sdcard", {.err = "ls: /sdcard: No such file or directory\n", .exit_code = 1});
    // Lower-case "pass" does not count as a working factory link: the item is skipped with this
    // text as its raw output.
    d = with(d, "factory_link", {.out = "pass\n"});
    d = with(d, "mp4_ctl status", {.err = "sh: mp4_ctl: not found\n", .exit_code = 127});
    start({d});
    // The braces hold the serial, then the standby switch, then the factory switch.
    auto r = run({std::nullopt, true, true});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(ids(r->items), (Strings{"adb_link", "memory_psram", "display_lcd", "standby_cycle",
                                      "sdcard_tf", "factory_diag"}));  // no MP4 item at all
    // Passed is adb_link alone; memory, display and card warn; standby and factory are skipped.
    EXPECT_EQ((std::vector<std::uint64_t>{r->passed, r->warned, r->failed, r->skipped}),
              (std::vector<std::uint64_t>{1, 3, 0, 2}));
    EXPECT_EQ(find(*r, "memory_psram")->summary, "可用内存偏低（仅 512 KB）");
    EXPECT_EQ(find(*r, "display_lcd")->status, "warn");
    const HwTestItem* standby = find(*r, "standby_cycle");
    EXPECT_EQ(standby->status, "skip");
    EXPECT_EQ(standby->raw_output, "sh: screen_standby: not found");  // stderr is the answer
    EXPECT_EQ(find(*r, "sdcard_tf")->summary, "未检测到已挂载的 TF 卡（若未插卡属正常现象）");
    EXPECT_EQ(find(*r, "factory_diag")->status, "skip");
    EXPECT_EQ(find(*r, "factory_diag")->raw_output, "pass");
    // Old firmware is not sent to standby, and the factory check is not asked for.
    const Strings cmds = device_commands();
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "A1: screen_standby on"), 0);
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "A1: factory_check"), 0);
    // The MP4 item that was dropped from the report sends no event either: six items, six events.
    EXPECT_EQ(sink_->events.size(), 6u);
}

TEST_F(HwTestAdbTest, FailPathsAndAnswersThatCannotBeRead) {
    // Limits above a busy machine's adb round trip where a command must answer (the factory
    // link shares its limit with the check), and delays no test run reaches (the server ends
    // them when it stops).
    config_.items.disp_secs = 2;
    config_.items.factory_secs = 10;
    // With 3 polls of 50 ms each phase gives up quickly; the screen in this test never goes dark,
    // so the sleep phase uses up its whole count.
    config_.items.poll_count = 3;
    config_.items.poll_interval = 50ms;
    Device d = healthy("A1");
    // Only the total is given, so the item can fill in one metric, 16777216 / 1048576 = 16.00 MB,
    // and warns about the figure it lacks.
    d = with(d, "free", {.out = "Total Heap Size: 16777216\n"});
    d = with(d, "disp", {.out = "late", .delay = 300s});
    // The empty step takes the place of the device's own, so the command is answered but the
    // screen state does not change.
    d = with(d, "screen_standby on", {});  // the screen never goes dark
    // The word FAILED inside a listing must not fail the card item, which is expected to pass
    // below.
    d = with(d, "ls /sdcard", {.out = "FAILED to stat\nSystem Volume Information\n"});
    d = with(d, "factory_check", {.out = "late", .delay = 300s});
    start({d});
    auto r = run({std::nullopt, true, true});
    ASSERT_TRUE(r) << r.error();
    // Passed are the link, the card, the factory item and MP4; memory warns; the display fails on
    // its timeout and standby on the screen that stayed awake.
    EXPECT_EQ((std::vector<std::uint64_t>{r->passed, r->warned, r->failed, r->skipped}),
              (std::vector<std::uint64_t>{4, 1, 2, 0}));
    EXPECT_EQ(find(*r, "memory_psram")->summary, "已收到 free 输出，但未能解析内存数值");
    EXPECT_EQ(find(*r, "memory_psram")->metrics, (Strings{"总堆内存: 16.00 MB (16777216 B)"}));
    const HwTestItem* disp = find(*r, "display_lcd");
    EXPECT_EQ(disp->status, "fail");
    // The timeout text carries the limit set above, 2 s, and the command; it serves as both
    // summary and raw output.
    EXPECT_EQ(disp->summary, "命令超时 (2s): disp");
    EXPECT_EQ(disp->raw_output, "命令超时 (2s): disp");
    EXPECT_TRUE(disp->metrics.empty());
    const HwTestItem* standby = find(*r, "standby_cycle");
    EXPECT_EQ(standby->status, "fail");
    EXPECT_EQ(standby->metrics.size(), 1u);  // only the wake time
    EXPECT_TRUE(standby->metrics[0].starts_with("唤醒耗时: ")) << standby->metrics[0];
    EXPECT_EQ(find(*r, "sdcard_tf")->status, "pass");
    const HwTestItem* factory = find(*r, "factory_diag");
    // A check that times out does not fail the item: the link had answered, so it passes with
    // nothing after the colon in its summary.
    EXPECT_EQ(factory->status, "pass");
    EXPECT_EQ(factory->summary, "出厂检测固件已响应：");
    EXPECT_EQ(factory->raw_output, "PASS\n");
    EXPECT_EQ(find(*r, "mp4_diag")->status, "pass");
    // A screen that never slept still gets woken, and each phase polls its bounded count.
    const Strings cmds = device_commands();
    const auto on = std::find(cmds.begin(), cmds.end(), "A1: screen_standby on");
    const auto off = std::find(cmds.begin(), cmds.end(), "A1: screen_standby off");
    ASSERT_NE(off, cmds.end());
    // The range runs from "on" up to "off", so it leaves out the initial status read and the wake
    // polls, and what remains is poll_count, 3.
    EXPECT_EQ(std::count(on, off, "A1: screen_standby status"), 3);
}

TEST_F(HwTestAdbTest, StandbyThatTakesTooLongWarns) {
    // Dark only 3.1 s after the command but awake at once, so the warning has to come from the
    // sleep side.
    start({healthy("A1", 3100ms, 0ms)});
    auto r = run({std::nullopt, true, false});
    ASSERT_TRUE(r) << r.error();
    const HwTestItem* standby = find(*r, "standby_cycle");
    ASSERT_NE(standby, nullptr);
    EXPECT_EQ(standby->status, "warn");
    EXPECT_TRUE(standby->summary.starts_with("息屏与唤醒已完成但耗时较长（息屏 "))
        << standby->summary;
    // Asserted, not just expected, because the next check indexes the first metric.
    ASSERT_EQ(standby->metrics.size(), 2u);
    // The screen went dark 3.1 s after "on"; the poll that saw it came later still.
    EXPECT_GE(std::stod(standby->metrics[0].substr(std::string("息屏耗时: ").size())), 3.1)
        << standby->metrics[0];
    // The same lower bound in milliseconds for the item as a whole, since the wait for the dark
    // screen is part of it.
    EXPECT_GE(standby->duration_ms, 3100u);
}

TEST_F(HwTestAdbTest, TwoDevicesAndTheSerialChoice) {
    start({healthy("A2", 0ms), healthy("A1", 0ms)});  // listed sorted: A1 first
    struct Case {
        std::optional<std::string> serial;
        // A missing serial and an empty one mean the same to the suite: both choose A1, the first
        // in the listing.
        std::string tested;
    } cases[] = {{std::nullopt, "A1"}, {"", "A1"}, {"A2", "A2"}, {"A1", "A1"}};
    for (const auto& c : cases) {
        // Drops the previous round's requests, which named another device and would break the
        // checks below.
        server().clear_log();
        auto r = run({c.serial, false, false});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->device_serial, c.tested);
        // With both switches off, standby and factory drop out of the seven items and five remain.
        EXPECT_EQ(r->passed, 5u);
        for (const auto& req : server().shell_requests()) EXPECT_EQ(req.serial, c.tested);
        // Every device command named the device: the client asked for it by serial.
        for (const auto& req : server().requests()) {
            // These are the requests adb sends when it is started without a serial, as the logcat
            // case of the device action test shows.
            EXPECT_FALSE(req == "host:tport:any" || req == "host:features") << req;
        }
    }
}

TEST_F(HwTestAdbTest, UnauthorizedOrMissingDevicesGiveTheNotConnectedReport) {
    Device unauth;
    unauth.serial = "U1";
    unauth.state = "unauthorized";
    start({unauth, healthy("A2")});
    struct Case {
        std::vector<Device> devices;
        std::optional<std::string> serial;
    } cases[] = {
        {{unauth}, std::nullopt},
        {{unauth, healthy("A2")}, "U1"},  // listed but not ready, though another one is
        {{healthy("A2")}, "A3"},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        // The devices are swapped inside the running server, so every case uses the same port and
        // the same adb.
        for (const auto& s : server().serials()) server().remove_device(s);
        for (const auto& d : c.devices) server().add_device(d);
        sink_->events.clear();
        const auto t0 = Clock::now();
        auto r = run({c.serial, true, true});
        // A missing device is not an error of the run: the suite returns a report whose one item,
        // adb_link, has failed.
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->device_serial, "未连接");
        EXPECT_EQ(ids(r->items), (Strings{"adb_link"}));
        EXPECT_EQ((std::vector<std::uint64_t>{r->passed, r->warned, r->failed, r->skipped}),
                  (std::vector<std::uint64_t>{0, 0, 1, 0}));
        EXPECT_LE(
            r->total_duration_ms,
            static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count()));
        EXPECT_EQ(r->items[0].status, "fail");
        EXPECT_TRUE(r->items[0].raw_output.starts_with("List of devices attached"));
        EXPECT_NE(r->markdown.find("- **设备序列号**: `未连接`\n"), std::string::npos);
        EXPECT_EQ(sink_->events.size(), 1u);
    }
    // The log is not cleared between the cases, so this covers all four of them.
    EXPECT_TRUE(server().shell_requests().empty());
}

TEST_F(HwTestAdbTest, ADeviceThatWentOfflineAfterTheListingFailsItsItems) {
    // Listed ready, offline by its first command: adb prints "error: device offline", exit 1.
    start({healthy("A1")}, {}, [](adbtest::Server& s, const std::string& request) {
        // The client asks for the features before it sends a shell command, and the hook runs
        // before the server answers, so the listing has succeeded but the first command already
        // meets an offline device.
        if (request == "host-serial:A1:features") s.set_state("A1", "offline");
    });
    auto r = run({std::nullopt, true, true});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->device_serial, "A1");
    EXPECT_EQ(ids(r->items), (Strings{"adb_link", "memory_psram", "display_lcd", "standby_cycle",
                                      "sdcard_tf", "factory_diag"}));
    // adb_link passes on the strength of the listing, the four items checked below fail with adb's
    // own words, and the factory item is skipped. The MP4 item is left out, as it is for firmware
    // without that command.
    EXPECT_EQ((std::vector<std::uint64_t>{r->passed, r->warned, r->failed, r->skipped}),
              (std::vector<std::uint64_t>{1, 0, 4, 1}));
    for (const char* id : {"memory_psram", "display_lcd", "standby_cycle", "sdcard_tf"}) {
        const HwTestItem* item = find(*r, id);
        EXPECT_EQ(item->status, "fail") << id;
        EXPECT_EQ(item->summary, "error: device offline") << id;
        EXPECT_EQ(item->raw_output, "error: device offline") << id;
        EXPECT_TRUE(item->metrics.empty()) << id;
    }
    EXPECT_NE(r->markdown.find("| TF 存储卡读取 | **FAIL** | error: device offline |"),
              std::string::npos)
        << r->markdown;
    EXPECT_TRUE(server().shell_requests().empty());  // nothing ever ran on the device
}

TEST_F(HwTestAdbTest, WithoutAdbNothingRunsAndNothingIsEmitted) {
    start({healthy("A1")});
    // Overrides the search for adb, so nothing is found although the settings name a working one.
    config_.locate_adb = [](const AppHandle&, const ToolSettings&) {
        return std::optional<std::filesystem::path>();
    };
    auto r = run({std::nullopt, true, true});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "未找到 adb.exe，无法运行硬件自检");
    EXPECT_TRUE(sink_->events.empty());
    // Without adb even an action outside the table says so first.
    auto a = exec_device_action(app_, settings(), std::nullopt, "Disp", std::nullopt, config_);
    EXPECT_EQ(a.error(), "未找到 adb.exe");
    // Checks all requests and not just shell ones, so not even a device listing was asked for.
    EXPECT_TRUE(server().requests().empty());
}

TEST_F(HwTestAdbTest, AdbThatCannotStartIsTheErrorText) {
    start({healthy("A1")});
    const auto not_executable = harness_->dir() / "adb-not-executable";
    // The file exists but is not executable, so starting it fails with EACCES, error 13.
    testing::write_file(not_executable, "#!/bin/sh\n");
    config_.locate_adb = [&](const AppHandle&, const ToolSettings&) {
        return std::optional<std::filesystem::path>(not_executable);
    };
    auto r = run({std::nullopt, false, false});
    ASSERT_FALSE(r);
    // The suite and the single action put different words before the same system error; compare
    // the action's text below.
    EXPECT_EQ(r.error(), "无法启动 adb: Permission denied (os error 13)");
    EXPECT_TRUE(sink_->events.empty());
    auto a = exec_device_action(app_, settings(), std::nullopt, "disp", std::nullopt, config_);
    EXPECT_EQ(a.error(), "执行 adb 失败: Permission denied (os error 13)");
}

TEST_F(HwTestAdbTest, AHungDeviceListingIsKilledAndReported) {
    adbtest::Script script;
    // Only the listing is held back, for 60 s, so the limit of 1 s set below runs out long before
    // the server would answer.
    script.host_delays["host:devices-l"] = 60s;
    start({healthy("A1")}, script);
    config_.listing_timeout = 1s;
    const auto t0 = Clock::now();
    auto r = run({std::nullopt, true, true});
    const auto took = Clock::now() - t0;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "无法启动 adb: 命令超时 (1s): adb devices -l");
    // At least the limit and far less than the 60 s delay: the listing was cut off, not waited
    // for.
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 30s);
    EXPECT_TRUE(sink_->events.empty());
    // Killed and reaped before the answer, while the server would still be answering.
    EXPECT_EQ(adbtest::client_processes(harness_->port()), std::vector<int>());
}

TEST_F(HwTestAdbTest, ASlowCommandTimesOutAndItsAbandonedChildIsReapedLater) {
    start({with(healthy("A1"), "free", {.out = "late", .delay = 300s})});
    // A default-constructed ItemTimings supplies the limit in place of the fixture's 60 s; it is
    // the 5 s that the summary quotes.
    config_.items.free_secs = ItemTimings{}.free_secs;  // the product's own limit
    const auto t0 = Clock::now();
    auto r = run({std::nullopt, false, false});
    ASSERT_TRUE(r) << r.error();
    const HwTestItem* memory = find(*r, "memory_psram");
    EXPECT_EQ(memory->status, "fail");
    EXPECT_EQ(memory->summary, "命令超时 (5s): free");
    // Bounds with room for a busy machine, far below the answer's delay.
    EXPECT_GE(memory->duration_ms, 5000u);
    EXPECT_LT(memory->duration_ms, 30000u);
    // Five items run without standby and factory, and memory is the only one that fails.
    EXPECT_EQ(r->passed, 4u) << r->markdown;  // the run went on
    EXPECT_LT(Clock::now() - t0, 120s);
    // The timed-out client was left running, not killed, and stays in the guard's registry
    // (it dies with the program) until it ends by itself and is reaped.
    const auto left = adbtest::client_processes(harness_->port());
    // Only the memory command's client may remain; the clients of the commands that came after it
    // have ended.
    ASSERT_EQ(left.size(), 1u);
    const auto pid = static_cast<std::uint32_t>(left[0]);
    auto registered = [pid] {
        const auto ids = registered_pids();
        return std::find(ids.begin(), ids.end(), pid) != ids.end();
    };
    EXPECT_TRUE(registered());
    // Ends the abandoned client early: its answer is 300 s away, and it goes once the server it
    // waits for has stopped.
    server().stop();
    EXPECT_TRUE(
        testing::eventually([&] { return adbtest::client_processes(harness_->port()).empty(); }));
    // Checked apart from the process list, which says nothing about whether the pid has also left
    // the registry.
    EXPECT_TRUE(testing::eventually([&] { return !registered(); }));
}

TEST_F(HwTestAdbTest, ShellRunnerJoinsTrimsAndTimesOut) {
    Device d = healthy("A1");
    d = with(d, "both", {.out = "a\n", .err = "b\n", .exit_code = 3});
    // The trimming must cover more than ASCII blanks: U+3000 is the ideographic space, and the
    // result is expected to be empty.
    d = with(d, "blank", {.out = " \t\r\n", .err = "\u3000\n"});
    // Neither 0xFF nor 0xFE can occur in UTF-8; each of the two bytes is replaced by its own
    // U+FFFD.
    d = with(d, "bad utf8", {.out = "x\xff\xfey"});
    d = with(d, "slow", {.out = "late", .delay = 300s});
    start({d});
    const std::string adb = harness_->adb().string();
    // Standard output comes first, then standard error, with the outer whitespace trimmed: "a\n"
    // and "b\n" give "a\nb". Exit code 3 does not make it an error.
    EXPECT_EQ(adb_shell(adb, "A1", "both", 60), ShellResult("a\nb"));
    EXPECT_EQ(adb_shell(adb, "A1", "blank", 60), ShellResult(""));
    EXPECT_EQ(adb_shell(adb, "A1", "bad utf8", 60), ShellResult("x\uFFFD\uFFFDy"));
    const auto t0 = Clock::now();
    EXPECT_EQ(adb_shell(adb, "A1", "slow", 1),
              ShellResult(tl::unexpected(std::string("命令超时 (1s): slow"))));
    EXPECT_LT(Clock::now() - t0, 30s);
    // A path that does not exist fails at the start with ENOENT, error 2, and is reported as an
    // error text like a timeout.
    EXPECT_EQ(adb_shell("/nonexistent/adb", "A1", "free", 60),
              ShellResult(tl::unexpected(
                  std::string("执行 adb 失败: No such file or directory (os error 2)"))));
}

TEST_F(HwTestAdbTest, AdbFailingItselfIsAnErrorWhatTheDeviceRanIsAnAnswer) {
    Device ready = healthy("A1");
    ready = with(ready, "ls /sdcard",
                 {.err = "ls: /sdcard: No such file or directory\n", .exit_code = 1});
    ready = with(ready, "nothere", {.err = "sh: nothere: not found\n", .exit_code = 127});
    // Exit code 1 and "error: " on standard error look just like a failure of adb itself; the
    // output on standard output is what sets it apart, and it must count as the device's answer.
    ready = with(ready, "partial", {.out = "partial\n", .err = "error: lost\n", .exit_code = 1});
    ready = with(ready, "gone", {.refuse = true});
    Device offline = healthy("OFF1");
    offline.state = "offline";
    Device unauth = healthy("U1");
    unauth.state = "unauthorized";
    Device legacy = healthy("L1");  // legacy shell: no exit status, always 0
    // Without shell_v2 among the features the client falls back to the old shell protocol, which
    // carries no exit status.
    legacy.features = "cmd";
    // Starts like adb's own errors, but the client exits with 0, so the text is still the device's
    // answer.
    legacy = with(legacy, "says error", {.err = "error: from the device\n"});
    start({ready, offline, unauth, legacy});
    const std::string adb = harness_->adb().string();
    using U = tl::unexpected<std::string>;
    struct Case {
        std::optional<std::string> serial;
        std::string command;
        ShellResult want;
    } cases[] = {
        // Ran on the device and failed there: still its answer.
        {"A1", "ls /sdcard", ShellResult("ls: /sdcard: No such file or directory")},
        {"A1", "nothere", ShellResult("sh: nothere: not found")},
        {"A1", "partial", ShellResult("partial\nerror: lost")},
        {"L1", "says error", ShellResult("error: from the device")},
        // adb's own failures: nothing ran on the device.
        {"OFF1", "free", U("error: device offline")},
        {"U1", "free",
         U("error: device unauthorized.\nThis adb server's $ADB_VENDOR_KEYS is not set\n"
           "Try 'adb kill-server' if that seems wrong.\n"
           "Otherwise check for a confirmation dialog on your device.")},
        {"ZZ", "free", U("error: device 'ZZ' not found")},
        {std::nullopt, "free", U("error: more than one device/emulator")},
        {"A1", "gone", U("error: closed")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(adb_shell(adb, c.serial, c.command, 60), c.want)
            << c.serial.value_or("(none)") << ": " << c.command;
    }

    // No server: adb logs a line of its own first, then its error.
    const int closed = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(closed, 0);
    // The port stays 0, so bind() picks a free one and getsockname() reads back which. The socket
    // is kept open until adb has run, so that no other program can start listening on that port
    // meanwhile.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(::getsockname(closed, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const int port = ntohs(addr.sin_port);  // bound, never listening: connections are refused
    const auto nowhere = harness_->dir() / "adb-nowhere";
    ASSERT_TRUE(adbtest::write_client_wrapper(nowhere, port, harness_->dir() / "home",
                                              *adbtest::find_real_adb()));
    const ShellResult r = adb_shell(nowhere.string(), "A1", "free", 60);
    ::close(closed);
    ASSERT_FALSE(r) << *r;
    EXPECT_NE(
        r.error().find(fmt::format("error: cannot connect to daemon at tcp:127.0.0.1:{}", port)),
        std::string::npos)
        << r.error();
    // TearDown() looks only at the harness's port, so clients of this second port are checked
    // here.
    EXPECT_TRUE(adbtest::client_processes(port).empty());
}

// Without a serial the client sends its any-device requests. An empty serial is handed to adb as
// it is, giving "host-serial::features", unlike the suite, which treats it as no serial.
TEST_F(HwTestAdbTest, DeviceActionsRunTheirCommandOnTheNamedDevice) {
    Device d = healthy("A1");
    d = with(d, "logcat -d", {.out = "I/boot: ok\n"});
    d = with(d, "screen_rotation 2", {.out = "rotation=2\n"});
    // Scripted with its spaces, because typed text must reach the device unchanged: a trimmed
    // "free" would get the device's ordinary answer and not "typed".
    d = with(d, "  free  ", {.out = "typed\n"});
    d = with(d, "ls /sdcard", {.err = "ls: /sdcard: No such file or directory\n", .exit_code = 1});
    start({d});
    struct Case {
        Json args;
        std::string command;
        std::string output;
        Strings requests;  // what reached the server after host:version
    } cases[] = {
        {Json{{"serial", "A1"}, {"action", "disp"}, {"arg", "ignored"}},
         "disp",
         "screen 0:\nmgr0: 480x800 rgb backlight(200) fps:60\nBUF enable ch[0] lyr[0]\n"
         "BUF enable ch[1] lyr[0]",
         {"host-serial:A1:features", "host:tport:serial:A1", "shell,v2,raw:disp"}},
        {Json{{"action", "logcat"}},
         "logcat -d",
         "I/boot: ok",
         {"host:features", "host:tport:any", "shell,v2,raw:logcat -d"}},
        {Json{{"serial", ""}, {"action", "rotation_set"}, {"arg", "2"}},
         "screen_rotation 2",
         "rotation=2",
         {"host-serial::features", "host:tport:serial:", "shell,v2,raw:screen_rotation 2"}},
        {Json{{"serial", "A1"}, {"action", "shell"}, {"arg", "  free  "}},
         "  free  ",
         "typed",
         {"host-serial:A1:features", "host:tport:serial:A1", "shell,v2,raw:  free  "}},
        {Json{{"serial", "A1"}, {"action", "standby_on"}, {"arg", nullptr}},
         "screen_standby on",
         "",
         {"host-serial:A1:features", "host:tport:serial:A1", "shell,v2,raw:screen_standby on"}},
        // Failed on the device: its answer all the same.
        {Json{{"serial", "A1"}, {"action", "shell"}, {"arg", "ls /sdcard"}},
         "ls /sdcard",
         "ls: /sdcard: No such file or directory",
         {"host-serial:A1:features", "host:tport:serial:A1", "shell,v2,raw:ls /sdcard"}},
        // Last: the device leaves for download mode.
        {Json{{"serial", "A1"}, {"action", "reboot_efex"}},
         "reboot efex",
         "",
         {"host-serial:A1:features", "host:tport:serial:A1", "shell,v2,raw:reboot efex"}},
    };
    for (const auto& c : cases) {
        // The exact comparison of requests below needs a log that holds this case alone.
        server().clear_log();
        const auto t0 = Clock::now();
        const Answer a = call("exec_device_action", c.args);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
        ASSERT_TRUE(a.result) << c.args.dump() << ": " << a.result.error();
        const Json& r = *a.result;
        EXPECT_EQ(r["ok"], true);
        EXPECT_EQ(r["command"], c.command) << c.args.dump();
        EXPECT_EQ(r["output"], c.output) << c.args.dump();
        EXPECT_LE(r["duration_ms"].get<std::int64_t>(), took.count());
        Strings reqs = server().requests();
        // Guards front() and begin() + 1, neither of which is valid on an empty list.
        ASSERT_FALSE(reqs.empty());
        EXPECT_EQ(reqs.front(), "host:version");
        EXPECT_EQ(Strings(reqs.begin() + 1, reqs.end()), c.requests) << c.args.dump();
    }
}

TEST_F(HwTestAdbTest, DeviceActionErrorsInTheirOrderAndNothingReachesTheDevice) {
    Device unauth;
    unauth.serial = "U1";
    unauth.state = "unauthorized";
    start({healthy("A1"), unauth});
    // In the first case both values have the wrong type and only the serial is named, so it is
    // read before the action. The explicit lengths 17 and 5 keep the text after the NUL byte,
    // which a string built from the bare literal would lose.
    struct Case {
        Json args;
        std::string error;
    } cases[] = {
        {Json{{"serial", 1}, {"action", 2}},
         "invalid args `serial` for command `exec_device_action`: invalid type: integer `1`, "
         "expected a string"},
        {Json{{"serial", "A1"}}, "command exec_device_action missing required key action"},
        {Json{{"action", "shell"}, {"arg", false}},
         "invalid args `arg` for command `exec_device_action`: invalid type: boolean `false`, "
         "expected a string"},
        {Json{{"serial", "A1"}, {"action", "shell"}}, "请输入要执行的命令"},
        {Json{{"serial", "A1"}, {"action", "Disp"}}, "未知设备操作: Disp"},
        {Json{{"serial", "A1"}, {"action", "rotation_set"}, {"arg", "1;reboot"}},
         "无效的旋转参数: 1;reboot"},
        // Cut at the NUL byte, another command would run, or on another device.
        {Json{
             {"serial", "A1"}, {"action", "shell"}, {"arg", std::string("ls /data\0; reboot", 17)}},
         "执行 adb 失败: nul byte found in provided data"},
        {Json{{"serial", std::string("A1\0B2", 5)}, {"action", "disp"}},
         "执行 adb 失败: nul byte found in provided data"},
    };
    for (const auto& c : cases) {
        const Answer a = call("exec_device_action", c.args);
        ASSERT_FALSE(a.result) << c.args.dump();
        EXPECT_EQ(a.result.error(), c.error);
    }
    // Not even a host request was made: all of these are turned down before adb gets as far as the
    // server.
    EXPECT_TRUE(server().requests().empty());

    // adb's own refusal fails the action with adb's words: nothing ran on the device.
    Device offline = healthy("OFF1");
    offline.state = "offline";
    server().add_device(offline);
    // Only the start of the text is compared, as the message for an unauthorized device runs over
    // several lines.
    struct Refused {
        Json args;
        std::string error_start;
    } refused[] = {
        {Json{{"serial", "U1"}, {"action", "disp"}}, "error: device unauthorized.\n"},
        {Json{{"serial", "OFF1"}, {"action", "reboot_efex"}}, "error: device offline"},
        // The device has gone into download mode.
        {Json{{"serial", "A9"}, {"action", "free"}}, "error: device 'A9' not found"},
        {Json{{"action", "standby_off"}}, "error: more than one device/emulator"},
    };
    for (const auto& c : refused) {
        const Answer a = call("exec_device_action", c.args);
        ASSERT_FALSE(a.result) << c.args.dump() << ": " << a.result->dump();
        EXPECT_TRUE(a.result.error().starts_with(c.error_start)) << a.result.error();
    }
    // This time adb did talk to the server, so only the shell requests have to be empty.
    EXPECT_TRUE(server().shell_requests().empty());

    // A device command that does not answer in time.
    HwTestConfig quick;
    // A separate config, so the one-second limit does not touch the fixture's 60 s.
    quick.action_timeout_secs = 1;
    server().add_device(with(healthy("S1"), "disp", {.out = "late", .delay = 300s}));
    // Filled by hand because the two-argument call() would register the commands with config_
    // instead of quick.
    CommandRegistry commands;
    register_commands(commands, quick);
    const Answer late =
        call("exec_device_action", Json{{"serial", "S1"}, {"action", "disp"}}, std::move(commands));
    ASSERT_FALSE(late.result);
    EXPECT_EQ(late.result.error(), "命令超时 (1s): disp");
}

TEST_F(HwTestAdbTest, SuiteArgumentsAreReadBeforeAnythingRuns) {
    start({healthy("A1")});
    // The second case leaves out the serial as well as run_factory_diag, and only the latter is
    // reported: a serial may be missing, the switches may not. The array form needs all three
    // elements.
    struct Case {
        Json args;
        std::string error;
    } cases[] = {
        {Json::object(), "command run_hw_test_suite missing required key options"},
        {Json{{"options", {{"run_standby_test", true}}}},
         "invalid args `options` for command `run_hw_test_suite`: missing field "
         "`run_factory_diag`"},
        {Json{{"options", Json::array({nullptr, true})}},
         "invalid args `options` for command `run_hw_test_suite`: invalid length 2, expected "
         "struct HardwareTestOptions with 3 elements"},
    };
    for (const auto& c : cases) {
        const Answer a = call("run_hw_test_suite", c.args);
        ASSERT_FALSE(a.result);
        EXPECT_EQ(a.result.error(), c.error);
    }
    // Bad arguments end the call before the suite starts, so there is no listing and no event.
    EXPECT_TRUE(server().requests().empty());
    EXPECT_TRUE(sink_->events.empty());
    // The array form runs.
    const Answer ok =
        call("run_hw_test_suite", Json{{"options", Json::array({"A1", false, false})}});
    ASSERT_TRUE(ok.result) << ok.result.error();
    // Both switches are off, so five items run, and on a healthy device they all pass.
    EXPECT_EQ((*ok.result)["passed"], 5);
}

}  // namespace
}  // namespace ostrel::hwtest
