// End to end: the archive that CPack built, signed with Debian's minisign, offered by the
// loopback HTTPS server and installed over an earlier install in a temporary prefix; the same
// archive refused when it is offered as another version; and the update refused untouched,
// before the download, when the prefix cannot be written.

#include <gtest/gtest.h>
#include <q880/https/test_server.hpp>

#include "core/worker_pool.hpp"
#include "ostrel_update/ostrel_update.hpp"
#include "platform/process.hpp"
#include "update_test_support.hpp"

namespace ostrel::ostrel_update {
namespace {

using q880::testsupport::HttpsTestServer;
using q880::testsupport::Response;
using q880::testsupport::test_certs;
using testing::base64;
namespace fs = std::filesystem;

// Runs a program and answers its exit code and standard output.
std::pair<int, std::string> run(const fs::path& program, std::vector<std::string> args) {
    platform::SpawnOptions o;
    o.program = program;
    o.args = std::move(args);
    auto r = platform::run_captured(std::move(o));
    if (!r) return {-1, r.error()};
    return {r->status.code, r->out + r->err};
}

class PackageUpdateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::path archive;
        for (const auto& e : fs::directory_iterator(OSTREL_UPDATE_PACKAGES)) {
            if (e.path().string().ends_with("-linux-x86_64.tar.gz")) archive = e.path();
        }
        ASSERT_FALSE(archive.empty()) << "no archive in " << OSTREL_UPDATE_PACKAGES;
        archive_ = testing::read_text(archive);
        // The archive's own tree, unpacked by tar: what the install must leave in place.
        fs::create_directories(dir_ / "expected");
        auto [code, out] =
            run("/usr/bin/tar", {"-xzf", archive.string(), "-C", (dir_ / "expected").string()});
        ASSERT_EQ(code, 0) << out;
        for (const auto& e : fs::directory_iterator(dir_ / "expected")) expected_ = e.path();
        // The version the archive holds; the running copy is older.
        version_ = testing::read_text(expected_ / "lib/q880-flash-ostrel/version");
        ASSERT_TRUE(version_.ends_with('\n')) << version_;
        version_.pop_back();
        // Signed the way the maker signs a release.
        testing::write_file(dir_ / "sign/package.tar.gz", archive_);
        std::tie(code, out) =
            run(MINISIGN_PROGRAM, {"-S", "-s", std::string(OSTREL_UPDATE_FIXTURES) + "/test.key",
                                   "-m", (dir_ / "sign/package.tar.gz").string(), "-t",
                                   "q880-flash-ostrel " + version_ + " release"});
        ASSERT_EQ(code, 0) << out;
        signature_ = testing::read_text(dir_ / "sign/package.tar.gz.minisig");
        testing::write_install(prefix(), "old program");
    }

    fs::path prefix() const { return dir_ / "root/q880"; }

    static constexpr const char* kArchivePath = "/q880/ostrel/q880-flash-ostrel.tar.gz";

    // Offers the built archive as `offered` (its own version unless given) to a copy of 0.9.0.
    tl::expected<void, std::string> update(HttpsTestServer& server, std::string offered = {}) {
        if (offered.empty()) offered = version_;
        Json manifest = {
            {"version", offered},
            {"notes", "端到端"},
            {"platforms",
             {{"linux-x86_64-tgz",
               {{"url", server.url(kArchivePath)}, {"signature", base64(signature_)}}}}}};
        server.set_route("/q880/ostrel/latest.json", Response::ok(manifest.dump()));
        server.set_route(kArchivePath, Response::ok(archive_));
        UpdateEnvironment env;
        env.detect_foreign_flasher = [] { return std::optional<std::string>(); };
        env.options = [&](const AppHandle& app) {
            UpdaterOptions o = production_updater_options(app);
            o.config.endpoints = {server.url("/q880/ostrel/latest.json")};
            o.config.pubkey =
                base64(testing::read_text(fs::path(OSTREL_UPDATE_FIXTURES) / "test.pub"));
            o.words.bundle_type = "tgz";
            o.http.ca_bundle = test_certs().ca;
            o.install_prefix = prefix();
            o.process.exec = [this](const fs::path& p) -> std::optional<std::string> {
                restarted_.push_back(p);
                return std::nullopt;
            };
            o.process.exit = [](int code) { FAIL() << "exit " << code; };
            return o;
        };
        AppInfo info;
        info.version = "0.9.0";
        auto sink = std::make_shared<testing::RecordingSink>();
        AppHandle app(sink, info, std::nullopt, pool_);
        auto r = install_update(app, state_, offered, app.channel(1), env);
        if (!sink->channel_messages.empty()) last_progress_ = sink->channel_messages.back().second;
        return r;
    }

