// The update commands against the scripted HTTPS server on loopback: the check's outcomes, the
// installation's gates (nothing is installed unless every one passes, and the task permit is
// free after every failure), the progress sent on the channel, and the real restart.
#include "ostrel_update/ostrel_update.hpp"

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <tuple>

#include <gtest/gtest.h>
#include <q880/https/test_server.hpp>

#include "core/worker_pool.hpp"
#include "ostrel_update/package_install.hpp"
#include "platform/process.hpp"
#include "update_test_support.hpp"

namespace ostrel::ostrel_update {
namespace {

using q880::testsupport::Framing;
using q880::testsupport::HttpsTestServer;
using q880::testsupport::Response;
using q880::testsupport::ServerIdentity;
using q880::testsupport::test_certs;
using testing::base64;
using testing::fixture;
namespace fs = std::filesystem;

// The default endpoint and the routes that serve the manifest both use this path; a difference
// between them would leave the check without its manifest.
constexpr const char* kManifestPath = "/q880/ostrel/latest.json";

// Runs the commands with a real HTTPS client and faked side effects. Tests change the members
// below, and options() turns them into UpdaterOptions each time a command asks, so a change takes
// effect at the next command without rebuilding anything. The hooks write what they were asked to
// do into installed_, restarted_ and exits_.
class UpdateCommandsTest : public ::testing::Test {
  protected:
    UpdateCommandsTest()
        : sink_(std::make_shared<testing::RecordingSink>()),
          app_(sink_, app_info(), std::nullopt, pool_) {
        // The running copy: an archive install unless a test says otherwise.
        testing::write_install(dir_ / "q880", "old program");
    }

    // Version 1.1.0 is the baseline of the tests: 1.2.0 is an update, while 1.0.9 and 1.1.0 itself
    // are not.
    static AppInfo app_info() {
        AppInfo info;
        info.product_name = "Q880 Flash Ostrel";
        info.version = "1.1.0";
        info.package_name = "q880-flash-ostrel";
        return info;
    }

    // The options of the shipped program, pointed at the loopback server.
    UpdaterOptions options() {
        UpdaterOptions o;
        // The fallback list is built even when endpoints_ is set, since value_or evaluates its
        // argument first, so server_ has to exist at every call. An empty list in endpoints_
        // counts as set and reaches the updater as it is.
        o.config.endpoints =
            endpoints_.value_or(std::vector<std::string>{server_->url(kManifestPath)});
        o.config.pubkey = base64(fixture("test.pub"));
        o.config.install_mode = "passive";
        o.current_version = current_version_;
        // The package kind is read from disk at each call, so a test that rewrites or removes the
        // kind file changes what the next command sees.
        o.words = {"linux", "x86_64", read_package_kind(dir_ / "q880")};
        o.http.ca_bundle = test_certs().ca;
        o.http.stall_limit = stall_limit_;
        o.http.low_speed = low_speed_;
        o.install_prefix = dir_ / "q880";
        o.archive_kind = "tgz";
        // Stands in for the unpacking. The bytes are copied because a span does not own them, and
        // they are recorded before the result is returned, so a failing installation still leaves
        // an entry.
        o.install_package = [this](std::span<const std::uint8_t> bytes, std::string_view version) {
            installed_.emplace_back(bytes.begin(), bytes.end());
            installed_versions_.emplace_back(version);
            return install_result_;
        };
        // A real exec that succeeds does not come back. Here an empty optional means there was no
        // error, and a string is the reason why the program could not be started.
        o.process.exec = [this](const fs::path& program) -> std::optional<std::string> {
            restarted_.push_back(program);
            return std::nullopt;
        };
        // Only notes the code; really exiting would end the whole test run.
        o.process.exit = [this](int code) { exits_.push_back(code); };
        return o;
    }

    // The hooks hold a pointer to the fixture, so an environment must not be used after the
    // fixture is gone.
    UpdateEnvironment env() {
        UpdateEnvironment e;
        e.options = [this](const AppHandle&) { return options(); };
        e.detect_foreign_flasher = [this]() -> std::optional<std::string> {
            // Each scan takes the next entry of foreign_, and scans past its end find nothing.
            // With {false, true} the first scan is clear and the second reports a flasher.
            const std::size_t call = foreign_calls_++;
            if (call < foreign_.size() && foreign_[call]) return std::string("kaldurcli (PID 1)");
            return std::nullopt;
        };
        return e;
    }

    // "json <object>" or "error: <text>".
    std::string check() {
        // Turns both outcomes into one string, so that the tables can list a manifest next to a
        // single expected text.
        auto r = check_ostrel_update(app_, env());
        return r ? "json " + to_json(*r).dump() : "error: " + r.error();
    }

