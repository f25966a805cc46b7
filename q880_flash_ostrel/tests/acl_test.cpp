// The permission set and the invoke bridge: built-ins pass the permission set, own commands
// never need it.
#include <gtest/gtest.h>

#include <map>

#include "shell/bridge.hpp"
#include "shell/context.hpp"
#include "shell/runtime.hpp"
#include "test_support.hpp"

namespace ostrel::shell {
namespace {

using testing::AwaitedAnswer;

// Stands in for the desktop dialogs. Each request is recorded and then answered inside the same
// call, so no test waits on a user or a main loop. The tests read the three lists afterwards: an
// entry shows that a call got through the bridge with its options parsed, and an empty list shows
// that it was stopped before any dialog.
class FakeDialogs final : public DialogProvider {
  public:
    // Recorded before the answer is given, so whoever receives the answer finds the entry already
    // there.
    void open(const OpenDialogOptions& o, Responder r) override {
        opened.push_back(o);
        r.respond(Json("/chosen/image.img"));
    }
    void save(const SaveDialogOptions& o, Responder r) override {
        saved.push_back(o);
        // Null is still a successful answer, as for a save dialog closed without a choice, and is
        // not an error.
        r.respond(Json(nullptr));
    }
    void message(const MessageDialogOptions& o, Responder r) override {
        messages.push_back(o.message);
        r.respond(Json(true));
    }
    // Copies of the options, since the references passed in need not outlive the call.
    std::vector<OpenDialogOptions> opened;
    std::vector<SaveDialogOptions> saved;
    std::vector<std::string> messages;
};

// A function-local static, so the reference stays valid for every context built from it, however
// long that context lives.
const assets::EmbeddedAssets& no_assets() {
    static const assets::EmbeddedAssets a{};
    return a;
}

// Runs calls through a complete runtime with the default command bodies, the fake dialogs and no
// resource directory. GoogleTest builds a new fixture for each test, so listeners, recorded
// dialogs and settings held in the state do not carry over from one test to the next.
class BridgeTest : public ::testing::Test {
  protected:
    BridgeTest()
        : context_(generated_context(no_assets())),
          runtime_(build_runtime(context_, std::make_shared<AppState>(),
                                 std::make_shared<testing::RecordingSink>(),
                                 CommandBodies::defaults(), dialogs_, listeners_, std::nullopt)) {}

    // Makes one call as the page would and returns what the bridge gave the responder. The
    // defaults, window "main" and a local page, are the combination the permission set accepts, so
    // a test can change one of them and know which one caused a refusal.
    CommandResult call(const std::string& cmd, Json args = Json::object(),
                       std::string_view window = "main", bool local = true) {
        AwaitedAnswer a;
        runtime_->bridge->invoke(window, local, cmd, std::move(args), a.responder());
        return a.get();
    }
    // Turns success into the text "<ok>", so a call that wrongly succeeds shows up as a plain text
    // mismatch instead of an error being read from a result that has none.
    std::string error_of(const std::string& cmd, Json args = Json::object(),
                         std::string_view window = "main", bool local = true) {
        auto r = call(cmd, std::move(args), window, local);
        return r ? "<ok>" : r.error();
    }

    // The order of these members matters: they are initialised as declared, and runtime_ is built
    // from the three above it. Being last, it is also destroyed first, while the dialogs,
    // listeners and context it was given still exist.
    FakeDialogs dialogs_;
    EventListeners listeners_;
    ShellContext context_;
    std::unique_ptr<Runtime> runtime_;
};

// Pins the whole default grant. The counts per plugin add up to the total, 8+3+4+5+22+9+1+16+4+28
// = 100, and comparing whole maps also fails on a plugin that is not listed. A changed grant needs
// both numbers changed.
TEST(PermissionTableTest, DefaultSetsOfTheCoreAndTheDialogOnly) {
    const auto ctx = generated_context(no_assets());
    EXPECT_EQ(ctx.permissions.size(), 100u);
    std::map<std::string, int> per_plugin;
    for (const auto& c : ctx.permissions.commands()) {
        // "plugin:" is 7 characters long, so the plugin's name runs from index 7 up to the bar. In
        // "plugin:dialog|open" the bar is at 13, and 13 - 7 = 6 characters give "dialog".
        per_plugin[c.substr(7, c.find('|') - 7)]++;
    }
    EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 8},
                                                      {"dialog", 3},
                                                      {"event", 4},
                                                      {"image", 5},
                                                      {"menu", 22},
                                                      {"path", 9},
                                                      {"resources", 1},
                                                      {"tray", 16},
                                                      {"webview", 4},
                                                      {"window", 28}}));
    // One command asked three times, changing first only the window and then only the local flag:
    // each of them is enough to refuse it.
    EXPECT_TRUE(ctx.permissions.allows("plugin:dialog|open", "main", true));
    EXPECT_FALSE(ctx.permissions.allows("plugin:dialog|open", "other", true));
    EXPECT_FALSE(ctx.permissions.allows("plugin:dialog|open", "main", false));
}

