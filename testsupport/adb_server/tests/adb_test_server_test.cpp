// The scripted server against Debian's real adb client: what the client prints and exits with
// for each scene, the requests it sends, and that it never starts a server of its own.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <fstream>

#include "adb_test_server/client.hpp"
#include "adb_test_server/server.hpp"
#include "run_client.hpp"

namespace adbtest {
namespace {

using namespace std::chrono_literals;
using testing::Outcome;

// What the client prints: its own "error: " prefix, the server's text and a final newline.
constexpr std::string_view kUnauthorizedError =
    "error: device unauthorized.\nThis adb server's $ADB_VENDOR_KEYS is not set\n"
    "Try 'adb kill-server' if that seems wrong.\n"
    "Otherwise check for a confirmation dialog on your device.\n";

// Leaves transport_id unset, so the server numbers the device by its place in the scene.
Device ready(std::string serial, std::string devpath = "usb:1-1") {
    Device d;
    d.serial = std::move(serial);
    d.devpath = std::move(devpath);
    d.product = "q880s3";
    // The space is what shows the server's clean-up of the model: the listing has to say
    // Q880S3_Display.
    d.model = "Q880S3 Display";
    d.device = "q880s3";
    return d;
}

// Product, model and device stay empty, so the long listing must leave those fields out.
Device in_state(std::string serial, std::string state, std::string devpath) {
    Device d;
    d.serial = std::move(serial);
    d.state = std::move(state);
    d.devpath = std::move(devpath);
    return d;
}

Device legacy(Device d) {
    d.features = "cmd,stat_v2";  // no shell_v2: the client falls back to "shell:"
    return d;
}

// Commands every device of a scene answers. Each entry is a list with one unconditional response,
// and fields not named keep their defaults.
Commands shared_commands() {
    Commands c;
    c["free"] = {{.step = {.out = "\t\ttotal\tused\tfree\nMem:\t1010140\t486972\t523168\n"}}};
    c["fail3"] = {{.step = {.out = "partial\n", .err = "fail3: broken\n", .exit_code = 3}}};
    // Output, then a close without an exit packet, as when a device goes away in the middle of a
    // command.
    c["midcut"] = {{.step = {.out = "line 1\nline 2\n", .drop = true}}};
    c["gone"] = {{.step = {.refuse = true}}};
    c["reboot efex"] = {{.step = {.drop = true, .vanish = true}}};
    return c;
}

class AdbTestServerTest : public ::testing::Test {
  protected:
    // An extra command replaces the shared one of the same name as a whole, with all its
    // responses.
    void start(std::vector<Device> devices, Commands extra = {}) {
        Script s;
        s.devices = std::move(devices);
        s.commands = shared_commands();
        for (auto& [k, v] : extra) s.commands[k] = v;
        auto h = Harness::start(std::move(s));
        ASSERT_TRUE(h) << h.error();
        harness_ = std::move(*h);
    }

    Outcome adb(std::vector<std::string> args, std::chrono::milliseconds limit = 20s) {
        // The client's path becomes the first argument; args is a copy, so the caller's list stays
        // as it was.
        args.insert(args.begin(), harness_->adb().string());
        return testing::run(args, harness_->dir(), limit);
    }

    void TearDown() override {
        // Null if the harness did not start, or if the test has already torn it down by hand, as
        // the transcript test does after each case.
        if (!harness_) return;
        // Read now, because the port is needed for the process check after the harness is gone.
        const int port = harness_->port();
        harness_.reset();
        EXPECT_EQ(client_processes(port), std::vector<int>()) << "adb processes left behind";
    }