    // Progress goes to channel 7, the id that progress() expects on every message.
    std::string install(const std::string& version) {
        auto r = install_update(app_, state_, version, app_.channel(7), env());
        return r ? "ok" : r.error();
    }

    // A manifest offering `version` with the package at /pkg and the given signature.
    void offer(const std::string& version, const std::string& package,
               const std::string& signature_file, Response package_response = {}) {
        // The only platform entry is the one for the tgz archive. The complete signature file is
        // Base64 encoded into the manifest, not just a line of it.
        Json m = {{"version", version},
                  {"notes", "新版本"},
                  {"pub_date", "2024-12-17T10:00:00Z"},
                  {"platforms",
                   {{"linux-x86_64-tgz",
                     {{"url", server_->url("/pkg")}, {"signature", base64(signature_file)}}}}}};
        server_->set_route(kManifestPath, Response::ok(m.dump()));
        // The body is replaced here, so callers use package_response only for the status, framing,
        // pieces and delays.
        package_response.body = std::make_shared<const std::string>(package);
        server_->set_route("/pkg", package_response);
    }

    // Returns the values of every installation since the fixture was made, because nothing clears
    // the sink between calls.
    std::vector<Json> progress() const {
        std::vector<Json> values;
        for (const auto& [id, payload] : sink_->channel_messages) {
            EXPECT_EQ(id, 7u);
            values.push_back(payload);
        }
        return values;
    }

    // Relative to the install prefix; the refusal for a copy of unknown origin quotes the same
    // path.
    static constexpr const char* kKindFile = "lib/q880-flash-ostrel/package-kind";
    testing::TempDir dir_;
    // Stays unset except in the dripping test, which is the one that needs a minimum transfer
    // rate.
    std::optional<http::ClientOptions::LowSpeed> low_speed_;
    std::unique_ptr<HttpsTestServer> server_ = std::make_unique<HttpsTestServer>();
    std::optional<std::vector<std::string>> endpoints_;
    std::string current_version_ = "1.1.0";
    // Far above what a busy machine's handshake takes, unless a test is about the stall.
    std::chrono::milliseconds stall_limit_ = std::chrono::seconds(30);
    // The pool and the sink have to be declared before app_, because members are built in this
    // order and app_ receives both in its constructor.
    WorkerPool pool_{2};
    std::shared_ptr<testing::RecordingSink> sink_;
    AppHandle app_;
    // Holds the task permit. It lives as long as the fixture, so a permit lost in one table row
    // would show up in the rows after it.
    AppState state_;
    std::vector<bool> foreign_;
    std::size_t foreign_calls_ = 0;
    tl::expected<void, std::string> install_result_{};
    std::vector<std::vector<std::uint8_t>> installed_;
    std::vector<std::string> installed_versions_;
    std::vector<fs::path> restarted_;
    std::vector<int> exits_;
};

// One manifest answer per row. A version that is not newer ends as "nothing available" without a
// platform match, as the 1.0.9 row with empty platforms shows. Malformed entries are still errors
// then: version 1.0.0 with an entry lacking its signature fails.
TEST_F(UpdateCommandsTest, CheckOutcomes) {
    const std::string none = R"(json {"current":"1.1.0","available":null,"notes":null})";
    const std::string prefix = "error: 无法检查 Ostrel 更新：";
    // Closes the JSON object. Rows that append it leave their own text open after the last field,
    // so the two halves form one manifest without a platforms table.
    const std::string url = R"(, "url": "https://u.example/p.tgz", "signature": "c2ln"})";
    auto json = [](const std::string& text) { return Response::ok(text); };
    // Of the version rows, v1.1.0 equals the running version once the "v" is dropped, and
    // 1.1.0-rc.1 ranks below it, so neither is offered. 1.1.0+2 is offered because build metadata
    // counts in the comparison. A manifest may also carry its version under "name".
    const std::vector<std::pair<Response, std::string>> cases = {
        {Response::with_status(204), none},
        {Response::with_status(404, "not here"),
         prefix + "Could not fetch a valid release JSON from the remote"},
        {Response::with_status(500),
         prefix + "Could not fetch a valid release JSON from the remote"},
        {json("<!DOCTYPE html><html><body>Maintenance</body></html>"),
         prefix + "error decoding response body: [json.exception.parse_error.101] parse error at "
                  "line 1, column 1"},
        {json(R"({"version": "v1.1.0", "platforms": {}})"), none},
        {json(R"({"version": "1.0.9", "platforms": {}})"), none},
        {json(R"({"version": "v1.2.0", "notes": "修复\n两处问题")" + url),
         R"(json {"current":"1.1.0","available":"1.2.0","notes":"修复\n两处问题"})"},
        {json(R"({"name": "1.2.0")" + url),
         R"(json {"current":"1.1.0","available":"1.2.0","notes":null})"},
        {json(R"({"version": "1.2"})"), prefix + "unexpected end of input while parsing patch"},
        {json(R"({"version": "1.2.0-beta.1")" + url),
         R"(json {"current":"1.1.0","available":"1.2.0-beta.1","notes":null})"},
        {json(R"({"version": "1.1.0-rc.1")" + url), none},
        {json(R"({"version": "1.1.0+2")" + url),
         R"(json {"current":"1.1.0","available":"1.1.0+2","notes":null})"},
        {json(R"({"version": "1.0.0", "platforms": {"windows-x86_64": {"url": "https://h/x"}}})"),
         prefix + "missing field `signature`"},
        {json(R"({"version": "1.2.0", "pub_date": "yesterday")" + url),
         prefix + "invalid value for `pub_date`: the year could not be parsed"},
        {json(R"({"version": "1.0.0", "signature": "s"})"),
         prefix + "the `url` field was not set on the updater response"},
        {json(R"({"version": "1.2.0", "platforms": {"windows-x86_64-nsis": {"url": "https://h",
              "signature": "s"}}})"),
         prefix + "None of the fallback platforms `[\"linux-x86_64-tgz\", \"linux-x86_64\"]` were "
                  "found in the response `platforms` object"},
    };
    for (const auto& [response, expected] : cases) {
        // Setting the route again replaces the answer of the previous row. Only the start of the
        // result is compared, so rows can leave out the tail of long parser messages.
        server_->set_route(kManifestPath, response);
        const auto got = check();
        EXPECT_EQ(got.substr(0, expected.size()), expected) << got;
    }
    // Every request asked for JSON and named the updater.
    for (const auto& r : server_->requests()) {
        EXPECT_EQ(r.header("Accept"), "application/json");
        EXPECT_EQ(r.header("User-Agent"), "q880-flash-ostrel-updater/1.1.0");
    }
}