// The denial works per command, not per plugin. "dialog:deny-ask" takes away the message command,
// while open, granted by the same default set, stays allowed.
TEST(PermissionTableTest, ADenyWinsOverAnAllow) {
    auto manifests = builtin_manifests();
    std::vector<Capability> caps{{"c", {"main"}, true, {"dialog:default", "dialog:deny-ask"}}};
    PermissionTable t(manifests, caps);
    EXPECT_FALSE(t.allows("plugin:dialog|message", "main", true));
    EXPECT_TRUE(t.allows("plugin:dialog|open", "main", true));
}

// The product name and version are also expected from the app built-ins in AppAndEventBuiltins, so
// a new release has to change both tests.
TEST(ApplicationContextTest, IdentityWindowAndUpdater) {
    const auto ctx = generated_context(no_assets());
    EXPECT_EQ(ctx.info.product_name, "Q880 Flash Ostrel");
    EXPECT_EQ(ctx.info.version, "1.1.0");
    EXPECT_EQ(ctx.info.identifier, "com.talvo.q880.flashostrel");
    EXPECT_EQ(ctx.window.label, "main");
    EXPECT_EQ(ctx.window.page, "index.html");
    EXPECT_EQ(ctx.window.title, "Q880 Flash Ostrel — 固件烧录与硬件测试");
    EXPECT_EQ(std::tie(ctx.window.width, ctx.window.height), std::make_tuple(1260, 820));
    EXPECT_EQ(std::tie(ctx.window.min_width, ctx.window.min_height), std::make_tuple(1000, 680));
    // Stops the test here on a wrong count, because the next lines index the first endpoint.
    ASSERT_EQ(ctx.info.updater.endpoints.size(), 1u);
    EXPECT_TRUE(ctx.info.updater.endpoints[0].starts_with("https://"));
    EXPECT_TRUE(ctx.info.updater.endpoints[0].ends_with("/q880/ostrel/latest.json"));
    EXPECT_EQ(ctx.info.updater.pubkey.size(), 152u);
    EXPECT_EQ(ctx.info.updater.install_mode, "passive");
    EXPECT_FALSE(ctx.content_security_policy);
}

