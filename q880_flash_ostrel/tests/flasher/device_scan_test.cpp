// The device scan with stand-in listing programs: both listings side by side, the answers that
// keep off the bus (busy, paused) in their order, listing children cut by the deadline or by
// another flasher, and parked children that pause later scans until they are gone.
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include "core/procguard.hpp"
#include "core/text.hpp"
#include "fake_tools.hpp"
#include "flasher/device_scan_command.hpp"
#include "flasher/scan_child.hpp"

namespace ostrel::flasher::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool registered(std::uint32_t pid) {
    const auto r = registered_pids();
    return std::find(r.begin(), r.end(), pid) != r.end();
}

class DeviceScanTest : public ::testing::Test {
  protected:
    DeviceScan scan(std::string_view backend = "auto") {
        return scan_devices(rec.app, tools.settings(), backend, env);
    }
    CommandResult page_scan(const Json& args) {
        state.tool_settings.replace(tools.settings());
        CommandContext ctx{rec.app, state};
        return scan_connected_devices(ctx, CommandArgs("scan_connected_devices", args), env);
    }

    FakeTools tools;
    RecordingApp rec;
    AppState state;
    FlasherEnvironment env = quick_environment();
};

TEST_F(DeviceScanTest, BothListingsSideBySide) {
    tools.fel_from_scan(1);
    tools.adb_lists(
        "20080411               device usb:1-1 product:q880s3 transport_id:1\n"
        "20080413               unauthorized usb:1-3 transport_id:2\n");
    // Each listing waits until the other has started: run one after the other, neither
    // would list anything (the first would wait for a minute and run into the deadline).
    auto meet = [](const char* mine, const char* other) {
        return fmt::format(
            "touch \"$d/{}\"; i=0; while [ ! -f \"$d/{}\" ] && [ $i -lt 6000 ]; "
            "do sleep 0.01; i=$((i+1)); done; [ -f \"$d/{}\" ] || exit 9",
            mine, other, other);
    };
    tools.scan_does(meet("fel.started", "adb.started"));
    tools.adb_devices_does(meet("adb.started", "fel.started"));
    const DeviceScan s = scan("winusb");
    EXPECT_EQ(tools.lines("scan.args"), std::vector<std::string>{"--backend winusb scan -l"});
    EXPECT_EQ(s.scan_status, "ok");
    EXPECT_FALSE(s.skip_reason);
    EXPECT_TRUE(s.kaldurcli_available);
    EXPECT_TRUE(s.adb_available);
    ASSERT_EQ(s.fel_devices.size(), 1u);
    EXPECT_EQ(s.fel_devices[0].mode, "FEL");
    EXPECT_EQ(s.fel_devices[0].bus, 1);
    EXPECT_EQ(s.fel_devices[0].port, 2);
    ASSERT_EQ(s.adb_devices.size(), 2u);
    EXPECT_EQ(s.adb_devices[0].serial, "20080411");
    EXPECT_EQ(s.adb_devices[1].state, "unauthorized");
    // The raw texts are the listings trimmed: standard output, a line feed, standard error.
    EXPECT_EQ(s.raw_fel, trim_unicode(std::string(kFelListing)));
    EXPECT_EQ(s.raw_adb,
              "List of devices attached\n"
              "20080411               device usb:1-1 product:q880s3 transport_id:1\n"
              "20080413               unauthorized usb:1-3 transport_id:2");

    std::filesystem::remove(tools / "scan.sh");
    for (const char* backend : {"auto", ""}) {
        std::filesystem::remove(tools / "scan.args");
        scan(backend);
        EXPECT_EQ(tools.lines("scan.args"), std::vector<std::string>{"scan -l"}) << backend;
    }
    EXPECT_TRUE(zombie_children().empty());
}

TEST_F(DeviceScanTest, ListingsThatFailOrToolsThatAreMissing) {
    // A flasher that prints its devices and then fails still lists them.
    tools.fel_from_scan(1);
    tools.scan_does("trap 'exit 3' EXIT");
    // adb that cannot be started (not executable).
    ::chmod(tools.adb().c_str(), 0644);
    const DeviceScan s = scan();
    EXPECT_EQ(s.scan_status, "ok");
    EXPECT_EQ(s.fel_devices.size(), 1u);
    EXPECT_TRUE(s.adb_available);
    EXPECT_TRUE(s.adb_devices.empty());
    EXPECT_EQ(s.raw_adb, "adb 启动失败: Permission denied (os error 13)");

    // Neither tool found: still "ok", with both reasons, and no child is started.
    env.discovery_places = no_discovery_places;
    const int flasher_runs = tools.count("scan.args");
    const ToolSettings nowhere{(tools / "no-kaldurcli").string(), (tools / "no-adb").string(), {}};
    const DeviceScan none = scan_devices(rec.app, nowhere, "auto", env);
    EXPECT_EQ(none.scan_status, "ok");
    EXPECT_FALSE(none.skip_reason);
    EXPECT_FALSE(none.kaldurcli_available);
    EXPECT_FALSE(none.adb_available);
    EXPECT_TRUE(none.fel_devices.empty());
    EXPECT_TRUE(none.adb_devices.empty());
    EXPECT_EQ(none.raw_fel, "未找到 kaldurcli.exe");
    EXPECT_EQ(none.raw_adb, "未找到 adb.exe");
    EXPECT_EQ(tools.count("scan.args"), flasher_runs);
    EXPECT_FALSE(tools.has("adb.log"));
}

