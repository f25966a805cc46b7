// The dispatcher: argument rules with their exact texts, the core's inline commands, and how
// registered bodies run.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "core/app_state.hpp"
#include "core/commands.hpp"
#include "core/inline_commands.hpp"
#include "core/tool_discovery.hpp"
#include "json/json_read.hpp"
#include "platform/process.hpp"
#include "test_support.hpp"

namespace ostrel {
namespace {

using testing::AwaitedAnswer;
using testing::TempDir;

// Test bed that sends commands through a real Dispatcher and worker pool, while a recording sink
// stands in for the window. Members are initialised in the order they are declared, not as the
// constructor lists them, so pool_, sink_ and state_ must stay above app_, and app_ above
// dispatcher_, which are built from them.
class DispatcherTest : public ::testing::Test {
  protected:
    DispatcherTest() : DispatcherTest(core_command_registry()) {}
    // Derived fixtures come in here with a registry they have extended; the default constructor
    // uses the core's own commands alone.
    explicit DispatcherTest(CommandRegistry commands)
        : sink_(std::make_shared<testing::RecordingSink>()),
          app_(sink_, AppInfo{}, std::nullopt, pool_),
          dispatcher_(app_, state_, std::move(commands)) {}

    // Calls a command; nullopt when the dispatcher did not take the name.
    std::optional<CommandResult> call(const std::string& name, Json args = Json::object()) {
        AwaitedAnswer answer;
        CommandCall c{name, std::move(args), answer.responder()};
        // A refused name returns at once, because no body will run to answer it. For an accepted
        // one, get() blocks until the body has answered, so a test may read state and recorded
        // events right after call().
        if (!dispatcher_.dispatch_command(c)) return std::nullopt;
        return answer.get();
    }

    // Folds the three outcomes into one string so that a single comparison covers them. A name not
    // taken and an unexpected success get markers in angle brackets: a get_file_size that succeeds
    // with 1 reads "<ok: 1>", which cannot be mistaken for an error text.
    std::string error_of(const std::string& name, Json args = Json::object()) {
        auto r = call(name, std::move(args));
        if (!r) return "<not dispatched>";
        return r->has_value() ? "<ok: " + (*r)->dump() + ">" : r->error();
    }