TEST_F(BridgeTest, DialogOpenReachesTheDialogs) {
    // In a JSON initialiser, a list made only of key and value pairs becomes an object and other
    // lists become arrays. The extra pair of braces therefore makes "filters" an array holding one
    // object, and {"img"} an array holding one string.
    auto r = call("plugin:dialog|open",
                  Json{{"options",
                        {{"title", "选择固件"},
                         {"filters", {{{"name", "固件"}, {"extensions", {"img"}}}}},
                         {"directory", false},
                         {"multiple", false}}}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "/chosen/image.img");
    ASSERT_EQ(dialogs_.opened.size(), 1u);
    EXPECT_EQ(dialogs_.opened[0].title, "选择固件");
    ASSERT_EQ(dialogs_.opened[0].filters.size(), 1u);
    EXPECT_EQ(dialogs_.opened[0].filters[0].extensions, std::vector<std::string>{"img"});

    // The fake answers save with null, and the assertion still holds because it tests for an
    // error, not for the value.
    ASSERT_TRUE(call("plugin:dialog|save", Json{{"options", {{"defaultPath", "r.md"}}}}));
    EXPECT_EQ(dialogs_.saved.at(0).default_path, "r.md");
    ASSERT_TRUE(call("plugin:dialog|message", Json{{"message", "完成"}, {"kind", "info"}}));
    EXPECT_EQ(dialogs_.messages, std::vector<std::string>{"完成"});
    // A wrong type inside the options is reported under the argument's name, `options`, and not
    // under the field `multiple`.
    EXPECT_EQ(error_of("plugin:dialog|open", Json{{"options", {{"multiple", "yes"}}}}),
              "invalid args `options` for command `plugin:dialog|open`: invalid type: string "
              "\"yes\", expected a boolean");
}

// The refusal depends on the exact command, not on its plugin: the window plugin has 28 commands
// in the permission set, yet close, set_title and set_size are still refused.
TEST_F(BridgeTest, BuiltinsOutsideThePermissionSetAreRefused) {
    for (const char* cmd : {"plugin:updater|check", "plugin:updater|download_and_install",
                            "plugin:window|close", "plugin:window|set_title",
                            "plugin:window|set_size", "plugin:shell|open", "plugin:fs|read_file"}) {
        EXPECT_EQ(error_of(cmd), fmt::format("Command {} not allowed by ACL", cmd));
    }
    // Allowed only for the window "main" and the embedded page.
    EXPECT_EQ(error_of("plugin:dialog|open", Json::object(), "other"),
              "Command plugin:dialog|open not allowed by ACL");
    EXPECT_EQ(error_of("plugin:app|version", Json::object(), "main", false),
              "Command plugin:app|version not allowed by ACL");
    // The dialog call from the window "other" was stopped before it reached the provider, not
    // merely answered with an error afterwards.
    EXPECT_TRUE(dialogs_.opened.empty());
}

// Names without the "plugin:" prefix get a different error when unknown, "not found" instead of
// the permission refusal. Matching is exact: neither another letter case nor a shortened name
// finds a command.
TEST_F(BridgeTest, OwnCommandsNeedNoPermission) {
    auto settings = call("get_settings");
    ASSERT_TRUE(settings);
    // Comparing the dumped text also pins the order of the keys, not just their values.
    EXPECT_EQ(settings->dump(), R"({"kaldurcli_path":"","adb_path":"","extra_firmware_dirs":[]})");
    // This error comes from the default command body, which shows that the call got past the
    // bridge.
    EXPECT_EQ(error_of("check_ostrel_update"), "尚未实现: check_ostrel_update");
    EXPECT_EQ(error_of("get_Settings"), "Command get_Settings not found");
    EXPECT_EQ(error_of("check"), "Command check not found");
}

TEST_F(BridgeTest, AppAndEventBuiltins) {
    EXPECT_EQ(*call("plugin:app|version"), "1.1.0");
    EXPECT_EQ(*call("plugin:app|name"), "Q880 Flash Ostrel");
    auto id = call("plugin:event|listen", Json{{"event", "flash:progress"}});
    // The id is needed to unlisten below, so the test stops if there is none.
    ASSERT_TRUE(id && id->is_number_unsigned());
    EXPECT_TRUE(listeners_.has_listener("flash:progress"));
    EXPECT_FALSE(listeners_.has_listener("flash:log"));
    ASSERT_TRUE(call("plugin:event|unlisten", Json{{"event", "flash:progress"}, {"eventId", *id}}));
    EXPECT_FALSE(listeners_.has_listener("flash:progress"));
    // Searching backwards from position 0 can only match at the start, so this checks the
    // beginning of the error and leaves the rest of its wording free.
    EXPECT_EQ(error_of("plugin:event|listen", Json{{"event", "bad name!"}})
                  .rfind("invalid args `event`", 0),
              0u);
    // Allowed, but this shell does not provide it: a clear error, no silence.
    EXPECT_EQ(error_of("plugin:window|title"),
              "Command plugin:window|title is not available in this desktop shell");
}

// Reading and refusing are separate steps. read_call_message still yields the id and command and
// notes the problem in `unreadable`; invoke then reports it, but only for a command that exists
// and is permitted, as the last two cases show. The error names the argument holding the deep
// value, or `args` when args itself or another top-level key is too deep.
TEST_F(BridgeTest, CallsNestedTooDeeplyAreRefusedWithTheArgumentError) {
    // 60,000 levels, 120 KB: a recursive copy of it would overflow the stack.
    const std::string deep = std::string(60000, '[') + std::string(60000, ']');
    struct Case {
        std::string message;
        std::string error;
    } cases[] = {
        {R"({"id":5,"cmd":"save_settings","args":{"settings":)" + deep + "}}",
         "invalid args `settings` for command `save_settings`: recursion limit exceeded"},
        {R"({"id":5,"cmd":"get_settings","args":)" + deep + "}",
         "invalid args `args` for command `get_settings`: recursion limit exceeded"},
        {R"({"args":{},"junk":)" + deep + R"(,"id":5,"cmd":"get_file_size"})",
         "invalid args `args` for command `get_file_size`: recursion limit exceeded"},
        {R"({"id":5,"cmd":"plugin:dialog|open","args":{"options":)" + deep + "}}",
         "invalid args `options` for command `plugin:dialog|open`: recursion limit exceeded"},
        {R"({"id":5,"cmd":"plugin:updater|check","args":{"x":)" + deep + "}}",
         "Command plugin:updater|check not allowed by ACL"},
        {R"({"id":5,"cmd":"no_such","args":{"x":)" + deep + "}}", "Command no_such not found"},
    };
    for (const auto& c : cases) {
        auto msg = read_call_message(c.message);
        ASSERT_TRUE(msg && msg->cmd) << c.error;
        // The id is found even in the third case, where the deep value comes before it in the
        // text.
        EXPECT_EQ(msg->id, 5u);
        // Has to be checked before the call below, which moves the arguments away.
        EXPECT_EQ(msg->args, Json::object());
        AwaitedAnswer a;
        runtime_->bridge->invoke("main", true, *msg->cmd, std::move(msg->args), a.responder(),
                                 msg->unreadable);
        auto r = a.get();
        EXPECT_EQ(r ? "<ok>" : r.error(), c.error);
    }
    EXPECT_TRUE(dialogs_.opened.empty());
    // Without an object to take a command from, there is no message at all, unlike the cases
    // above.
    EXPECT_FALSE(read_call_message(deep));
    EXPECT_FALSE(read_call_message("not json"));
    // Null arguments count as an empty object and are not marked unreadable, so such a call is an
    // ordinary one.
    auto plain = read_call_message(R"({"id":1,"cmd":"get_settings","args":null})");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->args, Json::object());
    EXPECT_FALSE(plain->unreadable);
}