// Set-up errors, such as no endpoints or plain http, come without the Chinese prefix that failures
// of the check itself carry.
TEST_F(UpdateCommandsTest, SetUpAndTransportFailures) {
    server_->set_route(kManifestPath, Response::with_status(204));
    // An empty list, not an unset one: an unset endpoints_ would fall back to the test server.
    endpoints_ = std::vector<std::string>{};
    EXPECT_EQ(check(), "error: Updater does not have any endpoints set.");
    endpoints_ = std::vector<std::string>{"http://127.0.0.1/q880/ostrel/latest.json"};
    EXPECT_EQ(check(),
              "error: The configured updater endpoint must use a secure protocol like `https`.");
    // Address variables are filled in both spellings; the version's "+" is encoded.
    current_version_ = "1.1.0+b1";
    // The second placeholder is written with percent-encoded braces. With linux, x86_64 and
    // 1.1.0+b1 filled in, the path becomes /linux/x86_64/1.1.0%2Bb1, the only route set below that
    // matches it.
    endpoints_ = std::vector<std::string>{server_->url("/{{target}}/%7B%7Barch%7D%7D/") +
                                          "{{current_version}}"};
    server_->set_route("/linux/x86_64/1.1.0%2Bb1", Response::with_status(204));
    EXPECT_EQ(check(), R"(json {"current":"1.1.0+b1","available":null,"notes":null})");
    current_version_ = "1.1.0";
    // A 204 ends the check: later endpoints are not asked.
    endpoints_ = std::vector<std::string>{server_->url(kManifestPath), server_->url("/second")};
    EXPECT_EQ(check(), R"(json {"current":"1.1.0","available":null,"notes":null})");
    EXPECT_EQ(server_->request_count("/second"), 0u);
    // A failed connection is remembered; a later endpoint's manifest clears it.
    HttpsTestServer untrusted(ServerIdentity::untrusted);
    endpoints_ = std::vector<std::string>{untrusted.url(kManifestPath)};
    const auto tls = check();
    EXPECT_TRUE(tls.starts_with("error: 无法检查 Ostrel 更新：")) << tls;
    // The server may count the broken handshake a moment after the client has returned its error,
    // so the count is polled rather than read once.
    EXPECT_TRUE(testing::eventually([&] { return untrusted.handshake_failures() == 1; }));
    server_->set_route("/second", Response::ok(R"({"version": "1.0.0", "platforms": {}})"));
    // The order matters: the failing endpoint comes first, so the result can only come from the
    // second one. Its version 1.0.0 is older than the running one, hence nothing is available.
    endpoints_ = std::vector<std::string>{untrusted.url(kManifestPath), server_->url("/second")};
    EXPECT_EQ(check(), R"(json {"current":"1.1.0","available":null,"notes":null})");
}