TEST_F(DeviceScanTest, PageScanStandsAsideWhileTheBusIsInUse) {
    tools.fel_from_scan(1);
    auto answer = [&](const Json& args) {
        auto r = page_scan(args);
        EXPECT_TRUE(r) << r.error();
        return r ? *r : Json();
    };
    auto expect_skipped = [&](const Json& s, const char* status, const std::string& reason) {
        EXPECT_EQ(s["scan_status"], status);
        EXPECT_EQ(s["skip_reason"], reason);
        EXPECT_EQ(s["raw_fel"], reason);
        EXPECT_EQ(s["raw_adb"], "");
        EXPECT_EQ(s["fel_devices"], Json::array());
        EXPECT_EQ(s["adb_devices"], Json::array());
        // The tools are looked up all the same.
        EXPECT_EQ(s["kaldurcli_available"], true);
        EXPECT_EQ(s["adb_available"], true);
    };
    {
        // This program flashes: paused, even when another scan holds the permit.
        auto held = state.scan_permit.try_acquire();
        state.flashing = true;
        expect_skipped(answer(Json::object()), "paused", "本机正在烧录");
        state.flashing = false;
        expect_skipped(answer(Json{{"backend", "libusb"}}), "busy", "上一次设备扫描仍在进行");
    }
    env.foreign_flasher = [] { return std::optional<std::string>("kaldurcli (PID 4242)"); };
    expect_skipped(answer(Json{{"backend", nullptr}}), "paused",
                   "检测到 kaldurcli (PID 4242) 正在烧录");
    EXPECT_FALSE(tools.has("scan.count")) << "no listing child was started";
    // A backend with a NUL byte would reach the flasher cut short: refused, nothing runs.
    const auto nul = page_scan(Json{{"backend", std::string("winusb\0--x", 10)}});
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error(),
              "invalid args `backend` for command `scan_connected_devices`: file name contained an "
              "unexpected NUL byte");
    EXPECT_FALSE(tools.has("scan.count"));

    env = quick_environment();
    const Json ok = answer(Json::object());
    EXPECT_EQ(ok["scan_status"], "ok");
    EXPECT_EQ(ok["skip_reason"], nullptr);
    EXPECT_EQ(ok["fel_devices"].size(), 1u);
    EXPECT_EQ(state.scan_permit.available(), 1u);

    auto wrong = page_scan(Json{{"backend", 5}});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(),
              "invalid args `backend` for command `scan_connected_devices`: invalid type: "
              "integer `5`, expected a string");
}