    testing::TempDir dir_;
    std::string archive_;
    std::string signature_;
    std::string version_;
    fs::path expected_;
    WorkerPool pool_{1};
    AppState state_;
    std::vector<fs::path> restarted_;
    Json last_progress_;
};

TEST_F(PackageUpdateTest, TheBuiltArchiveReplacesTheInstall) {
    HttpsTestServer server;
    auto r = update(server);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(testing::snapshot(prefix()), testing::snapshot(expected_));
    EXPECT_EQ(testing::read_text(prefix() / "lib/q880-flash-ostrel/package-kind"), "tgz\n");
    EXPECT_TRUE(fs::exists(prefix() / "lib/udev/rules.d/70-q880-download-mode.rules"));
    EXPECT_FALSE(fs::exists(prefix() / "share/old-only.txt"));
    // Nothing but the install is left beside it.
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(dir_ / "root")) {
        beside.push_back(e.path().filename().string());
    }
    EXPECT_EQ(beside, std::vector<std::string>{"q880"});
    EXPECT_EQ(restarted_, std::vector<fs::path>{prefix() / "bin/q880_flash_ostrel"});
    EXPECT_EQ(last_progress_, Json(100));
    EXPECT_EQ(state_.task_permit.available(), 1u);
    // The installed flasher runs.
    auto [code, out] = run(prefix() / "bin/kaldurcli", {"--version"});
    EXPECT_EQ(code, 0) << out;
}

// The signature binds the bytes, the tree names the version: a genuine archive offered under a
// newer version's label is not installed.
TEST_F(PackageUpdateTest, TheArchiveOfferedAsAnotherVersionIsRefused) {
    const auto before = testing::snapshot(dir_ / "root");
    HttpsTestServer server;
    auto r = update(server, "9.9.9");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "无法安装 Ostrel 更新：the update package holds version " + version_ +
                             ", not the offered 9.9.9");
    EXPECT_EQ(testing::snapshot(dir_ / "root"), before);
    EXPECT_TRUE(restarted_.empty());
    EXPECT_EQ(state_.task_permit.available(), 1u);
}

TEST_F(PackageUpdateTest, AnUnwritablePrefixKeepsTheOldInstall) {
    const auto before = testing::snapshot(dir_ / "root");
    // Before any thread starts: root gets a private mount namespace.
    testing::Unwritable guard(dir_ / "root");
    ASSERT_TRUE(guard.ok());
    HttpsTestServer server;
    auto r = update(server);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("无法安装 Ostrel 更新：the install folder " +
                                      prefix().string() + " is not writable by this user"))
        << r.error();
    // Decided before the download.
    EXPECT_EQ(server.request_count(kArchivePath), 0u);
    EXPECT_EQ(testing::snapshot(dir_ / "root"), before);
    EXPECT_EQ(testing::read_text(prefix() / "bin/q880_flash_ostrel"), "old program");
    EXPECT_TRUE(restarted_.empty());
    EXPECT_EQ(state_.task_permit.available(), 1u);
}

}  // namespace
}  // namespace ostrel::ostrel_update