// The whole successful path: check, download in pieces, signature, installation, restart.
TEST_F(UpdateCommandsTest, AVerifiedPackageIsInstalledAndTheProgramRestarted) {
    const auto package = fixture("payload.bin");
    Response r;
    r.pieces = {10, 7};
    // The manifest says v1.2.0 while the caller asks for 1.2.0. The match is made on the version's
    // canonical text, which has no "v".
    offer("v1.2.0", package, fixture("payload.bin.minisig"), r);
    EXPECT_EQ(install("1.2.0"), "ok");
    ASSERT_EQ(installed_.size(), 1u);
    EXPECT_EQ(std::string(installed_[0].begin(), installed_[0].end()), package);
    // The package must hold the version it was offered as.
    EXPECT_EQ(installed_versions_, std::vector<std::string>{"1.2.0"});
    EXPECT_EQ(restarted_, std::vector<fs::path>{dir_ / "q880/bin/q880_flash_ostrel"});
    // The exec hook reported no error, so the fallback that ends the process must not run.
    EXPECT_TRUE(exits_.empty());
    // One value per chunk, never falling, 100 at the end.
    const auto values = progress();
    // With fewer than two values the loop below would compare nothing and pass without showing any
    // order.
    ASSERT_GE(values.size(), 2u);
    for (std::size_t i = 1; i < values.size(); ++i) {
        EXPECT_LE(values[i - 1].get<int>(), values[i].get<int>());
    }
    EXPECT_EQ(values.back(), Json(100));
    // The legacy signature form is accepted as well.
    installed_.clear();
    offer("1.2.0", package, fixture("payload.bin.legacy.minisig"));
    EXPECT_EQ(install("1.2.0"), "ok");
    // The list was emptied before the second run, so the one entry belongs to the package with the
    // legacy signature.
    EXPECT_EQ(installed_.size(), 1u);
}

// By the time of the restart the new files are in place, so the old process does not carry on: it
// exits with code 1.
TEST_F(UpdateCommandsTest, ARestartThatCannotStartTheProgramEndsThisOne) {
    offer("1.2.0", fixture("payload.bin"), fixture("payload.bin.minisig"));
    UpdateEnvironment e = env();
    // Starts from the fixture's options and replaces only exec, so the recording hooks for
    // installation and exit stay active.
    e.options = [this](const AppHandle&) {
        UpdaterOptions o = options();
        o.process.exec = [](const fs::path&) -> std::optional<std::string> {
            return std::string("No such file or directory (os error 2)");
        };
        return o;
    };
    // The command still reports success because the fake exit returns; the failed start shows only
    // in the exit code recorded below.
    EXPECT_TRUE(install_update(app_, state_, "1.2.0", app_.channel(7), e));
    EXPECT_EQ(installed_.size(), 1u);
    EXPECT_EQ(exits_, std::vector<int>{1});
}