TEST_F(DeviceScanTest, AnotherFlasherCutsTheListingsAtTheNextLook) {
    struct Case {
        const char* name;
        bool still_flashing_after;  // at the second look, after the listings
    };
    // Neither the listings' own ending nor their deadline comes within the test: only the cut
    // can end them.
    env.timings.scan_deadline = 120s;
    for (const Case c : {Case{"still flashing", true}, Case{"already gone", false}}) {
        SCOPED_TRACE(c.name);
        tools.fel_from_scan(1);
        tools.scan_does("echo $$ > \"$d/scan.pid\"; exec sleep 300");
        tools.adb_devices_does("echo $$ > \"$d/adb.pid\"; exec sleep 300");
        auto written = [&](const char* file) {
            std::error_code ec;
            return std::filesystem::file_size(tools / file, ec) > 0 && !ec;
        };
        // Another flasher begins once both listings run (their PIDs are written, so that the
        // test knows whom to look for afterwards).
        int looks = 0;
        std::optional<int> began_at_look;
        env.foreign_flasher = [&, still = c.still_flashing_after]() -> std::optional<std::string> {
            ++looks;
            if (!began_at_look) {
                if (!written("scan.pid") || !written("adb.pid")) return std::nullopt;
                began_at_look = looks;
            } else if (!still) {
                return std::nullopt;
            }
            return std::string("kaldurcli (PID 7)");
        };
        const auto began = Clock::now();
        const DeviceScan s = scan();
        const auto took = Clock::now() - began;
        // The look that found it ended the wait; the next one is the scan's own after it.
        ASSERT_TRUE(began_at_look);
        EXPECT_EQ(looks, *began_at_look + 1);
        // Looks come every 250 ms from the wait's start; far below the deadline either way.
        EXPECT_GE(took, 250ms);
        EXPECT_LT(took, 60s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
        if (c.still_flashing_after) {
            EXPECT_EQ(s.scan_status, "paused");
            EXPECT_EQ(s.skip_reason, "检测到 kaldurcli (PID 7) 正在烧录");
            EXPECT_TRUE(s.fel_devices.empty());
        } else {
            EXPECT_EQ(s.scan_status, "ok");
            EXPECT_EQ(s.raw_fel, "kaldurcli 扫描已中止：kaldurcli (PID 7) 开始烧录");
            EXPECT_EQ(s.raw_adb, "adb 扫描已中止：kaldurcli (PID 7) 开始烧录");
        }
        for (const char* file : {"scan.pid", "adb.pid"}) {
            const pid_t pid = tools.pid_in(file);
            EXPECT_TRUE(eventually([&] { return !process_alive(pid); })) << file;
            EXPECT_FALSE(registered(static_cast<std::uint32_t>(pid))) << file;
            std::filesystem::remove(tools / file);
        }
    }
    EXPECT_FALSE(parked_scan_child_pid());
    EXPECT_TRUE(eventually([] { return zombie_children().empty(); }));
}

TEST_F(DeviceScanTest, AChildThatWillNotEndIsParkedAndPausesScansUntilItIsGone) {
    env.timings.scan_deadline = 300ms;
    env.timings.scan_kill_grace = 100ms;
    env.terminate_scan_child = [](GuardedChild&) { return false; };  // the request fails
    tools.scan_does("echo $$ > \"$d/scan.pid\"; exec sleep 300");
    // Only the flasher's listing runs: on a busy machine adb's could meet the short deadline
    // too and be parked as well.
    ::chmod(tools.adb().c_str(), 0644);
    const DeviceScan first = scan();
    EXPECT_EQ(first.scan_status, "ok");
    EXPECT_EQ(first.raw_fel, "kaldurcli 扫描超时（0 秒），已结束扫描进程");
    EXPECT_EQ(first.raw_adb, "adb 启动失败: Permission denied (os error 13)");
    const pid_t stuck = tools.pid_in("scan.pid");
    EXPECT_TRUE(process_alive(stuck));
    EXPECT_TRUE(registered(static_cast<std::uint32_t>(stuck)));

    std::filesystem::remove(tools / "scan.sh");
    for (int i = 0; i < 2; ++i) {
        const DeviceScan paused = scan();
        EXPECT_EQ(paused.scan_status, "paused");
        EXPECT_EQ(paused.skip_reason,
                  fmt::format("上一次扫描进程 (PID {}) 被结束后仍未退出", stuck));
    }
    EXPECT_EQ(tools.count("scan.count"), 1) << "no listing while the old child lives";

    ASSERT_EQ(::kill(stuck, SIGKILL), 0);
    EXPECT_TRUE(eventually([&] { return !process_alive(stuck); }));
    env = quick_environment();  // this listing ends by itself
    const DeviceScan after = scan();
    EXPECT_EQ(after.scan_status, "ok");
    EXPECT_FALSE(registered(static_cast<std::uint32_t>(stuck)));
    EXPECT_TRUE(eventually([] { return zombie_children().empty(); }));
}

TEST(ScanChild, TextIsStandardOutputALineFeedAndStandardError) {
    struct Case {
        const char* name;
        std::string script;
        std::string want;
    };
    const Case cases[] = {
        {"silent", "exit 0", "\n"},
        {"standard error only", "echo oops >&2; exit 1", "\noops\n"},
        {"both", "echo out; echo err >&2", "out\n\nerr\n"},
        // Each stream is decoded on its own: a sequence cut at the end of one does not reach
        // into the other.
        {"invalid UTF-8", "printf 'a\\377\\342\\202'; printf '\\254b' >&2",
         "a\xEF\xBF\xBD\xEF\xBF\xBD\n\xEF\xBF\xBD"
         "b"},
    };
    FlasherEnvironment env = quick_environment();
    for (const Case& c : cases) {
        platform::SpawnOptions o;
        o.program = "/bin/sh";
        o.args = {"-c", c.script};
        auto r = run_scan_child(o, env);
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        EXPECT_EQ(*r, c.want) << c.name;
    }
}

TEST(ScanChild, AnOutputHeldOpenByADescendantRunsIntoTheDeadline) {
    TempDir dir;
    FlasherEnvironment env = quick_environment();
    platform::SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", "sleep 300 & echo $! > " + (dir / "gc").string() + "; echo listed"};
    // A child cut before it got to start the descendant shows nothing: it runs again with a
    // longer deadline.
    pid_t grandchild = 0;
    for (const auto deadline : {300ms, 3000ms, 30000ms}) {
        std::filesystem::remove(dir / "gc");
        env.timings.scan_deadline = deadline;
        auto r = run_scan_child(o, env);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(),
                  fmt::format("扫描超时（{} 秒），已结束扫描进程", deadline.count() / 1000));
        std::ifstream(dir / "gc") >> grandchild;
        if (grandchild > 0) break;
    }
    ASSERT_GT(grandchild, 0) << "the child never started its descendant";
    EXPECT_TRUE(eventually([&] { return !process_alive(grandchild); }));

    platform::SpawnOptions missing;
    missing.program = dir / "no-such-tool";
    const auto before = registered_pids();
    auto m = run_scan_child(missing, env);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), "启动失败: No such file or directory (os error 2)");
    EXPECT_EQ(registered_pids(), before);
}

}  // namespace
}  // namespace ostrel::flasher::testing
