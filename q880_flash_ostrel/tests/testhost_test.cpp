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
#include "platform/process.hpp"
#include "shell/asset_table.hpp"
#include "test_support.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define Q880_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define Q880_UNDER_ASAN 1
#endif
#endif
#ifndef Q880_UNDER_ASAN
#define Q880_UNDER_ASAN 0
#endif

namespace ostrel {
namespace {

class TestHostTest : public ::testing::Test {
  protected:
    void SetUp() override { start({}); }
    void TearDown() override {
        if (host_) {
            ::kill(static_cast<pid_t>(host_->pid()), SIGTERM);
            auto st = host_->wait_for(std::chrono::seconds(10));
            EXPECT_TRUE(st && *st && (*st)->as_code() == 0);
        }
    }
    void start(std::vector<std::string> args) {
        platform::SpawnOptions o;
        o.program = OSTREL_TESTHOST;
        o.args = std::move(args);
        o.stderr_mode = platform::Stdio::Inherit;
        o.kill_with_parent = true;
        auto c = platform::ChildProcess::spawn(o);
        ASSERT_TRUE(c) << c.error();
        auto out = c->take_stdout();
        std::string line;
        char ch;
        while (::read(out.get(), &ch, 1) == 1 && ch != '\n') line += ch;
        host_.emplace(std::move(*c));
        ASSERT_TRUE(line.starts_with("http://127.0.0.1:")) << line;
        url_ = line;
        const auto q = line.find("?token=");
        origin_ = line.substr(0, line.find("/index.html"));
        token_ = line.substr(q + 7);
        out_ = std::move(out);
    }
    Reply invoke(const Json& call, std::vector<std::string> extra = {}) {
        extra.push_back("X-Q880-Token: " + token_);
        extra.push_back("Content-Type: application/json");
        return http("POST", origin_ + "/__q880/invoke", extra, call.dump());
    }
    Json value_of(const Json& call) {
        auto r = invoke(call);
        EXPECT_EQ(r.status, 200) << r.body;
        return Json::parse(r.body, nullptr, false);
    }

    std::optional<platform::ChildProcess> host_;
    platform::UniqueFd out_;
    std::string url_, origin_, token_;
};

TEST_F(TestHostTest, RefusesRequestsWithoutTheTokenOrFromElsewhere) {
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
    for (const auto& c : cases) {
        auto r = http(c.method, origin_ + c.path, c.headers, R"({"cmd":"get_settings"})");
        EXPECT_EQ(r.status, 403) << c.what << ": " << r.body;
    }
}

TEST_F(TestHostTest, ServesThePageAndSetsTheTokenCookie) {
    auto index = http("GET", url_);
    ASSERT_EQ(index.status, 200);
    EXPECT_NE(index.headers.find("Set-Cookie: q880_token=" + token_ +
                                 "; HttpOnly; SameSite=Strict; Path=/"),
              std::string::npos)
        << index.headers;
    EXPECT_NE(index.headers.find("text/html"), std::string::npos);
    auto want = assets::get_asset(assets::embedded_assets().map, "/index.html");
    ASSERT_TRUE(want);
    EXPECT_EQ(index.body, std::string(want->begin(), want->end()));
    const std::string cookie = "Cookie: q880_token=" + token_;
    for (const auto& entry : assets::embedded_assets().map.entries) {
        auto r = http("GET", origin_ + std::string(entry.path), {cookie});
        EXPECT_EQ(r.status, 200) << entry.path;
    }
    EXPECT_EQ(http("GET", origin_ + "/no/such.js", {cookie}).status, 404);
    EXPECT_EQ(http("DELETE", origin_ + "/index.html", {cookie}).status, 405);
}

TEST_F(TestHostTest, CommandsAnswerOkOrError) {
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
    EXPECT_EQ(invoke(Json{{"args", Json::object()}}).status, 400);
}

TEST_F(TestHostTest, DialogsAnswerFromTheScript) {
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
    std::atomic<bool> connected{false};
    std::string stream;
    std::mutex m;
    std::thread reader([&] {
        CURL* c = curl_easy_init();
        const std::string url = origin_ + "/__q880/events?token=" + token_;
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 15000L);
        struct Ctx {
            std::string* out;
            std::mutex* m;
            std::atomic<bool>* connected;
        } ctx{&stream, &m, &connected};
        curl_easy_setopt(
            c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* d) -> size_t {
                auto* x = static_cast<Ctx*>(d);
                std::lock_guard lock(*x->m);
                x->out->append(p, s * n);
                *x->connected = true;
                // Enough once the emitted event is in.
                return x->out->find("\"kind\":\"event\"") != std::string::npos ? 0 : s * n;
            });
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &ctx);
        curl_easy_perform(c);
        curl_easy_cleanup(c);
    });
    ASSERT_TRUE(testing::eventually([&] { return connected.load(); }, std::chrono::seconds(30)));
    auto id = value_of(Json{{"cmd", "plugin:event|listen"}, {"args", {{"event", "hwtest:item"}}}});
    ASSERT_EQ(id["ok"], true);
    // Not listened to: not sent.
    http("POST", origin_ + "/__q880/test/emit", {"X-Q880-Token: " + token_},
         R"({"event": "flash:log", "payload": {"line": "x"}})");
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
    testing::write_script(dir / "kaldurcli",
                          "echo $$ > " + pidfile.string() + "\nsleep 300\necho 'kaldurcli 0.2.4'");
    const Json settings = {{"kaldurcli_path", (dir / "kaldurcli").string()},
                           {"adb_path", ""},
                           {"extra_firmware_dirs", Json::array()}};
    Json saved;
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration save_took{};
    std::atomic<bool> save_answered{false};
    std::thread saver([&] {
        saved = value_of(Json{{"cmd", "save_settings"}, {"args", {{"settings", settings}}}});
        save_took = std::chrono::steady_clock::now() - start;
        save_answered = true;
    });
    ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(pidfile); }));
    EXPECT_EQ(value_of(Json{{"cmd", "get_settings"}}), (Json{{"ok", true}, {"value", settings}}));
    EXPECT_FALSE(save_answered.load()) << "answered only after the slow call";
    saver.join();
    // The version query is given up after 10 s and the tool killed.
    EXPECT_GE(save_took, std::chrono::seconds(9));
    EXPECT_LT(save_took, std::chrono::seconds(60));
    ASSERT_EQ(saved["ok"], true) << saved.dump();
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
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Json::parse(r.body, nullptr, false),
              (Json{{"ok", false},
                    {"error",
                     "invalid args `settings` for command `save_settings`: recursion limit "
                     "exceeded"}}));
    EXPECT_EQ(value_of(Json{{"cmd", "get_settings"}})["ok"], true);
}