// Each row breaks one condition and leaves the others intact, so the expected message tells which
// gate refused.
TEST_F(UpdateCommandsTest, NothingIsInstalledUnlessEveryGatePasses) {
    const auto package = fixture("payload.bin");
    const auto sig = fixture("payload.bin.minisig");
    std::string tampered = package;
    // Flipping one bit keeps the length the same, so the signature is the only thing that can
    // notice the change.
    tampered[5] ^= 0x20;
    std::string comment = sig;
    // Alters the text of the signature file without changing its length. If the word were not in
    // the fixture, replace would throw, so the row cannot pass on an unaltered file.
    comment.replace(comment.find("hashed"), 6, "HASHED");
    const std::string download = "下载或校验 Ostrel 更新失败：";
    // arrange runs inside the loop, after the state has been reset. Doing that work while the
    // table is built would let later rows overwrite the routes of earlier ones.
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string version;
        std::string expected;
    };
    // The requested version is compared as exact text with what a fresh check offers. "v1.2.0" and
    // " 1.2.0" are therefore refused although 1.2.0 is on offer, and so is a newer 1.3.0 that the
    // user has not confirmed.
    const std::vector<Case> cases = {
        {"tampered package", [&] { offer("1.2.0", tampered, sig); }, "1.2.0",
         download + "the signature does not match the update package"},
        {"wrong key", [&] { offer("1.2.0", package, fixture("payload.bin.other.minisig")); },
         "1.2.0",
         download + "the signature was made with another key (key id 21FB0581538EF78C, expected "
                    "5B55E9290BE2E562)"},
        {"tampered trusted comment", [&] { offer("1.2.0", package, comment); }, "1.2.0",
         download + "the signature's trusted comment has been altered"},
        {"bad Base64",
         [&] {
             // Sets up the package route first; the manifest is then replaced by one whose
             // signature cannot be decoded.
             offer("1.2.0", package, sig);
             Json m = {
                 {"version", "1.2.0"}, {"url", server_->url("/pkg")}, {"signature", "not*base64"}};
             server_->set_route(kManifestPath, Response::ok(m.dump()));
         },
         "1.2.0", download + "the signature is not valid Base64"},
        {"package missing", [&] { offer("1.2.0", package, sig, Response::with_status(404)); },
         "1.2.0", download + "HTTP status 404 Not Found (" + server_->url("/pkg") + ")"},
        {"leading v", [&] { offer("1.2.0", package, sig); }, "v1.2.0",
         "更新版本已变化，请再次检查"},
        {"spaces", [&] { offer("1.2.0", package, sig); }, " 1.2.0", "更新版本已变化，请再次检查"},
        {"another newer version", [&] { offer("1.3.0", package, sig); }, "1.2.0",
         "更新版本已变化，请再次检查"},
        {"no longer newer", [&] { offer("1.1.0", package, sig); }, "1.1.0",
         "更新版本已变化，请再次检查"},
        {"204 now", [&] { server_->set_route(kManifestPath, Response::with_status(204)); }, "1.2.0",
         "更新版本已变化，请再次检查"},
        {"check fails", [&] { server_->set_route(kManifestPath, Response::with_status(500)); },
         "1.2.0", "无法检查 Ostrel 更新：Could not fetch a valid release JSON from the remote"},
        {"foreign flasher at the start",
         [&] {
             offer("1.2.0", package, sig);
             foreign_ = {true};
         },
         "1.2.0", "检测到外部烧录正在进行，请等待烧录结束"},
        {"foreign flasher after the download",
         [&] {
             // The first scan, before the check, is clear and the second, after the download,
             // finds a flasher. The package has been fetched and verified by then, yet it must not
             // be installed.
             offer("1.2.0", package, sig);
             foreign_ = {false, true};
         },
         "1.2.0", "下载期间开始了外部烧录，请在烧录完成后重试"},
        {"install fails",
         [&] {
             offer("1.2.0", package, sig);
             install_result_ = tl::unexpected(std::string("disk full"));
         },
         "1.2.0", "无法安装 Ostrel 更新：disk full"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        foreign_.clear();
        // The scan counter must go back to zero: left at the earlier rows' count, it would point
        // past a script such as {true}, and the flasher would not be reported.
        foreign_calls_ = 0;
        install_result_ = {};
        installed_.clear();
        server_->clear_requests();
        c.arrange();
        EXPECT_EQ(install(c.version), c.expected);
        // One available permit means the failed command gave it back; a leak would block every
        // later update and flash until the program is restarted.
        EXPECT_EQ(state_.task_permit.available(), 1u);
        // restarted_ is not cleared between rows, so this covers the rows already run as well.
        EXPECT_TRUE(restarted_.empty());
        // This row is the exception because the fake installer records the package before it
        // returns its error.
        if (c.name != "install fails") {
            EXPECT_TRUE(installed_.empty());
        }
        // The first scan comes before any network traffic, so not even the manifest may have been
        // requested.
        if (c.name == "foreign flasher at the start") {
            EXPECT_TRUE(server_->requests().empty());
        }
    }
}

// The permit is the first gate: with it taken, neither the process scan nor the server is reached.
TEST_F(UpdateCommandsTest, AHeldPermitRefusesAtOnce) {
    offer("1.2.0", fixture("payload.bin"), fixture("payload.bin.minisig"));
    // The permit stays taken for as long as this object holds it; reset gives it back.
    auto held = state_.task_permit.try_acquire();
    ASSERT_TRUE(held);
    EXPECT_EQ(install("1.2.0"), "烧录或更新正在进行，请等待当前任务结束");
    EXPECT_TRUE(server_->requests().empty());
    EXPECT_EQ(foreign_calls_, 0u);
    held.reset();
    // A check needs no permit.
    held = state_.task_permit.try_acquire();
    EXPECT_EQ(check(), R"(json {"current":"1.1.0","available":"1.2.0","notes":"新版本"})");
}

// The real process scan: a kaldurcli that this program did not start, flashing.
TEST_F(UpdateCommandsTest, ARunningForeignFlasherRefusesTheInstallation) {
    // The offer is valid in every respect, so the scan is the only thing that can refuse.
    offer("1.2.0", fixture("payload.bin"), fixture("payload.bin.minisig"));
    // The scan looks at running processes, so a script with the flasher's name that merely sleeps
    // is enough. It has to outlast the checks below.
    testing::write_script(dir_ / "kaldurcli", "sleep 30\n");
    platform::SpawnOptions spawn;
    spawn.program = dir_ / "kaldurcli";
    spawn.args = {"flash", "-m", "full_erase", "fw.img"};
    spawn.stdout_mode = spawn.stderr_mode = platform::Stdio::Null;
    // Ends the script when flasher goes out of scope, also when an ASSERT leaves the test early.
    spawn.kill_on_drop = true;
    auto flasher = platform::ChildProcess::spawn(spawn);
    ASSERT_TRUE(flasher) << flasher.error();
    // The child may not be visible to the scan right after spawn returns, so the test waits until
    // the same function that the command uses has found it.
    ASSERT_TRUE(testing::eventually([&] { return ostrel::detect_foreign_flasher().has_value(); }));
    UpdateEnvironment e = env();
    // Replaces the scripted answers with the production scan; everything else stays faked.
    e.detect_foreign_flasher = &ostrel::detect_foreign_flasher;
    auto got = install_update(app_, state_, "1.2.0", app_.channel(7), e);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "检测到外部烧录正在进行，请等待烧录结束");
    EXPECT_TRUE(server_->requests().empty());
    EXPECT_EQ(state_.task_permit.available(), 1u);
}

