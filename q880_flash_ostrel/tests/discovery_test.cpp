// Tool discovery, version probing and the default firmware folders, on temporary trees.
#include <gtest/gtest.h>

#include "core/text.hpp"
#include "core/tool_discovery.hpp"
#include "test_support.hpp"

namespace ostrel {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// A program tree: <root>/app (exe folder), <root>/res (resource folder), <root>/cwd, <root>/p1..
class DiscoveryTest : public ::testing::Test {
  protected:
    DiscoveryTest() {
        for (const char* d : {"app", "res", "cwd", "p1", "p2"}) fs::create_directories(dir_ / d);
        places_.exe_dir = dir_ / "app";
        places_.resource_dir = dir_ / "res";
        places_.working_dir = dir_ / "cwd";
        places_.path_var = (dir_ / "p1").string() + ":" + (dir_ / "p2").string();
    }
    fs::path tool(const std::string& rel) {
        testing::write_script(dir_ / rel, "echo tool");
        return dir_ / rel;
    }
    std::optional<fs::path> find(std::string_view configured = "") {
        return find_tool(Tool::CliFlasher, configured, places_);
    }

    TempDir dir_;
    DiscoveryPlaces places_;
};

TEST_F(DiscoveryTest, CandidatesInOrderTheFirstExistingFileWins) {
    // Filled from the last candidate to the first: each new one must take over.
    const std::vector<std::string> order = {"p2/kaldurcli",
                                            "p1/kaldurcli",
                                            "cwd/bin/kaldurcli",
                                            "cwd/q880_flash_ostrel/bin/kaldurcli",
                                            "res/kaldurcli",
                                            "res/bin/kaldurcli",
                                            "app/resources/bin/kaldurcli",
                                            "app/kaldurcli",
                                            "app/bin/kaldurcli"};
    EXPECT_EQ(find(), std::nullopt);
    for (const auto& rel : order) {
        const auto expected = tool(rel);
        EXPECT_EQ(find(), expected) << rel;
    }
    const auto configured = tool("elsewhere/my kaldurcli");
    EXPECT_EQ(find("  " + configured.string() + " \t"), configured);
}

TEST_F(DiscoveryTest, AConfiguredFolderOrMissingFileIsPassedOver) {
    const auto auto_found = tool("app/kaldurcli");
    fs::create_directories(dir_ / "folder");
    EXPECT_EQ(find((dir_ / "folder").string()), auto_found);
    EXPECT_EQ(find((dir_ / "missing").string()), auto_found);
    EXPECT_EQ(find("   "), auto_found);
    // Cut at its NUL byte the path would name another (existing) file.
    const auto other = tool("other/kaldurcli");
    EXPECT_EQ(find(other.string() + std::string("\0.bak", 5)), auto_found);
    // A folder named like the tool is no tool.
    fs::remove(auto_found);
    fs::create_directories(dir_ / "app/kaldurcli");
    EXPECT_EQ(find(), std::nullopt);
}

TEST_F(DiscoveryTest, SearchPathSkipsEmptyAndRelativeEntries) {
    const auto in_p2 = tool("p2/kaldurcli");
    tool("cwd/rel/kaldurcli");
    fs::current_path(dir_ / "cwd");
    places_.path_var = ":rel:.:" + (dir_ / "p1").string() + "::" + (dir_ / "p2").string() + ":";
    EXPECT_EQ(find(), in_p2);
    places_.path_var = std::nullopt;
    EXPECT_EQ(find(), std::nullopt);
    places_.path_var = "";
    EXPECT_EQ(find(), std::nullopt);
    fs::current_path("/");
}

TEST_F(DiscoveryTest, UnknownPlacesAndDeveloperFallbacks) {
    places_.exe_dir.reset();
    places_.resource_dir.reset();
    places_.working_dir.reset();
    tool("app/kaldurcli");
    EXPECT_EQ(find(), std::nullopt);
    places_.dev_cli_flasher = {dir_ / "dev/none", tool("dev/kaldurcli")};
    EXPECT_EQ(find(), dir_ / "dev/kaldurcli");
    // A PATH hit comes only after every fixed candidate.
    tool("p1/kaldurcli");
    EXPECT_EQ(find(), dir_ / "dev/kaldurcli");
}

TEST_F(DiscoveryTest, AdbIsFoundTheSameWayUnderItsOwnName) {
    tool("app/kaldurcli");
    EXPECT_EQ(find_tool(Tool::Adb, "", places_), std::nullopt);
    const auto adb = tool("p1/adb");
    EXPECT_EQ(find_tool(Tool::Adb, "", places_), adb);
    const auto adb_bin = tool("res/bin/adb");
    EXPECT_EQ(find_tool(Tool::Adb, "", places_), adb_bin);
}

TEST_F(DiscoveryTest, VersionFromStdoutFromStderrOrNone) {
    struct Case {
        std::string script;
        std::optional<std::string> version;
    } cases[] = {
        {"printf '\\n  \\r\\n  kaldurcli 0.2.4  \\r\\nmore\\n'", "kaldurcli 0.2.4"},
        {"echo 'Android Debug Bridge version 1.0.41' >&2; exit 3",
         "Android Debug Bridge version 1.0.41"},
        {"echo out; echo err >&2", "out"},
        {"printf '   \\n'; echo err >&2", std::nullopt},  // stdout not empty: stderr not used
        {"exit 0", std::nullopt},
        {"printf 'v\\377\\n'", "v\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        const auto p = dir_ / "probe";
        testing::write_script(p, c.script);
        EXPECT_EQ(probe_tool_version(p, "--version"), c.version) << c.script;
    }
    testing::write_file(dir_ / "not-executable", "#!/bin/sh\necho x\n", false);
    EXPECT_EQ(probe_tool_version(dir_ / "not-executable", "version"), std::nullopt);
    EXPECT_EQ(probe_tool_version(dir_ / "missing", "version"), std::nullopt);
}

TEST_F(DiscoveryTest, AVersionQueryThatDoesNotEndIsKilledAtItsLimit) {
    // The tool and a child it started both hold the output pipe open.
    const auto pids = dir_ / "pids";
    testing::write_script(dir_ / "hang", "echo $$ > " + pids.string() +
                                             "\nsleep 300 &\necho $! >> " + pids.string() +
                                             "\nwait\necho 'kaldurcli 0.2.4'");
    // A query cut before the tool wrote both IDs shows nothing: it runs again with a longer
    // limit.
    pid_t tool_pid = 0, sleeper = 0;
    for (const auto limit : {300, 3000, 30000}) {
        std::filesystem::remove(pids);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(probe_tool_version(dir_ / "hang", "--version", std::chrono::milliseconds(limit)),
                  std::nullopt);
        // The descendant would hold the output for minutes.
        EXPECT_LT(std::chrono::steady_clock::now() - start,
                  std::chrono::milliseconds(limit) + std::chrono::seconds(30));
        std::ifstream in(pids);
        tool_pid = sleeper = 0;
        in >> tool_pid >> sleeper;
        if (sleeper > 0) break;
    }
    ASSERT_GT(sleeper, 0);
    EXPECT_TRUE(testing::eventually(
        [&] { return !testing::process_alive(tool_pid) && !testing::process_alive(sleeper); }));
}

TEST_F(DiscoveryTest, DefaultFirmwareFolders) {
    EXPECT_TRUE(collect_default_firmware_dirs(places_).empty());
    fs::create_directories(dir_ / "app/firmwares");
    fs::create_directories(dir_ / "res/firmwares");
    fs::create_directories(dir_ / "dev/fw");
    places_.dev_firmware_dirs = {dir_ / "app/firmwares", dir_ / "dev/fw", dir_ / "dev/missing"};
    EXPECT_EQ(
        collect_default_firmware_dirs(places_),
        (std::vector<fs::path>{dir_ / "app/firmwares", dir_ / "res/firmwares", dir_ / "dev/fw"}));
    // A resource folder that is the executable's folder is listed twice, as the shell gives it.
    places_.resource_dir = places_.exe_dir;
    places_.dev_firmware_dirs.clear();
    EXPECT_EQ(collect_default_firmware_dirs(places_),
              (std::vector<fs::path>{dir_ / "app/firmwares", dir_ / "app/firmwares"}));
}

TEST(TextTest, LossyUtf8AndTrim) {
    EXPECT_EQ(lossy_utf8("abc 中文"), "abc 中文");
    EXPECT_EQ(lossy_utf8("a\xff"
                         "b"),
              "a\xEF\xBF\xBD"
              "b");
    // A truncated sequence is one replacement; a bad continuation is not swallowed.
    EXPECT_EQ(lossy_utf8("\xE4\xB8"), "\xEF\xBF\xBD");
    EXPECT_EQ(lossy_utf8("\xE4"
                         "A"),
              "\xEF\xBF\xBD"
              "A");
    EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
    EXPECT_EQ(trim_unicode("\u3000 \t x y \u00A0\n"), "x y");
    EXPECT_EQ(trim_unicode("   "), "");
    EXPECT_EQ(trim_unicode("\xff "), "\xff");
}

}  // namespace
}  // namespace ostrel
