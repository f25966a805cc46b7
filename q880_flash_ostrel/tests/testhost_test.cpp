// The loopback test host as the page's browser tests use it: token, Host and Origin checks, the
// assets, commands by POST, events over Server-Sent Events, scripted dialogs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "loopback_http.hpp"
#include "platform/proc_table.hpp"
#include "platform/process.hpp"
#include "shell/asset_table.hpp"
#include "test_support.hpp"

#if defined(__SANITIZE_ADDRESS__)
// Starts the test host as a separate process for each test and talks to it over HTTP and raw
// sockets. The host prints one line with its address and token, which the fixture splits into the
// parts that invoke() and the other requests use. Further tests put it under load with slow tools,
// deep JSON, large bodies and a page that stops reading, and watch its memory and descriptors
// through /proc. The sanitizer switches defined first leave out memory limits and shrink the loads
// where such builds would distort them.
#define Q880_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test sits in an #if of its own because a preprocessor without __has_feature could
// not parse it in the same condition as defined().
#define Q880_UNDER_ASAN 1
#endif
#endif
#ifndef Q880_UNDER_ASAN
// Both switches end up as 0 or 1 and are never left undefined, because they are used in C++
// expressions as well as in #if lines.
#define Q880_UNDER_ASAN 0
#endif
#if defined(__SANITIZE_THREAD__)
#define Q880_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define Q880_UNDER_TSAN 1
#endif
#endif
#ifndef Q880_UNDER_TSAN
#define Q880_UNDER_TSAN 0
#endif

namespace ostrel {
namespace {

using testing::own_pid_namespace_possible;
using testing::read_line;

// Gives each test a running host and ends it afterwards. A test that needs other start options
// calls stop() and then start() again, and TearDown stops whichever host is current.
class TestHostTest : public ::testing::Test {
  protected:
    void SetUp() override { start({}); }
    void TearDown() override { stop(); }
    // The signal goes to pid_, the host itself, while the wait is on host_, the direct child. The
    // two differ when unshare stands in between. An exit code other than 0, or no exit within 60
    // seconds, fails the test. Without a host_ there is nothing to do, as after a start that
    // failed early.
    void stop() {
        if (!host_) return;
        ::kill(static_cast<pid_t>(pid_), SIGTERM);
        auto st = host_->wait_for(std::chrono::seconds(60));
        EXPECT_TRUE(st && *st && (*st)->as_code() == 0);
        host_.reset();
    }
    // With `own_pids`, the host runs in a PID namespace of its own where the system allows one:
    // its look for another flasher then sees only its own processes, not the flashers other
    // tests on the machine run at the same time.
    void start(std::vector<std::string> args, bool own_pids = false) {
        platform::SpawnOptions o;
        o.program = OSTREL_TESTHOST;
        o.args = std::move(args);
        if (own_pids && own_pid_namespace_possible()) {
            // The host's path goes behind "--" and ahead of its own arguments, and only then does
            // unshare become the program. --kill-child makes the host end with the wrapper,
            // because the parent link set below concerns the direct child only.
            o.args.insert(o.args.begin(),
                          {"-Urpf", "--mount-proc", "--kill-child", "--", o.program.string()});
            o.program = "/usr/bin/unshare";
        }
        o.stderr_mode = platform::Stdio::Inherit;
        o.kill_with_parent = true;
        auto c = platform::ChildProcess::spawn(o);
        ASSERT_TRUE(c) << c.error();
        // The pipe must be taken out before *c is moved into host_.
        auto out = c->take_stdout();
        // Blocks until the host has printed its address line, or until its output ends.
        const std::string line = read_line(out);
        host_.emplace(std::move(*c));
        pid_ = host_->pid();
        if (o.program == "/usr/bin/unshare") {
            // The child started is now unshare, so the host is looked up as that process's child.
            // The signal in stop() and the /proc readings would otherwise hit the wrapper.
            for (const auto& p : platform::list_processes()) {
                if (p.ppid == host_->pid() && p.name.starts_with("q880_flash_ost")) pid_ = p.pid;
            }
            ASSERT_NE(pid_, host_->pid()) << "the host in its namespace was not found";
        }
        ASSERT_TRUE(line.starts_with("http://127.0.0.1:")) << line;
        url_ = line;
        const auto q = line.find("?token=");
        origin_ = line.substr(0, line.find("/index.html"));
        token_ = line.substr(q + 7);
        // Keeps the read end open for the host's lifetime, so that anything it prints later does
        // not meet a closed pipe.
        out_ = std::move(out);
    }
    Reply invoke(const Json& call, std::vector<std::string> extra = {}) {
        extra.push_back("X-Q880-Token: " + token_);
        extra.push_back("Content-Type: application/json");
        return http("POST", origin_ + "/__q880/invoke", extra, call.dump());
    }
    // A refused command also comes with status 200 and says so in "ok". Parsing is done without
    // exceptions, so a body that is not JSON gives a discarded value and a failed comparison.
    Json value_of(const Json& call) {
        auto r = invoke(call);
        EXPECT_EQ(r.status, 200) << r.body;
        return Json::parse(r.body, nullptr, false);
    }