    WorkerPool pool_;
    std::shared_ptr<testing::RecordingSink> sink_;
    AppState state_;
    AppHandle app_;
    Dispatcher dispatcher_;
};

TEST_F(DispatcherTest, UnknownNamesAreLeftToTheShell) {
    // Each name is a near miss: wrong case, empty, a plugin's prefix, a trailing space. Names must
    // match exactly, with no trimming and no case folding.
    for (const char* name : {"get_Settings", "", "plugin:app|version", "get_settings "}) {
        AwaitedAnswer answer;
        // Built by hand instead of through call(), because the CommandCall itself is inspected
        // after the refusal.
        CommandCall c{name, Json::object(), answer.responder()};
        EXPECT_FALSE(dispatcher_.dispatch_command(c)) << name;
        EXPECT_EQ(c.name, name);  // untouched
    }
}

TEST_F(DispatcherTest, FreshSettingsAreEmpty) {
    auto r = call("get_settings");
    ASSERT_TRUE(r && r->has_value());
    // Comparing the dumped text also pins the order of the fields; sorted by name, adb_path would
    // come first.
    EXPECT_EQ((*r)->dump(), R"({"kaldurcli_path":"","adb_path":"","extra_firmware_dirs":[]})");
}

TEST_F(DispatcherTest, SaveSettingsArgumentErrorsLeaveTheSettingsAlone) {
    // The starting values are not the defaults, so a save that wrongly reset or half replaced the
    // record would show.
    const ToolSettings before{"/old/kaldurcli", "", {"/fw"}};
    state_.tool_settings.replace(before);
    // One fault per case: key missing or misspelt, field missing, wrong type at each level, array
    // of the wrong length, NUL byte in each kind of path. Strings with a NUL are built with an
    // explicit length, since the plain constructor would stop there: "/opt/kaldurcli" is 14 bytes,
    // plus the NUL and "x" makes 16.
    struct Case {
        Json args;
        std::string error;
    } cases[] = {
        {Json::object(), "command save_settings missing required key settings"},
        {Json{{"setting", Json::object()}}, "command save_settings missing required key settings"},
        {Json{{"settings", {{"kaldurcli_path", ""}, {"extra_firmware_dirs", Json::array()}}}},
         "invalid args `settings` for command `save_settings`: missing field `adb_path`"},
        {Json{{"settings",
               {{"kaldurcli_path", 5}, {"adb_path", ""}, {"extra_firmware_dirs", Json::array()}}}},
         "invalid args `settings` for command `save_settings`: invalid type: integer `5`, expected "
         "a string"},
        {Json{{"settings",
               {{"kaldurcli_path", ""}, {"adb_path", ""}, {"extra_firmware_dirs", "x"}}}},
         "invalid args `settings` for command `save_settings`: invalid type: string \"x\", "
         "expected a sequence"},
        {Json{{"settings",
               {{"kaldurcli_path", ""}, {"adb_path", ""}, {"extra_firmware_dirs", {1}}}}},
         "invalid args `settings` for command `save_settings`: invalid type: integer `1`, expected "
         "a string"},
        {Json{{"settings", nullptr}},
         "invalid args `settings` for command `save_settings`: invalid type: null, expected struct "
         "ToolSettings"},
        {Json{{"settings", {"a", "b"}}},
         "invalid args `settings` for command `save_settings`: invalid length 2, expected struct "
         "ToolSettings with 3 elements"},
        // The system would cut a path at a NUL byte and find another file.
        {Json{{"settings",
               {{"kaldurcli_path", std::string("/opt/kaldurcli\0x", 16)},
                {"adb_path", ""},
                {"extra_firmware_dirs", Json::array()}}}},
         "invalid args `settings` for command `save_settings`: file name contained an unexpected "
         "NUL byte"},
        {Json{{"settings",
               {{"kaldurcli_path", ""},
                {"adb_path", std::string("\0", 1)},
                {"extra_firmware_dirs", Json::array()}}}},
         "invalid args `settings` for command `save_settings`: file name contained an unexpected "
         "NUL byte"},
        {Json{{"settings",
               {{"kaldurcli_path", ""},
                {"adb_path", ""},
                {"extra_firmware_dirs", {"/fw", std::string("/fw\0/x", 6)}}}}},
         "invalid args `settings` for command `save_settings`: file name contained an unexpected "
         "NUL byte"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of("save_settings", c.args), c.error) << c.args.dump();
        // Checked inside the loop, so a change to the settings is caught at the case that made it.
        EXPECT_EQ(state_.tool_settings.copy(), before);
    }
}

TEST_F(DispatcherTest, SavedSettingsComeBackExactlyAndTheStatusHasItsFields) {
    // The blanks around the first path and the " " folder must survive the round trip: saving does
    // not trim or filter. The unknown key must be accepted without an error.
    Json settings = {{"kaldurcli_path", "  /nowhere/kaldurcli "},
                     {"adb_path", "/nowhere/adb"},
                     {"extra_firmware_dirs", {"/a", " ", "/b"}},
                     {"unknown_key", 1}};
    auto saved = call("save_settings", Json{{"settings", settings}});
    ASSERT_TRUE(saved && saved->has_value()) << saved->error();
    std::vector<std::string> keys;
    // Collects the keys in the order the answer holds them, because the comparison below covers
    // order as well as presence.
    for (auto it = (*saved)->begin(); it != (*saved)->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"kaldurcli", "kaldurcli_version", "adb",
                                              "adb_version", "default_firmware_dirs"}));
    auto got = call("get_settings");
    ASSERT_TRUE(got && got->has_value());
    // An unknown key is accepted but not stored, so it has to go before the saved input can equal
    // what comes back.
    settings.erase("unknown_key");
    EXPECT_EQ(**got, settings);
    // The array form of the record is read as well.
    auto arr = call("save_settings", Json{{"settings", {"", "", Json::array()}}});
    ASSERT_TRUE(arr && arr->has_value());
    // The array form goes by position: kaldurcli_path, adb_path, extra_firmware_dirs. Two empty
    // strings and an empty list therefore equal a default record, and replace the paths saved
    // above.
    EXPECT_EQ(state_.tool_settings.copy(), ToolSettings{});
}

