// The real thing, end to end: the desktop program's test host run under usb-emulator (whose
// preload reaches every child), the real kaldurcli as the configured flasher and Debian's real
// adb client against the adb test server. Scan, flash from download mode, the road through
// "reboot efex", a cancel in the middle of a partition, and a host closed in the middle of a
// flash whose device still ends complete.
//
// The host runs in a PID namespace of its own where the system allows one: its look for
// another flasher then sees only its own processes, not the flashers other tests on the
// machine run at the same time.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <future>

#include "adb_test_server/client.hpp"
#include "loopback_http.hpp"
#include "package_builder.hpp"
#include "platform/proc_table.hpp"
#include "platform/process.hpp"
#include "test_support.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
namespace tsup = q880::testsupport;
using namespace std::chrono_literals;
using testing::eventually;
using testing::own_pid_namespace_possible;
using testing::read_line;
using testing::TempDir;

// Every partition image at its place in the storage image, partition by partition.
void expect_partitions_written(const fs::path& storage, const tsup::TypicalPackage& pkg) {
    std::ifstream in(storage, std::ios::binary);
    ASSERT_TRUE(in) << storage;
    int checked = 0;
    for (const tsup::TypicalPartition& p : pkg.partitions) {
        if (!p.has_image) continue;
        SCOPED_TRACE(p.name);
        const std::uint64_t length = p.generator ? p.image_size : p.expanded.size();
        std::vector<std::uint8_t> want(1 << 20), got(1 << 20);
        for (std::uint64_t done = 0; done < length;) {
            const auto n =
                static_cast<std::size_t>(std::min<std::uint64_t>(length - done, want.size()));
            if (p.generator) {
                p.generator(done, std::span(want.data(), n));
            } else {
                std::copy_n(p.expanded.begin() + static_cast<std::ptrdiff_t>(done), n,
                            want.begin());
            }
            in.seekg(static_cast<std::streamoff>(p.start_sector * 512 + done));
            in.read(reinterpret_cast<char*>(got.data()), static_cast<std::streamsize>(n));
            ASSERT_TRUE(in) << "storage ends before the partition does";
            ASSERT_TRUE(std::equal(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(n),
                                   got.begin()))
                << "partition differs within bytes " << done << ".." << done + n;
            done += n;
        }
        ++checked;
    }
    EXPECT_GE(checked, 4);
}

// The test host under usb-emulator, talked to over loopback HTTP.
class Desk {
  public:
    explicit Desk(std::vector<std::string> emulator_args) {
        std::vector<std::string> argv;
        if (own_pid_namespace_possible()) {
            program_ = "/usr/bin/unshare";
            argv = {"-Urpf", "--mount-proc", "--kill-child", "--", USB_EMULATOR};
        } else {
            program_ = USB_EMULATOR;
        }
        argv.insert(argv.end(), emulator_args.begin(), emulator_args.end());
        argv.insert(argv.end(), {"--wait-descendants", "--", OSTREL_TESTHOST});
        platform::SpawnOptions o;
        o.program = program_;
        o.args = argv;
        o.stderr_mode = platform::Stdio::Inherit;
        o.kill_with_parent = true;
        auto c = platform::ChildProcess::spawn(o);
        EXPECT_TRUE(c) << c.error();
        if (!c) return;
        // The host's first line is its address; its standard output stays open after.
        out_ = c->take_stdout();
        const std::string line = read_line(out_);
        runner_.emplace(std::move(*c));
        EXPECT_TRUE(line.starts_with("http://127.0.0.1:")) << line;
        origin_ = line.substr(0, line.find("/index.html"));
        token_ = line.substr(line.find("?token=") + 7);
        events_ = std::make_unique<EventStream>(origin_, token_);
        EXPECT_TRUE(eventually([&] { return events_->connected(); }, 30s));
        for (const char* event : {"flash:progress", "flash:log"}) {
            EXPECT_EQ(call("plugin:event|listen", {{"event", event}})["ok"], true);
        }
    }
    ~Desk() {
        close_host();
        EXPECT_TRUE(wait_for_end(120s)) << "the emulator did not end";
    }