    std::unique_ptr<Harness> harness_;
};

// One row per scene: devices, arguments and the exact output, errors and status expected. In the
// first listing the unauthorized device is scripted first, so it has transport_id 1 although
// sorting by serial prints it second.
TEST_F(AdbTestServerTest, RealClientTranscripts) {
    const Device d1 = ready("20080411"), d2 = ready("20080412", "usb:1-2");
    const Device unauth = in_state("20080413", "unauthorized", "usb:1-3");
    const Device offline = in_state("20080414", "offline", "usb:1-4");
    // The same text as the shared "free" command; the two have to change together.
    const std::string free_out = "\t\ttotal\tused\tfree\nMem:\t1010140\t486972\t523168\n";
    struct Case {
        const char* name;
        std::vector<Device> devices;
        std::vector<std::string> args;
        Outcome want;
    } cases[] = {
        {"listing",
         {unauth, d1},
         {"devices", "-l"},
         {"List of devices attached\n"
          "20080411               device usb:1-1 product:q880s3 model:Q880S3_Display "
          "device:q880s3 transport_id:2\n"
          "20080413               unauthorized usb:1-3 transport_id:1\n\n",
          "", 0}},
        {"listing, none", {}, {"devices", "-l"}, {"List of devices attached\n\n", "", 0}},
        {"short listing",
         {d1},
         {"devices"},
         {"List of devices attached\n20080411\tdevice\n\n", "", 0}},
        {"by serial", {d1, d2}, {"-s", "20080412", "shell", "free"}, {free_out, "", 0}},
        {"unknown serial",
         {d1},
         {"-s", "XYZ", "shell", "free"},
         {"", "error: device 'XYZ' not found\n", 1}},
        {"empty serial, one device", {d1}, {"-s", "", "shell", "free"}, {free_out, "", 0}},
        {"empty serial, two devices",
         {d1, d2},
         {"-s", "", "shell", "free"},
         {"", "error: more than one device/emulator\n", 1}},
        {"no serial, two devices",
         {d1, d2},
         {"shell", "free"},
         {"", "error: more than one device/emulator\n", 1}},
        {"no device", {}, {"shell", "free"}, {"", "error: no devices/emulators found\n", 1}},
        {"unauthorized",
         {unauth},
         {"-s", "20080413", "shell", "free"},
         {"", std::string(kUnauthorizedError), 1}},
        {"offline",
         {offline},
         {"-s", "20080414", "shell", "free"},
         {"", "error: device offline\n", 1}},
        {"stderr and exit code, v2", {d1}, {"shell", "fail3"}, {"partial\n", "fail3: broken\n", 3}},
        {"stderr and exit code, legacy",
         {legacy(d1)},
         {"shell", "fail3"},
         {"partial\nfail3: broken\n", "", 0}},
        {"unscripted command",
         {d1},
         {"shell", "nosuch"},
         {"", "adb-test-server: no script for this command\n", 127}},
        {"closed mid-output, v2", {d1}, {"shell", "midcut"}, {"line 1\nline 2\n", "", 0}},
        {"closed mid-output, legacy",
         {legacy(d1)},
         {"shell", "midcut"},
         {"line 1\nline 2\n", "", 0}},
        {"service refused", {d1}, {"shell", "gone"}, {"", "error: closed\n", 1}},
    };
    for (const auto& c : cases) {
        // A new server for each row, so ids and logs start afresh.
        start(c.devices);
        const Outcome got = adb(c.args);
        // These checks do not stop the test, so one run reports all rows that differ, each by its
        // name.
        EXPECT_EQ(got.out, c.want.out) << c.name;
        EXPECT_EQ(got.err, c.want.err) << c.name;
        EXPECT_EQ(got.status, c.want.status) << c.name;
        // Ends this row's server and checks for leftover clients before the next start replaces
        // the harness. The framework's own call at the end then finds nothing to do.
        TearDown();
    }
}

// Fixes the order the client uses: version, features, transport, then the shell service. Features
// decide the last line: without shell_v2 the client sends the plain "shell:" form, and the blanks
// and quotes around the command arrive untouched.
TEST_F(AdbTestServerTest, RequestsArriveAsTheClientSendsThem) {
    start({ready("20080411"), legacy(ready("20080412", "usb:1-2"))});
    adb({"-s", "20080411", "shell", "cat /proc/meminfo"});
    adb({"-s", "20080412", "shell", "  echo 'a b'  "});
    const std::vector<std::string> want = {
        "host:version",
        "host-serial:20080411:features",
        "host:tport:serial:20080411",
        "shell,v2,raw:cat /proc/meminfo",  // one argument arrives as it was given
        "host:version",
        "host-serial:20080412:features",
        "host:tport:serial:20080412",
        "shell:  echo 'a b'  "};
    // Compares the whole log, so an additional request from the client would fail the test as
    // well.
    EXPECT_EQ(harness_->server().requests(), want);
    const auto shells = harness_->server().shell_requests();
    ASSERT_EQ(shells.size(), 2u);
    EXPECT_EQ(shells[0].serial, "20080411");
    EXPECT_EQ(shells[0].command, "cat /proc/meminfo");
    EXPECT_TRUE(shells[0].v2);
    // The protocol flag comes from the options before the colon, not from the features the device
    // was given.
    EXPECT_FALSE(shells[1].v2);
}

TEST_F(AdbTestServerTest, RebootIntoDownloadModeMakesTheDeviceVanish) {
    start({ready("20080411")});
    // The step sends no exit packet, and the client reports a stream that just ends as status 0.
    EXPECT_EQ(adb({"-s", "20080411", "shell", "reboot efex"}), (Outcome{"", "", 0}));
    // No waiting is needed: the server removes the device before it closes the connection the
    // client was waiting on.
    EXPECT_EQ(adb({"devices", "-l"}).out, "List of devices attached\n\n");
    EXPECT_EQ(harness_->server().serials(), std::vector<std::string>());
}

TEST_F(AdbTestServerTest, BigOutputIsNotLostAtTheClose) {
    Commands big;
    // Far more than one packet of 64 KiB: it takes 16, followed by the exit packet. Status 5 shows
    // that the exit packet arrived too.
    big["big"] = {{.step = {.out = std::string(1'000'000, 'x'), .exit_code = 5}}};
    start({ready("20080411")}, big);
    // Losing data at the close is a matter of timing, so one good run would say little.
    for (int i = 0; i < 3; ++i) {
        const Outcome o = adb({"shell", "big"});
        // Comparing sizes keeps a failure message to two numbers.
        EXPECT_EQ(o.out.size(), 1'000'000u);
        EXPECT_EQ(o.status, 5);
    }
}

TEST_F(AdbTestServerTest, CommandsReadAndSetDeviceVariables) {
    Commands c;
    // Order matters: the conditional response comes first, and the unconditional one answers in
    // every other state.
    c["screen_standby status"] = {
        {.when = {{"screen", "asleep"}}, .step = {.out = "screen=asleep\n"}},
        {.step = {.out = "screen=awake\n"}}};
    c["screen_standby on"] = {{.step = {.set = {{"screen", "asleep"}}, .set_after = 200ms}}};
    // Due long after the checks that follow, to show that a scheduled change stays without effect
    // until its time.
    c["screen_standby someday"] = {{.step = {.set = {{"screen", "asleep"}}, .set_after = 60s}}};
    Device d = ready("20080411");
    d.vars = {{"screen", "awake"}};
    start({d}, c);
    EXPECT_EQ(adb({"shell", "screen_standby status"}).out, "screen=awake\n");
    adb({"shell", "screen_standby someday"});  // not yet in effect
    EXPECT_EQ(adb({"shell", "screen_standby status"}).out, "screen=awake\n");
    // Reading the variable directly also applies due changes, so this shows that the change is
    // still waiting, not merely unseen by the client.
    EXPECT_EQ(harness_->server().var("20080411", "screen"), "awake");
    // Taken before the command is sent. The change falls due 200 ms after the server handles it,
    // so the lower bound below holds however slow the machine is.
    const auto t0 = std::chrono::steady_clock::now();
    adb({"shell", "screen_standby on"});
    std::string seen;
    // Asks again until the change shows. The limit is generous because each round starts a client
    // process, and it only costs time when the test fails.
    while (std::chrono::steady_clock::now() - t0 < 30s) {
        seen = adb({"shell", "screen_standby status"}).out;
        if (seen == "screen=asleep\n") break;
    }
    EXPECT_EQ(seen, "screen=asleep\n");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
    EXPECT_EQ(harness_->server().var("20080411", "screen"), "asleep");
    // The 60 s change is still pending and would overwrite this value when due; the next check
    // runs well before that.
    harness_->server().set_var("20080411", "screen", "awake");
    EXPECT_EQ(adb({"shell", "screen_standby status"}).out, "screen=awake\n");
}

// Each step changes the scene through the server's methods and then runs a new client against the
// same server, so the answers must come from the current scene and not from the starting one.
TEST_F(AdbTestServerTest, TheSceneChangesWhileTheServerRuns) {
    start({});
    harness_->server().add_device(in_state("A1", "unauthorized", "usb:1-1"));
    EXPECT_EQ(adb({"-s", "A1", "shell", "free"}).err, kUnauthorizedError);
    harness_->server().set_state("A1", "device");
    // Only the state was changed, so success shows that it is looked up anew for each request.
    EXPECT_EQ(adb({"-s", "A1", "shell", "free"}).status, 0);
    harness_->server().remove_device("A1");
    EXPECT_EQ(adb({"-s", "A1", "shell", "free"}).err, "error: device 'A1' not found\n");
}

TEST_F(AdbTestServerTest, AStoppedServerEndsADelayedAnswerAndTheClientExits) {
    Commands slow;
    slow["slow"] = {{.step = {.out = "late\n", .delay = 60s}}};
    start({ready("20080411")}, slow);
    // A second thread is needed, because the adb call below blocks this one until the client ends.
    std::thread stopper([this] {
        // Once the command has reached the device, the answer is what is being waited for.
        while (harness_->server().shell_requests().empty()) std::this_thread::sleep_for(10ms);
        harness_->server().stop();
    });
    // The time limit lies under the 60 s delay, so a server that ignored the stop could not pass
    // by answering late.
    const Outcome o = adb({"shell", "slow"}, 50s);
    stopper.join();
    // Well short of the 60 s the answer would have taken, with room for a slow machine.
    EXPECT_LT(o.took, 40s) << "the client waited for the answer's delay";
    EXPECT_EQ(o.out, "");  // a dropped connection looks like success to the client
    EXPECT_EQ(o.status, 0);
}

TEST_F(AdbTestServerTest, AHostRequestCanBeDelayed) {
    // Builds the harness by hand, because start has no way to pass host delays.
    Script s;
    s.devices = {ready("20080411")};
    // The key is the request exactly as the client sends it for "devices -l"; the version query
    // before it is not delayed.
    s.host_delays["host:devices-l"] = 400ms;
    auto h = Harness::start(std::move(s));
    ASSERT_TRUE(h) << h.error();
    harness_ = std::move(*h);
    const Outcome o = adb({"devices", "-l"});
    EXPECT_GE(o.took, 400ms);
    // The delayed answer still has to be complete, not cut short.
    EXPECT_NE(o.out.find("20080411"), std::string::npos);
}

TEST_F(AdbTestServerTest, WithoutAServerTheClientFailsAndStartsNone) {
    start({});
    const int port = harness_->port();
    // The Server's destructor will call stop again, which returns at once.
    harness_->server().stop();  // nothing listens on the port any more
    const Outcome o = adb({"devices", "-l"});
    EXPECT_EQ(o.status, 1);
    // The client gives up with its own message, so only a part of it is compared.
    EXPECT_NE(o.err.find("cannot start server on remote host"), std::string::npos) << o.err;
    EXPECT_EQ(client_processes(port), std::vector<int>());
    EXPECT_TRUE(std::filesystem::is_empty(harness_->dir() / "home"));  // no keys, no daemon
}

// Sets values that differ from an absent field's, so a key that is read into the wrong place or
// skipped shows up. The second half checks the three kinds of error: unknown key, wrong type and
// bad syntax.
TEST(AdbTestScript, JsonFormReadsEveryFieldAndRefusesTypos) {
    auto s = script_from_json(R"({
      "devices": [{"serial": "A1", "state": "device", "devpath": "usb:1-2", "model": "M",
                   "features": "cmd", "transport_id": 7, "vars": {"screen": "awake"},
                   "commands": {"x": [{"when": {"screen": "asleep"}, "stdout": "zz"},
                                      {"stdout": "o", "stderr": "e", "exit": 4, "delay_ms": 5,
                                       "drop": true, "vanish": true, "set": {"screen": "asleep"},
                                       "set_after_ms": 9}]}}],
      "commands": {"reboot efex": {"refuse": true}},
      "default": {"stderr": "none\n", "exit": 1},
      "host_delays_ms": {"host:devices-l": 250}})");
    ASSERT_TRUE(s) << s.error();
    ASSERT_EQ(s->devices.size(), 1u);
    const Device& d = s->devices[0];
    EXPECT_EQ(d.transport_id, 7u);
    EXPECT_EQ(d.features, "cmd");
    EXPECT_EQ(d.vars.at("screen"), "awake");
    const auto& x = d.commands.at("x");
    // An array keeps its order, which decides which response is tried first.
    ASSERT_EQ(x.size(), 2u);
    EXPECT_EQ(x[0].when.at("screen"), "asleep");
    EXPECT_EQ(x[1].step.out, "o");
    EXPECT_EQ(x[1].step.err, "e");
    EXPECT_EQ(x[1].step.exit_code, 4);
    EXPECT_EQ(x[1].step.delay, 5ms);
    EXPECT_TRUE(x[1].step.drop && x[1].step.vanish);
    EXPECT_EQ(x[1].step.set.at("screen"), "asleep");
    EXPECT_EQ(x[1].step.set_after, 9ms);
    // Written in the script as a single object and read as a list of one.
    EXPECT_TRUE(s->commands.at("reboot efex")[0].step.refuse);
    EXPECT_EQ(s->fallback.exit_code, 1);
    EXPECT_EQ(s->host_delays.at("host:devices-l"), 250ms);