    // Empty before a start has succeeded and after stop(), which is what stop() tests.
    std::optional<platform::ChildProcess> host_;
    std::uint32_t pid_ = 0;  // the host's own
    platform::UniqueFd out_;
    std::string url_, origin_, token_;
};

TEST_F(TestHostTest, RefusesRequestsWithoutTheTokenOrFromElsewhere) {
    // The real port goes into the Host headers below, so that only the host name in them is wrong.
    const std::string port = origin_.substr(origin_.rfind(':') + 1);
    struct Case {
        std::string what, method, path;
        std::vector<std::string> headers;
    } cases[] = {
        {"no token", "GET", "/index.html", {}},
        {"wrong token", "GET", "/index.html?token=" + std::string(token_.size(), '0'), {}},
        {"short token", "GET", "/index.html?token=" + token_.substr(1), {}},
        {"foreign host", "GET", "/index.html?token=" + token_, {"Host: evil.example:" + port}},
        {"localhost by name", "GET", "/index.html?token=" + token_, {"Host: localhost:" + port}},
        {"foreign origin",
         "POST",
         "/__q880/invoke",
         {"X-Q880-Token: " + token_, "Origin: http://evil.example"}},
        {"invoke without token", "POST", "/__q880/invoke", {}},
        {"events without token", "GET", "/__q880/events", {}},
        {"asset without cookie", "GET", "/index.html", {"Cookie: q880_token=nope"}},
    };
    // The same body goes with every case, GET included. It is a command that a request with the
    // token gets answered.
    for (const auto& c : cases) {
        auto r = http(c.method, origin_ + c.path, c.headers, R"({"cmd":"get_settings"})");
        EXPECT_EQ(r.status, 403) << c.what << ": " << r.body;
    }
}

TEST_F(TestHostTest, ServesThePageAndSetsTheTokenCookie) {
    // The token is in the query only this once. The requests for the assets below carry just the
    // cookie.
    auto index = http("GET", url_);
    ASSERT_EQ(index.status, 200);
    EXPECT_NE(index.headers.find("Set-Cookie: q880_token=" + token_ +
                                 "; HttpOnly; SameSite=Strict; Path=/"),
              std::string::npos)
        << index.headers;
    EXPECT_NE(index.headers.find("text/html"), std::string::npos);
    // The expected page comes from the asset table linked into this test, so the comparison covers
    // every byte of the body.
    auto want = assets::get_asset(assets::embedded_assets().map, "/index.html");
    ASSERT_TRUE(want);
    EXPECT_EQ(index.body, std::string(want->begin(), want->end()));
    const std::string cookie = "Cookie: q880_token=" + token_;
    for (const auto& entry : assets::embedded_assets().map.entries) {
        auto r = http("GET", origin_ + std::string(entry.path), {cookie});
        EXPECT_EQ(r.status, 200) << entry.path;
    }
    // With a valid cookie the refusals are the ordinary ones: 404 for an unknown path and 405 for
    // a method that is not served.
    EXPECT_EQ(http("GET", origin_ + "/no/such.js", {cookie}).status, 404);
    EXPECT_EQ(http("DELETE", origin_ + "/index.html", {cookie}).status, 405);
}

TEST_F(TestHostTest, CommandsAnswerOkOrError) {
    // Empty settings are expected from a freshly started host, so nothing saved by another test's
    // host may carry over.
    EXPECT_EQ(
        value_of(Json{{"cmd", "get_settings"}}),
        Json::parse(
            R"({"ok":true,"value":{"kaldurcli_path":"","adb_path":"","extra_firmware_dirs":[]}})"));
    EXPECT_EQ(value_of(Json{{"cmd", "nope"}, {"args", Json::object()}}),
              (Json{{"ok", false}, {"error", "Command nope not found"}}));
    EXPECT_EQ(value_of(Json{{"cmd", "plugin:updater|check"}}),
              (Json{{"ok", false}, {"error", "Command plugin:updater|check not allowed by ACL"}}));
    EXPECT_EQ(value_of(Json{{"cmd", "plugin:app|version"}}),
              (Json{{"ok", true}, {"value", "1.1.0"}}));
    EXPECT_EQ(
        value_of(Json{{"cmd", "save_settings"}, {"args", Json::object()}}),
        (Json{{"ok", false}, {"error", "command save_settings missing required key settings"}}));
    // A call without "cmd" is a malformed request and gets 400, unlike an unknown command, which
    // is answered with 200 and an error text.
    EXPECT_EQ(invoke(Json{{"args", Json::object()}}).status, 400);
}

TEST_F(TestHostTest, DialogsAnswerFromTheScript) {
    // The answers form one queue shared by open and save and are used in order. The third dialog
    // finds it empty and gets null.
    auto set = http("POST", origin_ + "/__q880/test/dialogs", {"X-Q880-Token: " + token_},
                    R"({"answers": ["/fw/q880.img", "/out/r.md"]})");
    ASSERT_EQ(set.status, 200) << set.body;
    EXPECT_EQ(value_of(Json{{"cmd", "plugin:dialog|open"},
                            {"args", {{"options", {{"title", "选择固件"}}}}}}),
              (Json{{"ok", true}, {"value", "/fw/q880.img"}}));
    EXPECT_EQ(
        value_of(Json{{"cmd", "plugin:dialog|save"}, {"args", {{"options", Json::object()}}}}),
        (Json{{"ok", true}, {"value", "/out/r.md"}}));
    EXPECT_EQ(value_of(Json{{"cmd", "plugin:dialog|open"}, {"args", Json::object()}}),
              (Json{{"ok", true}, {"value", nullptr}}));
}

TEST_F(TestHostTest, EventsArriveOverServerSentEvents) {
    // The flag is atomic because the main thread polls it without the lock. The text itself is
    // guarded by m, as the reader appends to it from curl's callback.
    std::atomic<bool> connected{false};
    std::string stream;
    std::mutex m;
    std::thread reader([&] {
        CURL* c = curl_easy_init();
        const std::string url = origin_ + "/__q880/events?token=" + token_;
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        // Keeps proxy settings in the environment from diverting the loopback request.
        curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
        // Bounds the transfer, so that join() returns even if the event never arrives.
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 15000L);
        struct Ctx {
            std::string* out;
            std::mutex* m;
            std::atomic<bool>* connected;
        } ctx{&stream, &m, &connected};
        // The plus sign turns the lambda into a plain function pointer. curl_easy_setopt takes
        // variable arguments, so no conversion would happen by itself, and for the same reason the
        // lambda captures nothing and gets its state through CURLOPT_WRITEDATA.
        curl_easy_setopt(
            c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* d) -> size_t {
                auto* x = static_cast<Ctx*>(d);
                std::lock_guard lock(*x->m);
                // The search below runs over the whole text gathered so far, so an event split
                // between two callbacks is still found. Returning 0 for a non-empty piece makes
                // curl abort the transfer, and that ends the reader thread.
                x->out->append(p, s * n);
                *x->connected = true;
                // Enough once the emitted event is in.
                return x->out->find("\"kind\":\"event\"") != std::string::npos ? 0 : s * n;
            });
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &ctx);
        curl_easy_perform(c);
        curl_easy_cleanup(c);
    });
    // Waits for the first bytes of the stream, so that the events are not emitted before there is
    // a connection to carry them.
    ASSERT_TRUE(testing::eventually([&] { return connected.load(); }, std::chrono::seconds(30)));
    auto id = value_of(Json{{"cmd", "plugin:event|listen"}, {"args", {{"event", "hwtest:item"}}}});
    ASSERT_EQ(id["ok"], true);
    // Not listened to: not sent.
    http("POST", origin_ + "/__q880/test/emit", {"X-Q880-Token: " + token_},
         R"({"event": "flash:log", "payload": {"line": "x"}})");
    // Emitted after flash:log on purpose: the reader stops once this one is in, so a wrongly sent
    // flash:log would have come earlier and be in the text.
    auto emitted =
        http("POST", origin_ + "/__q880/test/emit", {"X-Q880-Token: " + token_},
             R"({"event": "hwtest:item", "payload": {"id": "display", "status": "pass"}})");
    ASSERT_EQ(emitted.status, 200);
    reader.join();
    std::lock_guard lock(m);
    EXPECT_NE(
        stream.find(
            R"(data: {"kind":"event","event":"hwtest:item","payload":{"id":"display","status":"pass"}})"),
        std::string::npos)
        << stream;
    EXPECT_EQ(stream.find("flash:log"), std::string::npos);
}