// The server goes silent in the middle of the package. The installation has to end with a download
// error, give the permit back and install nothing.
TEST_F(UpdateCommandsTest, AStalledServerIsGivenUpInBoundedTime) {
    const auto package = fixture("payload.bin");
    Response r;
    // Pieces of 8 bytes with a stall after 16 let some progress through before the silence.
    r.pieces = {8};
    r.stall_after = 16;
    offer("1.2.0", package, fixture("payload.bin.minisig"), r);
    // A stall limit that a busy machine spends on the check's handshake never reaches the
    // package: it runs again with a longer one.
    std::string got;
    constexpr std::chrono::seconds kLimits[] = {std::chrono::seconds(2), std::chrono::seconds(8),
                                                std::chrono::seconds(32)};
    for (const auto limit : kLimits) {
        stall_limit_ = limit;
        const auto start = std::chrono::steady_clock::now();
        got = install("1.2.0");
        const auto took = std::chrono::steady_clock::now() - start;
        // An error from the check means that the limit expired too early, so the next longer one
        // is tried: 2, 8, then 32 seconds. The last limit does not retry; its error reaches the
        // assertions below and fails the test.
        if (got.starts_with("无法检查 Ostrel 更新：") && limit != std::end(kLimits)[-1]) continue;
        // The server would hold the transfer until it stops.
        EXPECT_LT(took, limit + std::chrono::seconds(30));
        break;
    }
    EXPECT_TRUE(got.starts_with("下载或校验 Ostrel 更新失败：")) << got;
    EXPECT_EQ(state_.task_permit.available(), 1u);
    EXPECT_TRUE(installed_.empty());
    // The values sent before the stall.
    const auto values = progress();
    EXPECT_FALSE(values.empty());
    // The sink also keeps the values of attempts that were repeated, and none of them may claim a
    // finished download.
    for (const auto& v : values) EXPECT_LT(v.get<int>(), 100);
}

// A server that sends a byte now and then never falls silent for the stall limit; the
// low-speed limit ends it.
TEST_F(UpdateCommandsTest, ADrippingServerIsGivenUpInBoundedTime) {
    Response r;
    // A first piece of 16 KiB gets the transfer going, then single bytes follow 100 ms apart. That
    // is about 10 bytes per second, far below the 1024 required, while each gap is much shorter
    // than the 30 second stall limit.
    r.pieces = {16 * 1024, 1};
    r.piece_delay = std::chrono::milliseconds(100);
    // The content does not fit the signature, which does not matter here: the transfer is cut off
    // before there is a whole package to verify.
    offer("1.2.0", std::string(64 * 1024, 'x'), fixture("payload.bin.minisig"), r);
    // A window that a busy machine spends on the check's handshake never reaches the package:
    // it runs again with a longer one.
    std::string got;
    constexpr std::chrono::seconds kWindows[] = {std::chrono::seconds(1), std::chrono::seconds(4),
                                                 std::chrono::seconds(16)};
    for (const auto window : kWindows) {
        // The window is the only thing that changes between attempts. It is also part of the
        // expected message: 1 second appears there as 1000 ms.
        low_speed_ = http::ClientOptions::LowSpeed{.bytes_per_second = 1024, .window = window};
        const auto start = std::chrono::steady_clock::now();
        got = install("1.2.0");
        const auto took = std::chrono::steady_clock::now() - start;
        // Only an error from the check is worth another attempt; any other result is judged at
        // once, and so is the result of the longest window.
        if (got.starts_with("无法检查 Ostrel 更新：") && window != std::end(kWindows)[-1]) continue;
        EXPECT_EQ(got,
                  "下载或校验 Ostrel 更新失败：fewer than 1024 bytes per second received over " +
                      std::to_string(std::chrono::milliseconds(window).count()) + " ms");
        // The drip would last for hours.
        EXPECT_LT(took, window + std::chrono::seconds(30));
        break;
    }
    EXPECT_EQ(state_.task_permit.available(), 1u);
    EXPECT_TRUE(installed_.empty());
}