// Peak resident memory of a process, in KiB.
long peak_rss_kib(std::uint32_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    }
    return -1;
}

TEST_F(TestHostTest, ARequestWithoutTheTokenIsRefusedBeforeItsBodyIsRead) {
    const long before = peak_rss_kib(host_->pid());
    ASSERT_GT(before, 0);
    const int port = std::stoi(origin_.substr(origin_.rfind(':') + 1));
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
    const std::string head = fmt::format(
        "POST /__q880/invoke HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: "
        "application/json\r\nContent-Length: {}\r\n\r\n",
        port, size);
    ASSERT_EQ(::send(sock.get(), head.data(), head.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(head.size()));
    const std::string chunk(1 << 20, ' ');
    for (std::size_t sent = 0; sent < size; sent += chunk.size()) {
        if (::send(sock.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
    }
    char reply[64] = {};
    ASSERT_GT(::recv(sock.get(), reply, sizeof reply - 1, 0), 0);
    EXPECT_TRUE(std::string_view(reply).starts_with("HTTP/1.1 403")) << reply;
#if !Q880_UNDER_ASAN
    // Under ASan every drained and freed piece stays in the allocator's quarantine, so the
    // host's memory says nothing about what it keeps.
    EXPECT_LT(peak_rss_kib(host_->pid()) - before, 64 * 1024);
#endif
}

TEST(TestHostStartTest, DialogAnswersFromAFile) {
    testing::TempDir dir;
    testing::write_file(dir / "answers.json", R"(["/picked/folder"])");
    platform::SpawnOptions o;
    o.program = OSTREL_TESTHOST;
    o.args = {"--dialog-answers", (dir / "answers.json").string()};
    o.kill_with_parent = true;
    o.kill_on_drop = true;
    auto c = platform::ChildProcess::spawn(o);
    ASSERT_TRUE(c);
    auto out = c->take_stdout();
    std::string line;
    char ch;
    while (::read(out.get(), &ch, 1) == 1 && ch != '\n') line += ch;
    const auto origin = line.substr(0, line.find("/index.html"));
    const auto token = line.substr(line.find("?token=") + 7);
    auto r = http("POST", origin + "/__q880/invoke", {"X-Q880-Token: " + token},
                  R"({"cmd": "plugin:dialog|open", "args": {"options": {"directory": true}}})");
    EXPECT_EQ(Json::parse(r.body, nullptr, false),
              (Json{{"ok", true}, {"value", "/picked/folder"}}));
}

}  // namespace
}  // namespace ostrel