TEST_F(TestHostTest, ASlowToolHoldsUpNoOtherCall) {
    // A configured "kaldurcli" that does not end for minutes.
    testing::TempDir dir;
    const auto pidfile = dir / "tool.pid";
    // The shell writes its own process id before it sleeps, so the file's existence proves that
    // the tool has been started.
    testing::write_script(dir / "kaldurcli",
                          "echo $$ > " + pidfile.string() + "\nsleep 300\necho 'kaldurcli 0.2.4'");
    const Json settings = {{"kaldurcli_path", (dir / "kaldurcli").string()},
                           {"adb_path", ""},
                           {"extra_firmware_dirs", Json::array()}};
    Json saved;
    // Taken before the thread starts, so the measured time covers the whole call.
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration save_took{};
    std::atomic<bool> save_answered{false};
    std::thread saver([&] {
        saved = value_of(Json{{"cmd", "save_settings"}, {"args", {{"settings", settings}}}});
        save_took = std::chrono::steady_clock::now() - start;
        // Set last, after the answer and its duration are stored.
        save_answered = true;
    });
    ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(pidfile); }));
    // The new settings are already visible while the save call is still waiting for the tool's
    // version.
    EXPECT_EQ(value_of(Json{{"cmd", "get_settings"}}), (Json{{"ok", true}, {"value", settings}}));
    EXPECT_FALSE(save_answered.load()) << "answered only after the slow call";
    // saved and save_took are plain variables written by the thread, so they may be read only
    // after the join.
    saver.join();
    // The version query is given up after 10 s and the tool killed.
    EXPECT_GE(save_took, std::chrono::seconds(9));
    EXPECT_LT(save_took, std::chrono::seconds(60));
    ASSERT_EQ(saved["ok"], true) << saved.dump();
    // A tool that does not answer keeps its place in the settings. Only its version is null.
    EXPECT_EQ(saved["value"]["kaldurcli"], (dir / "kaldurcli").string());
    EXPECT_TRUE(saved["value"]["kaldurcli_version"].is_null());
    pid_t tool = 0;
    std::ifstream(pidfile) >> tool;
    EXPECT_TRUE(testing::eventually([&] { return !testing::process_alive(tool); }));
}