TEST_F(DispatcherTest, GetToolStatusAnswersTheStatusRecord) {
    // The arguments are JSON null, not an object; a command that needs no argument must still run.
    auto r = call("get_tool_status", Json(nullptr));
    ASSERT_TRUE(r && r->has_value());
    EXPECT_TRUE((*r)->contains("default_firmware_dirs"));
    EXPECT_TRUE((**r)["default_firmware_dirs"].is_array());
}

// Puts fakes in place of the library's two hooks, so the test sees which folders list_firmwares
// hands over without needing real firmware files.
class ListFirmwaresTest : public DispatcherTest {
  protected:
    ListFirmwaresTest() : DispatcherTest(commands()) {}
    CommandRegistry commands() {
        auto r = core_command_registry();
        r.library().list_cached_downloads = [](const AppHandle&) {
            return std::vector<std::filesystem::path>{"/cache/abc"};
        };
        r.library().list_local_firmwares =
            [this](const std::vector<std::filesystem::path>& folders) {
                // Overwritten on each call, so seen_ holds the folders of the latest listing.
                // Reading it after call() is sound because the hook has finished before the answer
                // arrives.
                seen_ = folders;
                // A recognisable entry, to show that the hook's result reaches the caller.
                return Json::array({Json{{"id", "x"}}});
            };
        return r;
    }
    std::vector<std::filesystem::path> seen_;
};

TEST_F(ListFirmwaresTest, FoldersInOrderAndBlankCustomFoldersSkipped) {
    // Of these four folders two count as blank, "" and the tab. " /extra1" is kept with its
    // leading space, because trimming decides whether a folder is blank but does not change the
    // path.
    state_.tool_settings.replace(ToolSettings{"", "", {" /extra1", "", "\t", "/extra2"}});
    // Asked of the same function the program uses, since the default folders depend on where the
    // test executable runs.
    const auto defaults = collect_default_firmware_dirs(&app_);
    // Expected order without a custom folder: the extra folders from the settings, then the
    // defaults, then the cached downloads.
    std::vector<std::filesystem::path> tail{" /extra1", "/extra2"};
    tail.insert(tail.end(), defaults.begin(), defaults.end());
    tail.emplace_back("/cache/abc");
    // Four ways to give no custom folder: key absent, null, empty, and blanks including the
    // ideographic space U+3000. All must lead to the same list.
    for (Json args : {Json::object(), Json{{"customDir", nullptr}}, Json{{"customDir", ""}},
                      Json{{"customDir", "  \u3000"}}}) {
        auto r = call("list_firmwares", args);
        ASSERT_TRUE(r && r->has_value()) << args.dump();
        EXPECT_EQ(seen_, tail) << args.dump();
        EXPECT_EQ((**r)[0]["id"], "x");
    }
    // A custom folder that is not blank goes ahead of all the others.
    auto r = call("list_firmwares", Json{{"customDir", " /mine "}});
    ASSERT_TRUE(r && r->has_value());
    ASSERT_FALSE(seen_.empty());
    EXPECT_EQ(seen_.front(), std::filesystem::path(" /mine "));  // used untrimmed
    EXPECT_EQ(error_of("list_firmwares", Json{{"customDir", 5}}),
              "invalid args `customDir` for command `list_firmwares`: invalid type: integer `5`, "
              "expected a string");
    // Emptied first, so that the folders of the earlier call cannot hide whether the refused call
    // reached the hook.
    seen_.clear();
    EXPECT_EQ(error_of("list_firmwares", Json{{"customDir", std::string("/mine\0/x", 8)}}),
              "invalid args `customDir` for command `list_firmwares`: file name contained an "
              "unexpected NUL byte");
    EXPECT_TRUE(seen_.empty()) << "nothing was listed";
}