    Reply post(const std::string& cmd, const Json& args, long timeout_ms = 20000) {
        return http("POST", origin_ + "/__q880/invoke",
                    {"X-Q880-Token: " + token_, "Content-Type: application/json"},
                    Json{{"cmd", cmd}, {"args", args}}.dump(), timeout_ms);
    }
    // {"ok": true, "value": ...} or {"ok": false, "error": ...}
    Json call(const std::string& cmd, const Json& args, long timeout_ms = 20000) {
        const auto r = post(cmd, args, timeout_ms);
        EXPECT_EQ(r.status, 200) << r.body;
        return Json::parse(r.body, nullptr, false);
    }
    void configure(const fs::path& adb, const fs::path& flasher = KALDURCLI) {
        const Json settings = {{"kaldurcli_path", flasher.string()},
                               {"adb_path", adb.string()},
                               {"extra_firmware_dirs", Json::array()}};
        EXPECT_EQ(call("save_settings", {{"settings", settings}})["ok"], true);
    }
    // The payloads of one event so far.
    std::vector<Json> payloads(std::string_view event) {
        std::vector<Json> out;
        for (const Json& m : events_->messages()) {
            if (m["kind"] == "event" && m["event"] == event) out.push_back(m["payload"]);
        }
        return out;
    }
    // The progress events up to the job's closing snapshot (the only one that is not active),
    // which the event stream may bring a moment after the command's answer.
    std::vector<Json> progress_to_close() {
        std::vector<Json> p;
        EXPECT_TRUE(eventually(
            [&] {
                p = payloads("flash:progress");
                return !p.empty() && p.back()["active"] == false;
            },
            30s));
        return p;
    }
    bool logged(std::string_view part) {
        for (const Json& p : payloads("flash:log")) {
            if (p["line"].get<std::string>().find(part) != std::string::npos) return true;
        }
        return false;
    }
    // The host as the window closing would end it.
    void close_host() {
        if (auto host = host_pid()) ::kill(static_cast<pid_t>(*host), SIGTERM);
    }
    bool wait_for_end(std::chrono::seconds limit) {
        if (!runner_) return true;
        auto st = runner_->wait_for(limit);
        if (st && *st) {
            runner_.reset();
            events_.reset();
            return true;
        }
        runner_.reset();  // killed with the namespace when dropped
        return false;
    }
    // The flasher processes the host has started and not yet reaped.
    std::vector<std::uint32_t> flashers() {
        std::vector<std::uint32_t> out;
        const auto host = host_pid();
        for (const auto& p : platform::list_processes()) {
            if (host && p.ppid == *host && p.name.starts_with("kaldurcli")) out.push_back(p.pid);
        }
        return out;
    }

    // The most memory the host has held so far, in KiB; none once it is gone.
    std::optional<long> host_peak_rss_kib() {
        const auto host = host_pid();
        if (!host) return std::nullopt;
        std::ifstream status("/proc/" + std::to_string(*host) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
        }
        return std::nullopt;
    }

  private:
    std::optional<std::uint32_t> host_pid() {
        if (!runner_) return std::nullopt;
        const auto table = platform::list_processes();
        auto descends = [&](std::uint32_t pid) {
            for (int hops = 0; hops < 8 && pid > 1; ++hops) {
                if (pid == runner_->pid()) return true;
                auto it = std::find_if(table.begin(), table.end(),
                                       [&](const auto& e) { return e.pid == pid; });
                if (it == table.end()) return false;
                pid = it->ppid;
            }
            return false;
        };
        for (const auto& p : table) {
            if (p.name.starts_with("q880_flash_ost") && !p.ended() && descends(p.pid)) {
                return p.pid;
            }
        }
        return std::nullopt;
    }

