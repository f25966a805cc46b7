// The image report through a stand-in flasher: its arguments, the joined output, the failure
// texts; and the flashing commands wired into the program's command table.
#include <gtest/gtest.h>

#include "command_bodies.hpp"
#include "fake_tools.hpp"
#include "flasher/inspect_command.hpp"

namespace ostrel::flasher::testing {
namespace {

// Each test gets its own fake tools, recorder and state, with the settings pointing at the fake
// flasher and a small fw.img in place. inspect() calls the command body directly, without the
// command table.
class InspectCommandTest : public ::testing::Test {
  protected:
    InspectCommandTest() {
        state.tool_settings.replace(tools.settings());
        write_file(tools / "fw.img", "IMAGEWTY");
    }
    CommandResult inspect(const Json& args) {
        CommandContext ctx{rec.app, state};
        return inspect_firmware_file(ctx, CommandArgs("inspect_firmware_file", args), env);
    }

    FakeTools tools;
    RecordingApp rec;
    AppState state;
    FlasherEnvironment env = quick_environment();
};

TEST_F(InspectCommandTest, TheFlashersReportBecomesTheRecord) {
    const std::string report =
        "Inspecting firmware: fw.img\n\nImage Header\n  Magic           : IMAGEWTY\n"
        "  Embedded files  : 1\n\nEmbedded Files (1)\n"
        "  filename                          type              size      offset\n"
        "  rtos_pkg_nor.fex                  12345678       64.0 KB        1024\n";
    // The report goes through printf '%s' in single quotes, so the shell leaves it unchanged as
    // long as it holds no single quote. The warning goes to standard error, to show that both
    // outputs reach "raw".
    tools.write_inspect("printf '%s' '" + report + "'; printf 'warning\\n' >&2");
    const std::string path = (tools / "fw.img").string();
    auto r = inspect(Json{{"path", path}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["path"], path);
    EXPECT_EQ((*r)["magic"], "IMAGEWTY");
    // This size comes from the row of rtos_pkg_nor.fex in the embedded file table.
    EXPECT_EQ((*r)["bootpkg_size_text"], "64.0 KB");
    EXPECT_EQ((*r)["entries"].size(), 1u);
    // Standard output, then standard error, with nothing between.
    EXPECT_EQ((*r)["raw"], report + "warning\n");
    EXPECT_EQ(tools.lines("inspect.args"), (std::vector<std::string>{"inspect", path}));
}

TEST_F(InspectCommandTest, FailuresAreReportedWithTheirTexts) {
    const std::string path = (tools / "fw.img").string();
    // A non-zero exit makes the command fail, and its text joins standard output and standard
    // error under a heading. The final line break is gone from the expected text.
    tools.write_inspect(
        "echo 'Inspecting firmware: x'; echo 'Error: Invalid image magic' >&2; "
        "exit 1");
    auto failed = inspect(Json{{"path", path}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "镜像解析失败:\nInspecting firmware: x\nError: Invalid image magic");

    // A directory exists but is no firmware file, and an empty path names nothing; both get the
    // same text, followed by the path as given.
    for (const std::string& bad : {tools.dir().string(), std::string()}) {
        auto missing = inspect(Json{{"path", bad}});
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error(), "固件文件不存在: " + bad);
    }
    // The part before the NUL names an existing image, so the expected error is the one about
    // starting the flasher, not the one about a missing file.
    auto nul = inspect(Json{{"path", path + std::string(1, '\0') + "x"}});
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error(),
              "运行 kaldurcli inspect 失败: file name contained an unexpected NUL byte");
    auto absent = inspect(Json::object());
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error(), "command inspect_firmware_file missing required key path");

    // No flasher found: said first, even when the image is missing too.
    env.discovery_places = no_discovery_places;
    // With the configured path leading nowhere and no places to search, no flasher can be found.
    // The argument record of the earlier run is removed so that its absence below proves nothing
    // was started.
    state.tool_settings.replace(ToolSettings{(tools / "no-kaldurcli").string(), "", {}});
    std::filesystem::remove(tools / "inspect.args");
    for (const std::string& image : {path, (tools / "gone.img").string()}) {
        auto no_flasher = inspect(Json{{"path", image}});
        ASSERT_FALSE(no_flasher);
        EXPECT_EQ(no_flasher.error(), "未找到 kaldurcli.exe，请在设置页检查路径");
    }
    EXPECT_FALSE(tools.has("inspect.args"));
    // The working settings must return before the next case, which needs a flasher that is found
    // but cannot be executed: mode 0644 has no execute bit, hence error 13.
    state.tool_settings.replace(tools.settings());

    ::chmod(tools.flasher().c_str(), 0644);
    auto cannot_start = inspect(Json{{"path", path}});
    ASSERT_FALSE(cannot_start);
    EXPECT_EQ(cannot_start.error(), "运行 kaldurcli inspect 失败: Permission denied (os error 13)");
}

// Calls the bodies through the registry by name, to show that each name leads to the real command.
// Every case ends early, so no device or image is needed.
TEST(FlasherCommands, TheProgramsCommandTableRunsThem) {
    const CommandRegistry commands = make_command_registry();
    auto run = [&](const char* name, const CommandContext& ctx, Json args) {
        return commands.find(name)->body(ctx, CommandArgs(name, std::move(args)));
    };
    RecordingApp rec;
    AppState state;
    CommandContext ctx{rec.app, state};
    // A scan during flashing is no error: it succeeds and gives the reason for skipping. The flag
    // is cleared afterwards so that it cannot affect the later commands.
    state.flashing = true;
    auto scan = run("scan_connected_devices", ctx, Json::object());
    ASSERT_TRUE(scan) << scan.error();
    EXPECT_EQ((*scan)["skip_reason"], "本机正在烧录");
    state.flashing = false;

    auto inspect = run("inspect_firmware_file", ctx, Json{{"path", "/no/such/fw.img"}});
    ASSERT_FALSE(inspect);
    // The program's own body answers (which of its texts depends on a flasher being found here).
    EXPECT_TRUE(inspect.error() == "未找到 kaldurcli.exe，请在设置页检查路径" ||
                inspect.error() == "固件文件不存在: /no/such/fw.img")
        << inspect.error();

    // Holding the permit plays a running task until the test ends. The image in the request does
    // not exist, yet the busy text is expected, so the permit has to be tried before the path is
    // reported.
    auto held = state.task_permit.try_acquire();
    const Json request = {{"request",
                           {{"firmware_path", "/no/such/fw.img"},
                            {"mode", "full_erase"},
                            {"verify", true},
                            {"post_action", ""},
                            {"auto_enter_efex", false},
                            {"backend", "auto"}}}};
    auto flash = run("start_flash_firmware", ctx, request);
    ASSERT_FALSE(flash);
    EXPECT_EQ(flash.error(), "烧录或更新正在进行，请等待当前任务结束");
}

}  // namespace
}  // namespace ostrel::flasher::testing