// The plain core registry has no library hooks set; the command then answers an empty array and
// not an error.
TEST_F(DispatcherTest, WithoutTheLibraryTheListIsEmpty) {
    auto r = call("list_firmwares");
    ASSERT_TRUE(r && r->has_value());
    EXPECT_EQ(**r, Json::array());
}

TEST_F(DispatcherTest, SaveTextFileAndGetFileSize) {
    TempDir dir;
    const auto file = dir / "report.md";
    // The text mixes one-byte and three-byte characters, so its size in bytes differs from its
    // length in characters: six Chinese characters take 18 bytes and the rest 7, which makes 25,
    // against 13 characters.
    const std::string content = "# 硬件自检报告\n\nok\n";
    auto saved = call("save_text_file", Json{{"path", file.string()}, {"content", content}});
    ASSERT_TRUE(saved && saved->has_value());
    // A successful save has nothing to report, and its answer is JSON null.
    EXPECT_TRUE((*saved)->is_null());
    auto size = call("get_file_size", Json{{"path", file.string()}});
    ASSERT_TRUE(size && size->has_value());
    EXPECT_EQ(**size, content.size());
    // Truncates an existing file.
    ASSERT_TRUE(
        call("save_text_file", Json{{"path", file.string()}, {"content", "x"}})->has_value());
    // The file held 25 bytes before; a write without truncation would still report 25 here.
    EXPECT_EQ(**call("get_file_size", Json{{"path", file.string()}}), 1u);

    // The parent folders do not exist and saving does not create them. Only the prefix of the
    // message is compared, as the rest is the reason the failed call gives.
    const auto missing = (dir / "no/such/folder/r.md").string();
    EXPECT_TRUE(error_of("save_text_file", Json{{"path", missing}, {"content", "x"}})
                    .starts_with("保存文件失败: "));
    EXPECT_TRUE(
        error_of("get_file_size", Json{{"path", missing}}).starts_with("读取文件大小失败: "));
    EXPECT_EQ(error_of("save_text_file", Json{{"path", file.string()}}),
              "command save_text_file missing required key content");
    // Cut at the NUL byte the path would name the existing file: refused, the file untouched.
    const std::string with_nul = file.string() + std::string("\0.md", 4);
    EXPECT_EQ(error_of("save_text_file", Json{{"path", with_nul}, {"content", "overwritten"}}),
              "保存文件失败: file name contained an unexpected NUL byte");
    EXPECT_EQ(error_of("get_file_size", Json{{"path", with_nul}}),
              "读取文件大小失败: file name contained an unexpected NUL byte");
    // Still the one byte written earlier; "overwritten" would have made it 11.
    EXPECT_EQ(**call("get_file_size", Json{{"path", file.string()}}), 1u);
    EXPECT_EQ(error_of("get_file_size", Json{{"path", 1.5}}),
              "invalid args `path` for command `get_file_size`: invalid type: floating point "
              "`1.5`, expected a string");
}

// A named pipe without a reader would hold save_text_file's worker for good; as many such calls
// as there are workers would leave none for any command.
TEST_F(DispatcherTest, SaveTextFileRefusesWhatIsNoRegularFileAndKeepsTheWorkersFree) {
    TempDir dir;
    const auto pipe = dir / "report.md";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // The link checks that the target is what counts: a pipe behind a symbolic link is refused
    // with the same text as the pipe itself.
    std::filesystem::create_symlink(pipe, dir / "link.md");
    std::filesystem::create_directory(dir / "folder");
    // The folder differs from the others: its text is the system's own error for opening a
    // directory to write, not the "not a regular file" wording.
    struct Case {
        std::string path;
        std::string error;
    } cases[] = {
        {pipe.string(), "保存文件失败: not a regular file (named pipe)"},
        {(dir / "link.md").string(), "保存文件失败: not a regular file (named pipe)"},
        {"/dev/null", "保存文件失败: not a regular file (character device)"},
        {(dir / "folder").string(), "保存文件失败: Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of("save_text_file", Json{{"path", c.path}, {"content", "# 报告\n"}}),
                  c.error);
    }
    constexpr int kCalls = 2 * 64;  // twice as many as the pool has workers
    // Sized in advance and kept outside the loop, because each answer must still exist when its
    // call completes on a worker.
    std::vector<AwaitedAnswer> answers(kCalls);
    // Sends all the calls without waiting for any, so that they are pending together; going
    // through call() would run them one after another.
    for (auto& answer : answers) {
        CommandCall c{"save_text_file", Json{{"path", pipe.string()}, {"content", "x"}},
                      answer.responder()};
        ASSERT_TRUE(dispatcher_.dispatch_command(c));
    }
    // This call is queued behind the 128 saves. If each save blocked on opening the pipe, the
    // first 64 would occupy all the workers and this answer would not come.
    auto settings = call("get_settings");
    ASSERT_TRUE(settings && settings->has_value()) << (settings ? settings->error() : "");
    for (auto& answer : answers) {
        const auto r = answer.get();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "保存文件失败: not a regular file (named pipe)");
    }
}