    fs::path program_;
    std::optional<platform::ChildProcess> runner_;
    platform::UniqueFd out_;
    std::string origin_, token_;
    std::unique_ptr<EventStream> events_;
};

Json flash_request(const fs::path& firmware) {
    return Json{{"request",
                 {{"firmware_path", firmware.string()},
                  {"mode", "full_erase"},
                  {"verify", true},
                  {"post_action", "reboot"},
                  {"auto_enter_efex", true},
                  {"backend", "auto"},
                  {"bus", nullptr},
                  {"port", nullptr}}}};
}

// A running device that goes into download mode on "reboot efex".
adbtest::Device running_device() {
    adbtest::Device d;
    d.serial = "20080411";
    d.product = "q880s3";
    d.model = "Q880S3 Display";
    d.device = "q880s3";
    d.commands["reboot efex"] = {{.step = {.drop = true, .vanish = true}}};
    return d;
}

class FlashEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!adbtest::find_real_adb()) GTEST_SKIP() << "Debian's adb is not installed";
    }
    std::unique_ptr<adbtest::Harness> adb(std::vector<adbtest::Device> devices) {
        adbtest::Script script;
        script.devices = std::move(devices);
        auto h = adbtest::Harness::start(std::move(script));
        EXPECT_TRUE(h) << h.error();
        return h ? std::move(*h) : nullptr;
    }
    // Short waits on the emulated side: U-Boot's device is back 100 ms after its start.
    std::vector<std::string> emulator(std::vector<std::string> more = {}) {
        std::vector<std::string> args = {"--reenum-delay", "100",           "--dram-polls", "1",
                                         "--storage-out",  storage.string()};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    // After the job's own stages the parser's percentages never fall. The job's snapshots set
    // theirs outright: the wait for download mode ends at 12, the start says 10, and the
    // parser's first stage may stand lower again. Snapshots waiting for the page coalesce, so
    // any of them may be missing from what the page saw.
    void expect_flash_progress_to_done(Desk& desk) {
        const auto progress = desk.progress_to_close();
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.front()["stage"], "prepare");
        EXPECT_EQ(progress.back()["stage"], "done");
        EXPECT_EQ(progress.back()["percent"], 100);
        EXPECT_EQ(progress.back()["success"], true);
        const auto own = [](const Json& p) {
            return p["stage"] == "prepare" || p["stage"] == "efex" || p["stage"] == "efex_wait" ||
                   p["stage"] == "start";
        };
        std::size_t first = 0;
        for (std::size_t i = 0; i < progress.size(); ++i) {
            if (own(progress[i])) first = i + 1;
        }
        int last = 0;
        for (std::size_t i = first; i < progress.size(); ++i) {
            EXPECT_GE(progress[i]["percent"].get<int>(), last) << progress[i].dump();
            last = progress[i]["percent"];
        }
    }

    // dir/fw.img with a 48 MiB partition: a flash stays in it for a few seconds.
    tsup::TypicalPackage write_bulk_package() {
        auto pkg = tsup::package_with_bulk_partition(48ull << 20);
        pkg.write(dir / "fw.img");
        return pkg;
    }
    // Starts the flash of dir/fw.img on another thread (`send` makes the call) and comes back
    // once the one flasher writes the bulk partition.
    template <class Send>
    auto start_flash_into_bulk(Desk& desk, Send send) {
        auto flashing = std::async(
            std::launch::async,
            [&desk, send, request = flash_request(dir / "fw.img")] { return send(desk, request); });
        EXPECT_TRUE(eventually([&] { return desk.logged("Flashing partition: bulk"); }, 60s));
        EXPECT_EQ(desk.flashers().size(), 1u);
        return flashing;
    }

    TempDir dir;
    fs::path storage = dir / "storage.bin";
};