TEST_F(TestHostTest, ArgumentsNestedTooDeeplyAreRefusedAndTheHostLivesOn) {
    // 60,000 levels in 120 KB.
    const std::string body = R"({"cmd":"save_settings","args":{"settings":)" +
                             std::string(60000, '[') + std::string(60000, ']') + "}}";
    auto r = http("POST", origin_ + "/__q880/invoke",
                  {"X-Q880-Token: " + token_, "Content-Type: application/json"}, body);
    // Status 200 shows that the refusal is the command's own error and not a failed request.
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Json::parse(r.body, nullptr, false),
              (Json{{"ok", false},
                    {"error",
                     "invalid args `settings` for command `save_settings`: recursion limit "
                     "exceeded"}}));
    // A second call proves that the process survived the deep input.
    EXPECT_EQ(value_of(Json{{"cmd", "get_settings"}})["ok"], true);
}

// Peak resident memory of a process, in KiB.
long peak_rss_kib(std::uint32_t pid) {
    // VmHWM is a high-water mark that does not fall when memory is freed, so the difference of two
    // readings also shows a peak in between.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // Six characters are the length of "VmHWM:". stol skips the blanks in front of the number
        // and stops at the unit.
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    }
    // Reached when the process is gone or the line is missing. Callers that need a real value must
    // check for it.
    return -1;
}