TEST_F(BridgeTest, AKeyGivenTwiceIsRefusedWithTheArgumentError) {
    // Which of the two values the page meant cannot be told: the call is refused, as a value of
    // the wrong kind is, before anything runs.
    struct Case {
        // The longer messages are split into neighbouring raw strings, which the compiler joins
        // without adding a space or line break. The expected error names the argument that
        // contains the repeat and then the repeated key; for a repeated argument the two are the
        // same, and for a repeat at the top level the argument is `args`.
        std::string message;
        std::string error;
    } cases[] = {
        {R"({"id":5,"cmd":"run_hw_test_suite","args":{"options":{"serial":"A1",)"
         R"("run_standby_test":true,"run_factory_diag":false,"serial":"B2"}}})",
         "invalid args `options` for command `run_hw_test_suite`: duplicate field `serial`"},
        {R"({"id":5,"cmd":"save_settings","args":{"settings":{"kaldurcli_path":"/a",)"
         R"("adb_path":"","extra_firmware_dirs":[],"kaldurcli_path":"/b"}}})",
         "invalid args `settings` for command `save_settings`: duplicate field `kaldurcli_path`"},
        {R"({"id":5,"cmd":"start_flash_firmware","args":{"request":{"mode":"bootA",)"
         R"("mode":"full_erase"}}})",
         "invalid args `request` for command `start_flash_firmware`: duplicate field `mode`"},
        // A repeated argument, and a repeat inside a key that nothing reads.
        {R"({"id":5,"cmd":"get_file_size","args":{"path":"/a","path":"/b"}})",
         "invalid args `path` for command `get_file_size`: duplicate field `path`"},
        {R"({"id":5,"cmd":"run_hw_test_suite","args":{"options":{"run_standby_test":true,)"
         R"("run_factory_diag":false,"page_flag":1,"page_flag":2}}})",
         "invalid args `options` for command `run_hw_test_suite`: duplicate field `page_flag`"},
        {R"({"id":5,"cmd":"plugin:dialog|open","args":{"options":{"title":"a","title":"b"}}})",
         "invalid args `options` for command `plugin:dialog|open`: duplicate field `title`"},
        {R"({"id":5,"cmd":"get_settings","cmd":"get_settings","args":{}})",
         "invalid args `args` for command `get_settings`: duplicate field `cmd`"},
        {R"({"id":5,"cmd":"plugin:updater|check","args":{"x":1,"x":2}})",
         "Command plugin:updater|check not allowed by ACL"},
    };
    for (const auto& c : cases) {
        auto msg = read_call_message(c.message);
        ASSERT_TRUE(msg && msg->cmd) << c.message;
        EXPECT_EQ(msg->id, 5u);
        AwaitedAnswer a;
        runtime_->bridge->invoke("main", true, *msg->cmd, std::move(msg->args), a.responder(),
                                 msg->unreadable);
        auto r = a.get();
        EXPECT_EQ(r ? "<ok>" : r.error(), c.error);
    }
    EXPECT_TRUE(dialogs_.opened.empty());
    // The refused save_settings call stored neither "/a" nor "/b": the settings still have their
    // defaults.
    auto settings = call("get_settings");
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->dump(), R"({"kaldurcli_path":"","adb_path":"","extra_firmware_dirs":[]})");
}

// After the refusal a state can still be fetched by its type, so a failed second registration does
// not leave the slot empty.
TEST(ManagedStateTest, ASecondStateOfOneTypeIsRefused) {
    ManagedState m;
    ASSERT_TRUE(m.manage(std::make_shared<AppState>(), "ostrel::AppState"));
    auto again = m.manage(std::make_shared<AppState>(), "ostrel::AppState");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "state for type 'ostrel::AppState' is already being managed");
    EXPECT_NE(m.get<AppState>(), nullptr);
}

}  // namespace
}  // namespace ostrel::shell