// A copy that the archive cannot replace is told so before anything is downloaded, and the
// check says why no update reaches it.
TEST_F(UpdateCommandsTest, ACopyThatCannotReplaceItselfLearnsSoBeforeTheDownload) {
    // The expected reasons contain this path, so they are put together at run time from the
    // temporary directory.
    const auto prefix = dir_ / "q880";
    const std::string deb = prefix.string() +
                            " was installed from a `deb` package; update it with the system's "
                            "package manager";
    const std::string unknown = prefix.string() +
                                " was not installed from the update archive, so it cannot be "
                                "replaced (no lib/q880-flash-ostrel/package-kind there)";
    // An empty kind stands for a copy with no kind file at all. It comes second because it only
    // removes the file that the deb row has written.
    const std::pair<std::string, std::string> cases[] = {{"deb", deb}, {"", unknown}};
    for (const auto& [kind, why] : cases) {
        SCOPED_TRACE(kind);
        if (kind.empty()) {
            fs::remove(prefix / kKindFile);
        } else {
            testing::write_install(prefix, "deb program", kind);
        }
        // The archive's own entry only: the check names the reason, not the platform keys.
        server_->clear_requests();
        // This manifest has an entry for the tgz archive only, which neither copy can use.
        offer("1.2.0", fixture("payload.bin"), fixture("payload.bin.minisig"));
        EXPECT_EQ(check(), "error: 无法检查 Ostrel 更新：version 1.2.0 is available, but " + why);
        // A manifest with the generic entry offers it; the install refuses before the download.
        Json m = {{"version", "1.2.0"},
                  {"platforms",
                   {{"linux-x86_64",
                     {{"url", server_->url("/pkg")},
                      {"signature", base64(fixture("payload.bin.minisig"))}}}}}};
        // The package route from the offer above stays in place, so a download would succeed if
        // one were attempted. The zero count below therefore shows that the refusal came first.
        server_->set_route(kManifestPath, Response::ok(m.dump()));
        EXPECT_EQ(check(), R"(json {"current":"1.1.0","available":"1.2.0","notes":null})");
        EXPECT_EQ(install("1.2.0"), "无法安装 Ostrel 更新：" + why);
        EXPECT_EQ(server_->request_count("/pkg"), 0u);
        EXPECT_TRUE(installed_.empty());
        EXPECT_EQ(state_.task_permit.available(), 1u);
    }
}

// A chunked response does not announce its length, so there is no total to take a percentage of,
// and the channel carries null instead of a guess.
TEST_F(UpdateCommandsTest, ProgressWithoutATotalIsNull) {
    const auto package = fixture("payload.bin");
    Response r = Response::ok("", Framing::chunked);
    r.pieces = {20};
    offer("1.2.0", package, fixture("payload.bin.minisig"), r);
    EXPECT_EQ(install("1.2.0"), "ok");
    const auto values = progress();
    EXPECT_FALSE(values.empty());
    for (const auto& v : values) EXPECT_TRUE(v.is_null());
}

TEST_F(UpdateCommandsTest, ProgressValues) {
    // The largest count that can still be multiplied by 100 in 64 bits: 184467440737095516 times
    // 100 is 18446744073709551600, just under the maximum.
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max() / 100;
    // A total of zero is treated like an unknown one. Percentages round down, so 2 of 3 gives 66
    // and one byte short of the total stays at 99. Receiving more than announced, as in 4 of 3, is
    // held at 100.
    const std::tuple<std::uint64_t, std::optional<std::uint64_t>, Json> cases[] = {
        {10, std::nullopt, nullptr},
        {10, 0, nullptr},
        {0, 57, 0},
        {1, 3, 33},
        {2, 3, 66},
        {3, 3, 100},
        {4, 3, 100},
        {57, 57, 100},
        {max, max, 100},
        {kMaxPackageBytes, kMaxPackageBytes + 1, 99},
    };
    for (const auto& [received, total, expected] : cases) {
        EXPECT_EQ(progress_value(received, total), expected) << received;
    }
}