    // The message has to lead to the place: the index of the device and the misspelt key.
    EXPECT_EQ(script_from_json(R"({"devices": [{"serial": "A", "comands": {}}]})").error(),
              "devices[0]: unknown key \"comands\"");
    // Here the place is the command's name, since commands are keyed by text and have no index.
    EXPECT_EQ(script_from_json(R"({"commands": {"free": {"stdout": 5}}})").error(),
              "commands \"free\": \"stdout\" has the wrong type");
    EXPECT_EQ(script_from_json("{").error(), "script: not valid JSON");
}

TEST(AdbTestServerProgram, ServesAScriptFileUntilTerminated) {
    // mkdtemp replaces the X's in place, so it needs a writable string, and the path is taken from
    // it only afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "adb-prog-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const std::filesystem::path dir = tmpl;
    std::ofstream(dir / "script.json")
        << R"({"devices": [{"serial": "S1"}], "commands": {"free": {"stdout": "heap\n"}}})";
    const std::string program = ADB_TEST_SERVER, wrapper = (dir / "adb").string(),
                      script = (dir / "script.json").string();
    // The array holds pointers into the strings above, which must live until the child has called
    // execv. It is built before the fork, so the child has only system calls left to make.
    std::vector<char*> argv = {
        const_cast<char*>(program.c_str()), const_cast<char*>("--client-wrapper"),
        const_cast<char*>(wrapper.c_str()), const_cast<char*>(script.c_str()), nullptr};
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::execv(argv[0], argv.data());
        ::_exit(99);
    }
    ::close(fds[1]);
    // The parent's copy of the write end is closed by now. If the program ends without printing,
    // fgets therefore returns null and does not wait forever.
    FILE* out = ::fdopen(fds[0], "r");
    char line[64] = {};
    // Blocks until the program prints its first line, so the client is not started before the port
    // has been announced.
    ASSERT_NE(std::fgets(line, sizeof line, out), nullptr);
    std::fclose(out);
    int port = 0;
    EXPECT_EQ(std::sscanf(line, "listening on %d", &port), 1) << line;
    // Runs the wrapper whose path was given to the program, with the client's usual arguments.
    const Outcome o = testing::run({wrapper, "-s", "S1", "shell", "free"}, dir);
    EXPECT_EQ(o, (Outcome{"heap\n", "", 0}));
    ::kill(pid, SIGTERM);
    int status = -1;
    ::waitpid(pid, &status, 0);
    // SIGTERM has to lead to a normal exit with 0; death by the signal itself would fail
    // WIFEXITED. A failed execv would show up as exit status 99.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(client_processes(port), std::vector<int>());
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace adbtest