TEST(WorkerPoolTest, WaitIdleWaitsForQueuedAndRunningTasks) {
    WorkerPool pool(1);
    // Keeps the first task blocked until the test lets it go, so the outcome of the first wait
    // does not depend on timing.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> done{0};
    pool.submit([released, &done] {
        released.wait();
        ++done;
    });
    pool.submit([&done] { ++done; });  // queued behind the first: one worker only
    // One task is running and one is queued, so the wait has to run out and return false.
    EXPECT_FALSE(pool.wait_idle(std::chrono::milliseconds(100)));
    release.set_value();
    // A true result must cover the queued task too; if the pool looked only at the running one,
    // the count below could still be 1.
    EXPECT_TRUE(pool.wait_idle(std::chrono::seconds(10)));
    EXPECT_EQ(done.load(), 2);
    EXPECT_TRUE(pool.wait_idle(std::chrono::milliseconds(0)));  // idle stays idle
}

TEST_F(DispatcherTest, NoBodyRunsOnTheThreadThatDeliversTheCall) {
    // save_settings waits for the version queries; a slow tool must not hold up the caller (the
    // window's main loop) nor the calls behind it. This one answers only once the test lets it
    // (or after a minute, when the test has failed).
    TempDir dir;
    // The script blocks until the file "go" exists and then prints its version, so the test
    // decides when the query inside save_settings can end.
    testing::write_script(dir / "slow",
                          testing::sh_wait_for_file(dir / "go") + "\necho 'kaldurcli 9.9.9'");
    const ToolSettings slow{(dir / "slow").string(), "", {}};
    AwaitedAnswer saved;
    CommandCall c{"save_settings", Json{{"settings", to_json(slow)}}, saved.responder()};
    ASSERT_TRUE(dispatcher_.dispatch_command(c));
    // Sent while the save is still waiting for its tool. An answer here shows that the pending
    // save holds up neither the caller nor the next command.
    auto settings = call("get_settings");
    ASSERT_TRUE(settings && settings->has_value());
    // A wait of zero seconds just reads the state of the future. The save must still be open, or
    // the get_settings above would have proved nothing.
    EXPECT_NE(saved.future.wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << "save_settings ended before the tool was let go";
    testing::write_file(dir / "go", "");
    auto status = saved.get();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ((*status)["kaldurcli_version"], "kaldurcli 9.9.9");
}

TEST_F(DispatcherTest, ArgumentsNestedTooDeeplyAreRefusedWithTheArgumentError) {
    const ToolSettings before{"/old/kaldurcli", "", {}};
    state_.tool_settings.replace(before);
    AwaitedAnswer answer;
    // The argument object is empty, yet the error must name the nesting and not a missing key
    // "settings". The note about the unreadable argument therefore has to take precedence over the
    // usual lookup.
    CommandCall c{"save_settings", Json::object(), answer.responder(),
                  UnreadableArgs{"settings", std::string(json_read::kTooDeepText)}};
    // The call is still accepted, so the caller gets an error as the answer and the name does not
    // fall through to the shell.
    ASSERT_TRUE(dispatcher_.dispatch_command(c));
    auto r = answer.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "invalid args `settings` for command `save_settings`: recursion limit exceeded");
    EXPECT_EQ(state_.tool_settings.copy(), before);
    // A name that is none of the sixteen stays the shell's to answer.
    AwaitedAnswer other;
    CommandCall unknown{"nope", Json::object(), other.responder(),
                        UnreadableArgs{"args", std::string(json_read::kTooDeepText)}};
    EXPECT_FALSE(dispatcher_.dispatch_command(unknown));
}