TEST_F(FlashEndToEnd, ScanListsTheEmulatedDeviceAndTheAdbDevice) {
    auto server = adb({running_device()});
    ASSERT_TRUE(server);
    {
        Desk desk(emulator());
        desk.configure(server->adb());
        const Json scan = desk.call("scan_connected_devices", Json::object());
        ASSERT_EQ(scan["ok"], true) << scan.dump();
        const Json& s = scan["value"];
        EXPECT_EQ(s["scan_status"], "ok") << s.dump();
        ASSERT_EQ(s["fel_devices"].size(), 1u) << s.dump();
        EXPECT_EQ(s["fel_devices"][0]["mode"], "FEL");
        ASSERT_EQ(s["adb_devices"].size(), 1u) << s.dump();
        EXPECT_EQ(s["adb_devices"][0]["serial"], "20080411");
        EXPECT_EQ(s["adb_devices"][0]["state"], "device");
        EXPECT_EQ(s["kaldurcli_available"], true);
        EXPECT_EQ(s["adb_available"], true);
    }
    server->server().stop();
    EXPECT_TRUE(server->leftover_clients().empty());
}

TEST_F(FlashEndToEnd, FlashFromDownloadModeToDone) {
    const auto pkg = tsup::typical_package();
    pkg.write(dir / "fw.img");
    auto server = adb({});
    ASSERT_TRUE(server);
    {
        Desk desk(emulator());
        desk.configure(server->adb());
        const Json result =
            desk.call("start_flash_firmware", flash_request(dir / "fw.img"), 120000);
        ASSERT_EQ(result["ok"], true) << result.dump();
        EXPECT_EQ(result["value"]["ok"], true) << result.dump();
        EXPECT_EQ(result["value"]["exit_code"], 0);
        expect_flash_progress_to_done(desk);
        EXPECT_TRUE(desk.logged("[OKAY] All partitions flashed successfully"));
        EXPECT_EQ(desk.call("cancel_flash_firmware", Json::object())["value"], false);
    }
    expect_partitions_written(storage, pkg);
}

TEST_F(FlashEndToEnd, AFlasherWhoseConsoleIsFloodedIsReportedAsItEnded) {
    const auto pkg = tsup::typical_package();
    pkg.write(dir / "fw.img");
    auto server = adb({});
    ASSERT_TRUE(server);
    // The real flasher, and beside it, on the same console, output of the wrapper's own while
    // the flasher writes: random bytes (NUL, escapes, invalid UTF-8), long lines redrawn by CR,
    // and a line that never ends.
    const fs::path wrapper = dir / "flooding-wrapper";
    testing::write_script(wrapper, std::string(R"sh(case " $* " in
*" flash "*)
  ( head -c 4000000 /dev/urandom
    i=0; while [ $i -lt 20 ]; do head -c 300000 /dev/zero | tr '\0' '='; printf '\r'; i=$((i+1)); done
    head -c 64000000 /dev/zero | tr '\0' x
  ) &
  flood=$!
  ")sh") + KALDURCLI + R"sh(" "$@"; code=$?
  wait $flood
  exit $code;;
esac
exec ")sh" + KALDURCLI + R"sh(" "$@")sh");
    {
        Desk desk(emulator());
        desk.configure(server->adb(), wrapper);
        const Json result =
            desk.call("start_flash_firmware", flash_request(dir / "fw.img"), 120000);
        ASSERT_EQ(result["ok"], true) << result.dump();
        EXPECT_EQ(result["value"]["ok"], true) << result.dump();
        EXPECT_EQ(result["value"]["exit_code"], 0);
        const auto progress = desk.progress_to_close();
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back()["stage"], "done");
        EXPECT_EQ(progress.back()["success"], true);
        const auto peak = desk.host_peak_rss_kib();
        ASSERT_TRUE(peak);
        // The endless line alone is 62 MiB; the host keeps its start.
        EXPECT_LT(*peak, 48 * 1024);
    }
    expect_partitions_written(storage, pkg);
}

