// The catalogue commands as the page calls them: the dispatcher with the program's command
// registry, the catalogue on the scripted HTTPS server, the cache in the platform's user data
// folder (an executable of its own: GLib reads that folder once per process).
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "catalog_server.hpp"
#include "command_bodies.hpp"
#include "core/worker_pool.hpp"
#include "releases/release_commands.hpp"
#include "test_support.hpp"

namespace {

using namespace ostrel;
using ostrel::testing::AwaitedAnswer;
using ostrel::testing::CatalogServer;
using ostrel::testing::RecordingSink;
using ostrel::testing::TempDir;

// Drives the catalogue commands through a real Dispatcher and checks their answers, their error
// texts, the progress messages and the files left in the cache. The suite points the user data
// folder at a temporary directory before the first fixture object exists. Each fixture then builds
// a command registry, adds the release commands with the scripted server's configuration and moves
// it into the dispatcher. Tests go through call(), which waits for the responder, while the
// RecordingSink keeps whatever was sent to the progress channel.
class ReleaseCommands : public ::testing::Test {
  protected:
    // One directory serves the whole suite, so a file downloaded by one test is still in the cache
    // when the next test runs. Tests must not assume an empty cache.
    static void SetUpTestSuite() {
        data_home = new TempDir();
        ASSERT_EQ(::setenv("XDG_DATA_HOME", (data_home->path() / "data").c_str(), 1), 0);
    }
    static void TearDownTestSuite() {
        delete data_home;
        data_home = nullptr;
    }

    // The identifier must be set before info is handed to AppHandle, and the release commands must
    // be in the registry before it is moved into the dispatcher.
    ReleaseCommands() {
        info.identifier = "com.talvo.q880.flashostrel";
        app = std::make_unique<AppHandle>(sink, info, std::nullopt, pool);
        CommandRegistry commands = make_command_registry();
        releases::register_commands(commands, catalog.config());
        dispatcher = std::make_unique<Dispatcher>(*app, state, std::move(commands));
        catalog.publish();
    }

    // Blocks until the responder is called. AwaitedAnswer gives up after 60 seconds and returns
    // the error "<no answer>", so a command that hangs shows up as a failed expectation.
    CommandResult call(const std::string& name, Json args) {
        AwaitedAnswer answer;
        CommandCall c{name, std::move(args), answer.responder()};
        EXPECT_TRUE(dispatcher->dispatch_command(c));
        return answer.get();
    }

    std::filesystem::path cache_dir() const {
        return data_home->path() / "data" / info.identifier / "firmware-cache";
    }

    static TempDir* data_home;
    CatalogServer catalog;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    WorkerPool pool;
    AppInfo info;
    std::unique_ptr<AppHandle> app;
    AppState state;
    // Members are destroyed in reverse order, so the dispatcher goes before the state and app it
    // was built with, and the app goes before the pool.
    std::unique_ptr<Dispatcher> dispatcher;
};
TempDir* ReleaseCommands::data_home = nullptr;

TEST_F(ReleaseCommands, CatalogueDownloadAndLibraryFromThePagesSide) {
    const auto& clock = catalog.images[0];
    auto listed = call("online_firmware_catalog", Json::object());
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ((*listed)["release"], "2024-05-01");
    ASSERT_EQ((*listed)["firmwares"].size(), 2u);
    EXPECT_EQ((*listed)["firmwares"][0]["app"], "desk_clock");
    EXPECT_EQ((*listed)["firmwares"][0]["downloaded"], false);

    // The number under __channel is the id under which progress reaches the sink, hence the check
    // for 7 below.
    auto done = call("download_online_firmware", Json{{"release", "2024-05-01"},
                                                      {"appKey", "desk_clock"},
                                                      {"sha256", clock.sha256()},
                                                      {"onProgress", {{"__channel", 7}}}});
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(done->is_null());
    // The channel got the bytes received so far, rising, up to the size.
    std::vector<std::uint64_t> sent;
    // The list is read without the sink's mutex, which relies on no progress message being sent
    // once the answer is in.
    for (const auto& [id, payload] : sink->channel_messages) {
        EXPECT_EQ(id, 7u);
        sent.push_back(payload.get<std::uint64_t>());
    }
    ASSERT_FALSE(sent.empty());
    // Equal neighbours pass is_sorted, so a repeated byte count is accepted but a falling one is
    // not.
    EXPECT_TRUE(std::is_sorted(sent.begin(), sent.end()));
    EXPECT_EQ(sent.back(), clock.content.size());
    EXPECT_TRUE(std::filesystem::exists(cache_dir() / clock.sha256() / clock.file));

    listed = call("online_firmware_catalog", Json::object());
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ((*listed)["firmwares"][0]["downloaded"], true);
    EXPECT_EQ((*listed)["firmwares"][1]["downloaded"], false);

    // The library now lists the download under its digest, with its panel and release.
    auto library = call("list_firmwares", Json::object());
    ASSERT_TRUE(library) << library.error();
    const Json* entry = nullptr;
    // The loop variable has to be a reference: entry keeps the address of an element inside
    // library, and a copy would be gone after the iteration.
    for (const auto& e : *library) {
        if (e["id"] == clock.sha256() + "::" + clock.file) entry = &e;
    }
    ASSERT_NE(entry, nullptr) << library->dump(1);
    EXPECT_EQ((*entry)["source_dir"], "4.3 英寸 V2 · 2024-05-01");
    EXPECT_EQ((*entry)["app"], "desk_clock");
    EXPECT_EQ((*entry)["title"], "桌面时钟");
    EXPECT_EQ((*entry)["size_bytes"], clock.content.size());
    EXPECT_EQ((*entry)["freetype_enabled"], true);
    EXPECT_EQ((*entry)["recommended_mode"], "keep_data");
}

TEST_F(ReleaseCommands, ArgumentsAreReadBeforeAnythingIsFetched) {
    const auto sha = catalog.images[0].sha256();
    struct Case {
        Json args;
        std::string error;
    };
    // The first two cases leave out one key each. The third has every key but gives release as a
    // number, which must be refused and not converted to text.
    const Case cases[] = {
        {Json{{"release", "2024-05-01"}, {"sha256", sha}, {"onProgress", {{"__channel", 1}}}},
         "command download_online_firmware missing required key appKey"},
        {Json{{"release", "2024-05-01"}, {"appKey", "desk_clock"}, {"sha256", sha}},
         "command download_online_firmware missing required key onProgress"},
        {Json{{"release", 20240501},
              {"appKey", "desk_clock"},
              {"sha256", sha},
              {"onProgress", {{"__channel", 1}}}},
         "invalid args `release` for command `download_online_firmware`: invalid type: integer "
         "`20240501`, expected a string"},
    };
    for (const auto& c : cases) {
        auto answer = call("download_online_firmware", c.args);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.error);
    }
    // Publishing in the constructor does not count as a request, so an empty list shows that none
    // of the three refused calls reached the server.
    EXPECT_TRUE(catalog.server.requests().empty());
    // A release the server does not know: the manifest's 404 in the catalogue's words.
    auto answer = call("download_online_firmware", Json{{"release", "2023-01-01"},
                                                        {"appKey", "desk_clock"},
                                                        {"sha256", sha},
                                                        {"onProgress", {{"__channel", 1}}}});
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("无法读取发布目录：HTTP status 404")) << answer.error();
}

}  // namespace