TEST_F(TestHostTest, ARequestWithoutTheTokenIsRefusedBeforeItsBodyIsRead) {
    const long before = peak_rss_kib(pid_);
    ASSERT_GT(before, 0);
    const int port = std::stoi(origin_.substr(origin_.rfind(':') + 1));
    // A raw socket lets the test go on sending the body whatever the host does with it.
    platform::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(sock);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A host that stops reading must not hold the test up.
    timeval tv{5, 0};
    ::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // 256 MiB announced and sent as far as the host takes it.
    constexpr std::size_t size = 256u << 20;
    // The header carries no token and announces 268,435,456 bytes, so the host can refuse before
    // any of the body has arrived.
    const std::string head = fmt::format(
        "POST /__q880/invoke HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: "
        "application/json\r\nContent-Length: {}\r\n\r\n",
        port, size);
    ASSERT_EQ(::send(sock.get(), head.data(), head.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(head.size()));
    const std::string chunk(1 << 20, ' ');
    // Up to 256 pieces of 1 MiB. A failed send ends the loop without failing the test, since the
    // host may close early or stop reading.
    for (std::size_t sent = 0; sent < size; sent += chunk.size()) {
        if (::send(sock.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
    }
    // Zeroed, and filled with at most 63 bytes, so the text stays terminated when it is viewed as
    // a string.
    char reply[64] = {};
    ASSERT_GT(::recv(sock.get(), reply, sizeof reply - 1, 0), 0);
    EXPECT_TRUE(std::string_view(reply).starts_with("HTTP/1.1 403")) << reply;
#if !Q880_UNDER_ASAN
    // Under ASan every drained and freed piece stays in the allocator's quarantine, so the
    // host's memory says nothing about what it keeps.
    EXPECT_LT(peak_rss_kib(pid_) - before, 64 * 1024);
#endif
}

int open_fds(std::uint32_t pid) {
    int n = 0;
    for ([[maybe_unused]] const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        ++n;
    }
    return n;
}

TEST_F(TestHostTest, ConnectionsThatClientsCloseAreClosedByTheHost) {
    // Each call on a connection of its own, kept alive by the client and then closed by it.
    EXPECT_EQ(value_of(Json{{"cmd", "get_settings"}})["ok"], true);
    // Measured after a first call, so descriptors the host opens once and keeps are already
    // counted.
    const int before = open_fds(pid_);
    for (int i = 0; i < 60; ++i) {
        EXPECT_EQ(invoke(Json{{"cmd", "get_settings"}}).status, 200);
    }
    int now = 0;
    // The host may notice a closed connection a little later, so the count is polled. Two extra
    // descriptors are tolerated, while keeping all 60 connections would be far above that. now
    // holds the last count for the message.
    EXPECT_TRUE(testing::eventually([&] { return (now = open_fds(pid_)) <= before + 2; }))
        << before << " descriptors before, " << now << " after 60 closed connections";
}

// A raw connection to the event stream that reads only when the test says so, like a page that
// has stopped taking events.
class StalledEventStream {
  public:
    // The buffer size is set before connecting, because the receive window offered to the host
    // follows from it. The constructor only sends the request and reads nothing.
    StalledEventStream(int port, const std::string& token)
        : sock_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        // A small receive buffer: the host meets a full connection soon.
        const int small = 4096;
        ::setsockopt(sock_.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        timeval tv{10, 0};
        ::setsockopt(sock_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Stays false if either the connection or the sending of the request fails, and tests must
        // check it before going on.
        connected_ = ::connect(sock_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        const std::string request = fmt::format(
            "GET /__q880/events?token={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", token, port);
        connected_ = connected_ && ::send(sock_.get(), request.data(), request.size(),
                                          MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    }
    bool connected() const { return connected_; }
    // Reads on until `done` holds for the events so far (the payloads of `event`), or 60 s.
    template <class Done>
    std::vector<Json> read_until(Done done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        char buffer[65536];
        // done is asked before each read, so a condition that already holds returns at once.
        // Messages gathered by an earlier call stay in the list.
        while (!done(messages_) && std::chrono::steady_clock::now() < until) {
            const ssize_t n = ::recv(sock_.get(), buffer, sizeof buffer, 0);
            // The end of the stream, an error or ten seconds of silence stops the reading before
            // the 60 seconds are over.
            if (n <= 0) break;
            pending_.append(buffer, static_cast<std::size_t>(n));
            // Only complete lines are taken out. The rest stays in pending_ until the next read
            // completes it.
            for (std::size_t at; (at = pending_.find("\n")) != std::string::npos;) {
                const std::string line = pending_.substr(0, at);
                pending_.erase(0, at + 1);
                // Lines without "data: ", such as chunk sizes and blank separators, are skipped.
                const auto data = line.find("data: ");
                if (data == std::string::npos) continue;
                Json m = Json::parse(line.substr(data + 6), nullptr, false);
                if (!m.is_discarded()) messages_.push_back(std::move(m));
            }
        }
        return messages_;
    }

  private:
    platform::UniqueFd sock_;
    bool connected_ = false;
    std::string pending_;  // chunk sizes and event lines, as they come
    std::vector<Json> messages_;
};

TEST_F(TestHostTest, AFloodingFlasherNeitherSwampsTheHostNorHoldsUpTheAnswer) {
    stop();
    // The flash is meant to run to its end, so the host must not see flashers started by other
    // tests. Hence the PID namespace.
    start({}, true);
    testing::TempDir dir;
    // Random bytes, lines as long as the host keeps (more than the connection can take while
    // the page reads nothing), long lines that CR redraws, then a real end. A sanitizer build,
    // where the memory is not measured and parsing is slow, sends fewer random bytes.
    constexpr bool kSanitized = Q880_UNDER_ASAN || Q880_UNDER_TSAN;
    // The script answers the scan and version queries briefly and floods on any other arguments.
    // The text goes through fmt::format, so the one pair of braces is the number of random bytes,
    // and any further brace in the script would have to be doubled. The long lines alone make 600
    // times 16,000 bytes, about 9.6 MB.
    testing::write_script(dir / "flood-flasher", fmt::format(R"sh(case " $* " in
*" scan -l "*) printf 'Scanning USB devices...\n\nNo devices found.\n'; exit 0;;
*" --version "*) echo 'kaldurcli 0.2.4'; exit 0;;
esac
head -c {} /dev/urandom
yes "$(head -c 16000 /dev/zero | tr '\0' y)" | head -n 600
i=0; while [ $i -lt 10 ]; do head -c 200000 /dev/zero | tr '\0' '#'; printf '\r'; i=$((i+1)); done
echo '[OKAY] All partitions flashed successfully'
exit 0)sh",
                                                             kSanitized ? 500000 : 2000000));
    testing::write_script(dir / "adb", "printf 'List of devices attached\\n\\n'");
    testing::write_file(dir / "fw.img", std::string(4096, 'x'));
    const Json settings = {{"kaldurcli_path", (dir / "flood-flasher").string()},
                           {"adb_path", (dir / "adb").string()},
                           {"extra_firmware_dirs", Json::array()}};
    ASSERT_EQ(value_of(Json{{"cmd", "save_settings"}, {"args", {{"settings", settings}}}})["ok"],
              true);
    const int port = std::stoi(origin_.substr(origin_.rfind(':') + 1));
    StalledEventStream page(port, token_);
    ASSERT_TRUE(page.connected());
    for (const char* event : {"flash:progress", "flash:log"}) {
        ASSERT_EQ(
            value_of(Json{{"cmd", "plugin:event|listen"}, {"args", {{"event", event}}}})["ok"],
            true);
    }
    // The flash may start only once the host counts this page among its event streams. Otherwise
    // the output could go by with nobody connected, and no backlog would build up.
    ASSERT_TRUE(testing::eventually([&] {
        return value_of(Json{{"cmd", "plugin:app|version"}})["ok"] == true &&
               Json::parse(
                   http("GET", origin_ + "/__q880/test/stats", {"X-Q880-Token: " + token_}).body,
                   nullptr, false)["event_streams"] == 1;
    }));
    [[maybe_unused]] const long rss_before = peak_rss_kib(pid_);
    const Json request = {{"firmware_path", (dir / "fw.img").string()},
                          {"mode", "full_erase"},
                          {"verify", true},
                          {"post_action", "reboot"},
                          {"auto_enter_efex", false},
                          {"backend", "auto"}};
    // Answered while the page takes nothing.
    const auto r = http(
        "POST", origin_ + "/__q880/invoke",
        {"X-Q880-Token: " + token_, "Content-Type: application/json"},
        Json{{"cmd", "start_flash_firmware"}, {"args", {{"request", request}}}}.dump(), 120000);
    ASSERT_EQ(r.status, 200) << r.body;
    const Json answer = Json::parse(r.body, nullptr, false);
    // The outer "ok" says the command returned a value, the inner one that the flash itself
    // succeeded.
    ASSERT_EQ(answer["ok"], true) << r.body;
    EXPECT_EQ(answer["value"]["ok"], true) << r.body;
    EXPECT_EQ(answer["value"]["exit_code"], 0);

    const Json stats =
        Json::parse(http("GET", origin_ + "/__q880/test/stats", {"X-Q880-Token: " + token_}).body,
                    nullptr, false);
    const auto& backlog = stats["event_backlog"];
    // Proves that the flood really reached the limit. Without dropped lines the bound checked next
    // would say nothing.
    EXPECT_GT(backlog["dropped"].get<std::uint64_t>(), 0u) << stats.dump();
    // What waited never went past the droppable lines' bound and a few snapshots (each at most
    // a console line of 16 KiB, escaped).
    EXPECT_LT(backlog["peak_bytes"].get<std::uint64_t>(), 2u << 20) << stats.dump();
#if !Q880_UNDER_ASAN
    // Everything the flasher printed, kept as events, would be tens of MiB.
    EXPECT_LT(peak_rss_kib(pid_) - rss_before, 16 * 1024);
#endif

    // The page takes up again: a note says how many lines it missed, and the run's closing
    // snapshot comes last.
    auto closed = [](const std::vector<Json>& ms) {
        // The run counts as closed only while the newest message is an inactive progress snapshot,
        // so a log line arriving after it would make this false again.
        return !ms.empty() && ms.back()["event"] == "flash:progress" &&
               ms.back()["payload"]["active"] == false;
    };
    const auto messages = page.read_until(closed);
    ASSERT_TRUE(closed(messages)) << messages.size() << " events";
    EXPECT_EQ(messages.back()["payload"]["stage"], "done");
    EXPECT_EQ(messages.back()["payload"]["success"], true);
    bool noted = false;
    for (const Json& m : messages) {
        // Progress payloads have no "line", and the default text keeps them from matching. The
        // number of skipped lines in the note varies, so only the text around it is compared.
        const std::string line = m["payload"].value("line", "");
        noted = noted || (line.starts_with("[Q880 Ostrel] 输出过快，界面来不及显示，已略过 ") &&
                          line.ends_with(" 行日志"));
    }
    EXPECT_TRUE(noted);
}

TEST_F(TestHostTest, TheEventStreamLetsGoOfWhatItHasSent) {
    EventStream stream(origin_, token_);
    // The stream must be open before anything is emitted, because the count below has to match
    // event by event.
    ASSERT_TRUE(testing::eventually([&] { return stream.connected(); }));
    ASSERT_EQ(
        value_of(Json{{"cmd", "plugin:event|listen"}, {"args", {{"event", "hwtest:item"}}}})["ok"],
        true);
    [[maybe_unused]] const long before = peak_rss_kib(pid_);
    // 48 MiB through the stream; a sanitizer build, where the memory is not measured, sends less.
    const int events = Q880_UNDER_ASAN || Q880_UNDER_TSAN ? 8 : 192;
    // Each event carries 256 KiB, so 192 of them make 48 MiB, and the 8 of a sanitizer build make
    // 2 MiB.
    const std::string payload(256 * 1024, 'p');
    const std::string body =
        Json{{"event", "hwtest:item"}, {"payload", {{"raw_output", payload}}}}.dump();
    // One at a time, each taken by the page before the next: nothing waits to be sent, and what
    // the host still holds is what it has sent.
    for (int i = 0; i < events; ++i) {
        ASSERT_EQ(
            http("POST", origin_ + "/__q880/test/emit", {"X-Q880-Token: " + token_}, body).status,
            200);
        // The exact count also catches an event that is delivered twice.
        ASSERT_TRUE(
            testing::eventually([&] { return stream.count() == static_cast<std::size_t>(i + 1); },
                                std::chrono::seconds(20)))
            << stream.count();
    }
#if !Q880_UNDER_ASAN
    // The limit of 24 MiB is half of what was sent, so a host that kept all sent events would
    // exceed it.
    EXPECT_LT(peak_rss_kib(pid_) - before, 24 * 1024);
#endif
}

// Stands outside the fixture because the answers file has to be given on the command line at
// start.
TEST(TestHostStartTest, DialogAnswersFromAFile) {
    testing::TempDir dir;
    testing::write_file(dir / "answers.json", R"(["/picked/folder"])");
    platform::SpawnOptions o;
    o.program = OSTREL_TESTHOST;
    o.args = {"--dialog-answers", (dir / "answers.json").string()};
    o.kill_with_parent = true;
    // Nothing here stops the host explicitly. It ends when c goes out of scope, so c has to live
    // until the reply is in.
    o.kill_on_drop = true;
    auto c = platform::ChildProcess::spawn(o);
    ASSERT_TRUE(c);
    const std::string line = read_line(c->take_stdout());
    const auto origin = line.substr(0, line.find("/index.html"));
    const auto token = line.substr(line.find("?token=") + 7);
    // No answers were posted beforehand, so the value can only come from the file.
    auto r = http("POST", origin + "/__q880/invoke", {"X-Q880-Token: " + token},
                  R"({"cmd": "plugin:dialog|open", "args": {"options": {"directory": true}}})");
    EXPECT_EQ(Json::parse(r.body, nullptr, false),
              (Json{{"ok", true}, {"value", "/picked/folder"}}));
}

}  // namespace
}  // namespace ostrel