TEST(BoundedJsonTest, NestingBeyondTheLimitIsDroppedWithoutRecursion) {
    // 60,000 levels (120 KB): a recursive walk over it would run out of stack.
    const std::string deep = std::string(60000, '[') + std::string(60000, ']');
    auto whole = json_read::parse_bounded(deep);
    ASSERT_TRUE(whole.too_deep);
    // too_deep is the path to the first dropped value, with one step for each level above it; here
    // that is as many steps as there are levels kept.
    EXPECT_EQ(whole.too_deep->size(), json_read::kMaxDepth);
    EXPECT_TRUE(whole.value.is_array());
    EXPECT_EQ(whole.value.dump().size(), 2 * json_read::kMaxDepth);  // what is left is walkable

    // The deep value sits in the middle of a message, two keys down, with "id" after it. The path
    // must start with those two keys, and "id" must still be read.
    auto under_key = json_read::parse_bounded(
        R"({"cmd":"save_settings","args":{"a":[1],"settings":)" + deep + R"(},"id":3})");
    ASSERT_TRUE(under_key.too_deep);
    ASSERT_GE(under_key.too_deep->size(), 2u);
    EXPECT_EQ((*under_key.too_deep)[0], "args");
    EXPECT_EQ((*under_key.too_deep)[1], "settings");
    EXPECT_EQ(under_key.value["id"], 3);  // read on past the dropped part

    struct Case {
        std::string text;
        bool too_deep;
    } cases[] = {
        {"[[[]]]", false},
        {R"({"a":{"b":[]}})", false},
        {"[[[[]]]]", true},
        {R"({"a":{"b":{"c":[]}}})", true},
        {R"(["[[[[", "{{{{"])", false},  // brackets inside strings do not count
        {"[1, 2", false},                // not JSON: discarded, not too deep
    };
    for (const auto& c : cases) {
        // With a limit of 3, "[[[]]]" has three levels and passes, while "[[[[]]]]" has four and
        // does not. Objects and arrays count alike.
        EXPECT_EQ(json_read::parse_bounded(c.text, 3).too_deep.has_value(), c.too_deep) << c.text;
    }
    EXPECT_TRUE(json_read::parse_bounded("[1, 2", 3).value.is_discarded());
}

TEST(BoundedJsonTest, AKeyGivenTwiceInOneObjectIsNoted) {
    using json_read::KeyPath;
    struct Case {
        std::string text;
        // The path from the root to the object that repeats a key. An empty path is the root
        // itself, and a step into an array is a nullopt, because it has no key.
        std::optional<KeyPath> object;  // none: no key given twice
        std::string key;
    } cases[] = {
        {R"({"a":1,"b":2})", std::nullopt, ""},
        {R"({"a":{"x":1},"b":{"x":2}})", std::nullopt, ""},  // one per object
        {R"([{"x":1},{"x":2}])", std::nullopt, ""},
        {R"({"a":1,"a":1})", KeyPath{}, "a"},
        {R"({"args":{"options":{"serial":"A","run_standby_test":true,"serial":"B"}}})",
         KeyPath{"args", "options"}, "serial"},
        {R"({"args":{"list":[{"k":1,"k":2}]}})", KeyPath{"args", "list", std::nullopt}, "k"},
        // The first in text order, whatever comes later.
        {R"({"a":{"y":1,"y":2},"a":3})", KeyPath{"a"}, "y"},
    };
    // In the last case "y" is repeated inside the first "a" before the second "a" is reached, so
    // "y" is the one reported.
    for (const auto& c : cases) {
        const auto parsed = json_read::parse_bounded(c.text);
        // A repeated key is noted beside the value and does not make the text invalid; the parsed
        // value is still there.
        ASSERT_FALSE(parsed.value.is_discarded()) << c.text;
        ASSERT_EQ(parsed.duplicate.has_value(), c.object.has_value()) << c.text;
        if (!c.object) continue;
        EXPECT_EQ(parsed.duplicate->object, *c.object) << c.text;
        EXPECT_EQ(parsed.duplicate->key, c.key) << c.text;
    }
}

TEST_F(DispatcherTest, CancelWithoutAFlasherAnswersFalseAndSetsTheFlag) {
    auto r = call("cancel_flash_firmware");
    ASSERT_TRUE(r && r->has_value());
    EXPECT_EQ(**r, false);
    // The flag does not depend on the answer: with no flasher process recorded the command answers
    // false, but the request to cancel is still set.
    EXPECT_TRUE(state_.cancel_requested->get());
}

TEST_F(DispatcherTest, CancelKillsTheFlashersWholeTree) {
    TempDir dir;
    const auto pidfile = dir / "grandchild.pid";
    // The script starts a background sleep, records its process ID and waits, which gives a tree
    // of two processes: the flasher and a grandchild of this test.
    testing::write_script(dir / "flasher", "sleep 60 &\necho $! > " + pidfile.string() + "\nwait");
    platform::SpawnOptions opts;
    opts.program = dir / "flasher";
    auto child = platform::ChildProcess::spawn(opts);
    ASSERT_TRUE(child) << child.error();
    ASSERT_TRUE(testing::eventually([&] {
        std::error_code ec;
        // Both conditions are needed. On an error file_size returns the largest unsigned value,
        // which is greater than 0, so a file not yet there would pass without the check of ec. An
        // empty file means that the ID is not written yet.
        return std::filesystem::file_size(pidfile, ec) > 0 && !ec;
    }));
    pid_t grandchild = 0;
    std::ifstream(pidfile) >> grandchild;
    // This shared value is how the cancel command finds the process to kill, so it must be set
    // before the call.
    state_.flash_child_pid->set(child->pid());

    auto r = call("cancel_flash_firmware");
    ASSERT_TRUE(r && r->has_value());
    EXPECT_EQ(**r, true);
    auto st = child->wait();
    ASSERT_TRUE(st);
    // Ended by the signal and not by the script's own exit, which would take the full 60 seconds
    // of the sleep.
    EXPECT_EQ(st->signal, SIGKILL);
    // The grandchild is not this process's own child and cannot be waited for, so its end is
    // polled for.
    EXPECT_TRUE(testing::eventually([&] { return !testing::process_alive(grandchild); }));
}

TEST_F(DispatcherTest, TheCoreAloneLeavesTheSubsystemsCommandsToTheShell) {
    // Registered: the seven inline commands, and nothing of a subsystem.
    EXPECT_EQ(dispatcher_.registry().names(),
              (std::vector<std::string>{"cancel_flash_firmware", "get_file_size", "get_settings",
                                        "get_tool_status", "list_firmwares", "save_settings",
                                        "save_text_file"}));
    // These nine and the seven above make up the sixteen command names. Without a registered body
    // they must be refused like an unknown name, not answered with an error.
    for (const char* name :
         {"scan_connected_devices", "inspect_firmware_file", "start_flash_firmware",
          "run_hw_test_suite", "exec_device_action", "online_firmware_catalog",
          "download_online_firmware", "check_ostrel_update", "install_ostrel_update"}) {
        EXPECT_EQ(error_of(name, Json::object()), "<not dispatched>") << name;
    }
}

class PluggedBodiesTest : public DispatcherTest {
  protected:
    PluggedBodiesTest() : DispatcherTest(commands()) {}
    static CommandRegistry commands() {
        auto r = core_command_registry();
        r.add("scan_connected_devices", Runs::Task,
              [](const CommandContext& ctx, const CommandArgs& args) -> CommandResult {
                  auto backend = args.optional_string("backend");
                  // An argument of the wrong type ends the body with the argument error; an absent
                  // one is no error and becomes "auto" below.
                  if (!backend) return tl::unexpected(backend.error());
                  ctx.app.emit("flash:log",
                               Json{{"level", "info"}, {"line", backend->value_or("auto")}});
                  // The thread cannot be checked from outside, so the body reports it in the
                  // status text: "busy" on a worker, "inline" on the test's own thread.
                  const bool on_worker = std::this_thread::get_id() != main_thread();
                  return to_json(skipped_scan(&ctx.app, ctx.state.tool_settings.copy(),
                                              on_worker ? "busy" : "inline",
                                              "上一次设备扫描仍在进行"));
              });
        r.add("download_online_firmware", Runs::Task,
              [](const CommandContext& ctx, const CommandArgs& args) -> CommandResult {
                  auto ch = args.channel("onProgress", ctx.app);
                  if (!ch) return tl::unexpected(ch.error());
                  ch->send(Json(1024));
                  ch->send(Json(nullptr));
                  return Json{{"downloaded", true}};
              });
        r.add("check_ostrel_update", Runs::Task,
              [](const CommandContext&, const CommandArgs&) -> CommandResult {
                  throw std::runtime_error("boom");
              });
        return r;
    }
    static std::thread::id main_thread() {
        // The first call fixes the ID for good. The test must therefore make that call on its own
        // thread before it dispatches; if a worker came first, on_worker would be false there.
        static const std::thread::id id = std::this_thread::get_id();
        return id;
    }
};

TEST_F(PluggedBodiesTest, TaskBodiesRunOnTheWorkersWithEventsAndChannels) {
    (void)main_thread();
    auto r = call("scan_connected_devices", Json{{"backend", "libusb"}});
    ASSERT_TRUE(r && r->has_value()) << r->error();
    // "busy" is also the proof that the body ran on a worker.
    EXPECT_EQ((**r)["scan_status"], "busy");
    EXPECT_EQ((**r)["raw_fel"], "上一次设备扫描仍在进行");
    EXPECT_EQ((**r)["raw_adb"], "");
    // The reason for skipping appears twice, here and as the raw_fel text, while raw_adb stays
    // empty.
    EXPECT_EQ((**r)["skip_reason"], "上一次设备扫描仍在进行");
    EXPECT_EQ((**r)["fel_devices"], Json::array());
    ASSERT_EQ(sink_->events.size(), 1u);
    EXPECT_EQ(sink_->events[0].first, "flash:log");
    EXPECT_EQ(sink_->events[0].second["line"], "libusb");

    // The object with "__channel" is how a caller passes a channel; its number, 7, must come back
    // with each message so that progress reaches the right receiver.
    auto d = call("download_online_firmware", Json{{"release", "r"},
                                                   {"appKey", "k"},
                                                   {"sha256", "s"},
                                                   {"onProgress", {{"__channel", 7}}}});
    ASSERT_TRUE(d && d->has_value());
    ASSERT_EQ(sink_->channel_messages.size(), 2u);
    EXPECT_EQ(sink_->channel_messages[0], (std::pair<std::uint64_t, Json>{7, Json(1024)}));
    EXPECT_TRUE(sink_->channel_messages[1].second.is_null());

    // An exception leaving a body becomes the error answer, with its text after the prefix; the
    // worker survives and the caller is not left waiting.
    EXPECT_EQ(error_of("check_ostrel_update"), "内部错误: boom");
}

TEST(ResponderTest, AnswersOnceAndNeverLeavesACallPending) {
    int answers = 0;
    std::string last;
    {
        Responder r([&](CommandResult res) {
            ++answers;
            last = res ? res->dump() : res.error();
        });
        r.respond(Json(1));
        // Ignored, as the first answer has gone out: the count stays 1 and the text stays "1", not
        // "2".
        r.respond(Json(2));
    }
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(last, "1");
    {
        // Goes out of scope without an answer, and its destructor then sends an error, so a body
        // that forgets to respond still ends the call.
        Responder r([&](CommandResult res) { last = res ? "ok" : res.error(); });
    }
    EXPECT_EQ(last, "命令未返回结果");
}

}  // namespace
}  // namespace ostrel