// The limit must hold however the end of the body is shown. With chunked and close framing no
// length is announced, so only counting the received bytes can reveal the excess.
TEST_F(UpdateCommandsTest, OversizedPackagesAreRefused) {
    const std::string prefix = "下载或校验 Ostrel 更新失败：the update package is larger than ";
    // The last two rows exceed the limit by a single byte. They also show that the message writes
    // whole mebibytes as "1 MiB" and small limits in bytes.
    const std::uint64_t mib = 1024 * 1024;
    // The limit, the package's size, how its end is shown, and the answer.
    const std::tuple<std::uint64_t, std::size_t, Framing, std::string> cases[] = {
        {20, 55, Framing::content_length, "the limit of 20 bytes"},
        {20, 55, Framing::chunked, "the limit of 20 bytes"},
        {mib, mib + 1, Framing::content_length, "the limit of 1 MiB"},
        {mib, mib + 1, Framing::close, "the limit of 1 MiB"},
    };
    for (const auto& [limit, size, framing, expected] : cases) {
        UpdateEnvironment e = env();
        // Copies the row's limit into the lambda, which install_update calls later through the
        // environment.
        e.options = [this, limit = limit](const AppHandle&) {
            UpdaterOptions o = options();
            o.max_package_bytes = limit;
            return o;
        };
        Response r = Response::ok("", framing);
        r.pieces = {8192};
        // The signature belongs to another file, so getting the size error rather than a signature
        // error shows that the size is judged first.
        offer("1.2.0", std::string(size, 'x'), fixture("payload.bin.minisig"), r);
        auto got = install_update(app_, state_, "1.2.0", app_.channel(7), e);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), prefix + expected);
        EXPECT_EQ(state_.task_permit.available(), 1u);
    }
}

// Goes through the registered commands with JSON arguments, which covers the parsing of arguments
// and the form of the answers that direct calls skip.
TEST_F(UpdateCommandsTest, TheDispatcherRunsBothCommands) {
    offer("1.2.0", fixture("payload.bin"), fixture("payload.bin.minisig"));
    CommandRegistry commands;
    ostrel_update::register_commands(commands, env());
    Dispatcher dispatcher(app_, state_, std::move(commands));
    // The answer arrives through the responder, and get waits for it, so the calls run strictly
    // one after another.
    auto call = [&](const std::string& name, Json args) {
        testing::AwaitedAnswer answer;
        CommandCall c{name, std::move(args), answer.responder()};
        EXPECT_TRUE(dispatcher.dispatch_command(c));
        auto r = answer.get();
        return r ? r->dump() : "error: " + r.error();
    };
    EXPECT_EQ(call("check_ostrel_update", Json::object()),
              R"({"current":"1.1.0","available":"1.2.0","notes":"新版本"})");
    EXPECT_EQ(call("install_ostrel_update", {{"onProgress", {{"__channel", 7}}}}),
              "error: command install_ostrel_update missing required key version");
    EXPECT_EQ(call("install_ostrel_update", {{"version", 1}, {"onProgress", {{"__channel", 7}}}}),
              "error: invalid args `version` for command `install_ostrel_update`: invalid type: "
              "integer `1`, expected a string");
    // Bad arguments must not cost the permit, or the valid call that follows would be refused.
    EXPECT_EQ(state_.task_permit.available(), 1u);
    // A successful installation has no value to return, which reaches the caller as JSON null.
    EXPECT_EQ(
        call("install_ostrel_update", {{"version", "1.2.0"}, {"onProgress", {{"__channel", 7}}}}),
        "null");
    // Exactly one restart: the two calls with bad arguments did not get that far.
    EXPECT_EQ(restarted_.size(), 1u);
}

// The real restart: the registered children end, and the installed program takes over this
// process (same PID) with no signal blocked.
TEST(RestartTest, TheInstalledProgramReplacesTheProcess) {
    testing::TempDir dir;
    const auto marker = dir / "started";
    // The script takes the place of the installed program and writes its own PID and its mask of
    // blocked signals to the marker file.
    testing::write_script(dir / "q880/bin/q880_flash_ostrel",
                          "echo \"$$ $(grep SigBlk /proc/$$/status)\" > '" + marker.string() + "'");
    // A successful restart replaces the calling process, so it is done in a child and the test
    // runner stays alive to look at the result.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGTERM);
        // A blocked signal stays blocked across exec. Blocking SIGTERM first means that the empty
        // mask expected below can only come from the restart clearing it.
        sigprocmask(SIG_BLOCK, &block, nullptr);
        UpdaterOptions o;
        // Setup refuses an empty endpoint list, so one is given; restarting does not need a server
        // behind it.
        o.config.endpoints = {"https://127.0.0.1/none"};
        o.current_version = "1.1.0";
        o.install_prefix = dir / "q880";
        o.process = production_process_hooks();
        auto updater = Updater::setup(o);
        if (updater) updater->restart();
        // Reached only if setup failed or restart came back. It ends the child without running
        // exit handlers or continuing into the rest of the test run, and 99 keeps this case apart
        // from the script's 0.
        std::_Exit(99);
    }
    int status = 0;
    // Waiting for the child also ensures that the script has finished writing before the marker is
    // read.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The PID matches that of the forked child because exec keeps it; a program started as a new
    // process would print another number.
    EXPECT_EQ(testing::read_text(marker), std::to_string(pid) + " SigBlk:\t0000000000000000\n");
}

}  // namespace
}  // namespace ostrel::ostrel_update
