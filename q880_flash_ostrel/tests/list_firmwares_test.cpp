// list_firmwares as the program answers it: the dispatcher with the program's command registry,
// the download cache found in the platform's user data folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "command_bodies.hpp"
#include "core/worker_pool.hpp"
#include "releases/download_cache.hpp"
#include "test_support.hpp"

namespace ostrel {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(ListFirmwares, AnswersWithTheFoldersAndTheDownloadCache) {
    TempDir dir;
    // GLib reads this once, at the first question for the data folder, which is this one.
    ASSERT_EQ(::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1), 0);
    const std::string sha(64, 'a');
    const auto entry = dir / "data" / "com.talvo.q880.flashostrel" / "firmware-cache" / sha;
    write_file(entry / "manifest.json",
               R"({"board":"s3","applications":[{"app":"desk_clock","image":"c.img",)"
               R"("release":"2024-05-20","panel":"ST7102"}]})");
    write_file(entry / "c.img", "1234");
    write_file(dir / "mine" / "usb_screen_v3.img", "12");
    write_file(dir / "extra" / "Notes.img", "1");

    WorkerPool pool;
    AppInfo info;
    info.identifier = "com.talvo.q880.flashostrel";
    AppHandle app(nullptr, info, std::nullopt, pool);
    ASSERT_EQ(releases::list_cached_downloads(app), std::vector<std::filesystem::path>{entry});

    AppState state;
    state.tool_settings.replace(ToolSettings{"", "", {(dir / "extra").string()}});
    Dispatcher dispatcher(app, state, make_command_registry());
    testing::AwaitedAnswer awaited;
    CommandCall call{"list_firmwares", Json{{"customDir", (dir / "mine").string()}},
                     awaited.responder()};
    ASSERT_TRUE(dispatcher.dispatch_command(call));
    const CommandResult answer = awaited.get();
    ASSERT_TRUE(answer) << answer.error();
    std::vector<std::string> ids;
    const Json* cached = nullptr;
    for (const auto& e : *answer) {
        if (e["source_dir"] != "firmwares") ids.push_back(e["id"]);  // default folders aside
        if (e["id"] == sha + "::c.img") cached = &e;
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{sha + "::c.img", "extra::Notes.img",
                                             "mine::usb_screen_v3.img"}));
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ((*cached)["source_dir"], "ST7102 · 2024-05-20");
    EXPECT_EQ((*cached)["size_bytes"], 4);
}

}  // namespace
}  // namespace ostrel