TEST_F(FlashEndToEnd, RunningDeviceIsSwitchedIntoDownloadModeAndFlashed) {
    const auto pkg = tsup::typical_package();
    pkg.write(dir / "fw.img");
    auto server = adb({running_device()});
    ASSERT_TRUE(server);
    const fs::path plugged = dir / "in-download-mode";
    {
        // The device appears in download mode a while after "reboot efex", as a real one does.
        Desk desk(emulator({"--device", "plug-on=" + plugged.string()}));
        desk.configure(server->adb());
        auto flashing = std::async(std::launch::async, [&] {
            return desk.call("start_flash_firmware", flash_request(dir / "fw.img"), 120000);
        });
        ASSERT_TRUE(eventually(
            [&] {
                for (const auto& r : server->server().shell_requests()) {
                    if (r.serial == "20080411" && r.command == "reboot efex") return true;
                }
                return false;
            },
            30s));
        ASSERT_TRUE(eventually(
            [&] {
                int waits = 0;
                for (const Json& p : desk.payloads("flash:progress"))
                    waits += p["stage"] == "efex_wait";
                return waits >= 2;
            },
            30s));
        testing::write_file(plugged, "");
        const Json result = flashing.get();
        ASSERT_EQ(result["ok"], true) << result.dump();
        EXPECT_EQ(result["value"]["ok"], true) << result.dump();
        EXPECT_TRUE(desk.logged("[Q880 Ostrel] 检测到 ADB 设备 20080411，正在执行 reboot efex..."));
        EXPECT_TRUE(desk.logged("秒检测到下载模式设备，开始烧录！"));
        expect_flash_progress_to_done(desk);
    }
    expect_partitions_written(storage, pkg);
    server->server().stop();
    EXPECT_TRUE(server->leftover_clients().empty());
}

TEST_F(FlashEndToEnd, CancelInTheMiddleOfAPartitionKillsTheFlasher) {
    const auto pkg = write_bulk_package();
    auto server = adb({});
    ASSERT_TRUE(server);
    Desk desk(emulator());
    desk.configure(server->adb());
    auto flashing = start_flash_into_bulk(desk, [](Desk& d, const Json& request) {
        return d.call("start_flash_firmware", request, 120000);
    });
    EXPECT_EQ(desk.call("cancel_flash_firmware", Json::object())["value"], true);
    const Json result = flashing.get();
    ASSERT_EQ(result["ok"], true) << result.dump();
    EXPECT_EQ(result["value"]["ok"], false);
    EXPECT_EQ(result["value"]["summary"], "烧录已被用户中止");
    EXPECT_EQ(result["value"]["exit_code"], 128 + SIGKILL);
    EXPECT_EQ(desk.progress_to_close().back()["stage"], "cancelled");
    EXPECT_FALSE(desk.logged("All partitions flashed successfully"));
    // The PID was withdrawn with the flasher's exit, and nothing of it is left.
    EXPECT_EQ(desk.call("cancel_flash_firmware", Json::object())["value"], false);
    EXPECT_TRUE(desk.flashers().empty());
}

TEST_F(FlashEndToEnd, ClosingTheHostMidFlashLetsTheFlasherFinishTheDevice) {
    const auto pkg = write_bulk_package();
    auto server = adb({});
    ASSERT_TRUE(server);
    {
        Desk desk(emulator());
        desk.configure(server->adb());
        auto flashing = start_flash_into_bulk(desk, [](Desk& d, const Json& request) {
            return d.post("start_flash_firmware", request, 120000);
        });
        desk.close_host();
        // The call goes unanswered; the flasher goes on without its terminal, and the emulator
        // keeps the device until it has ended.
        flashing.wait();
        EXPECT_TRUE(desk.wait_for_end(120s));
    }
    expect_partitions_written(storage, pkg);
}

}  // namespace
}  // namespace ostrel
