// The program's command registry as both hosts build it: the sixteen commands, how each runs,
// and the argument errors of the subsystems' commands, answered before any work starts.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "command_bodies.hpp"
#include "core/worker_pool.hpp"
#include "test_support.hpp"

namespace ostrel {
namespace {

using testing::AwaitedAnswer;

// Pins down the command registry and how its task commands turn down bad arguments. The first test
// compares the whole table of names and run modes, so a command that is added, dropped or moved
// between inline and task fails it. The second sends faulty calls through a real dispatcher and
// worker pool, waits for each answer, and then checks that the sink, the task permit and the pool
// show no trace of started work.
TEST(CommandRegistryTest, SixteenCommandsSevenInlineNineTasks) {
    const std::map<std::string, Runs> expected = {
        {"get_settings", Runs::Inline},          {"save_settings", Runs::Inline},
        {"get_tool_status", Runs::Inline},       {"list_firmwares", Runs::Inline},
        {"save_text_file", Runs::Inline},        {"get_file_size", Runs::Inline},
        {"cancel_flash_firmware", Runs::Inline}, {"scan_connected_devices", Runs::Task},
        {"inspect_firmware_file", Runs::Task},   {"start_flash_firmware", Runs::Task},
        {"run_hw_test_suite", Runs::Task},       {"exec_device_action", Runs::Task},
        {"online_firmware_catalog", Runs::Task}, {"download_online_firmware", Runs::Task},
        {"check_ostrel_update", Runs::Task},     {"install_ostrel_update", Runs::Task},
    };
    const CommandRegistry registry = make_command_registry();
    std::map<std::string, Runs> registered;
    for (const auto& name : registry.names()) registered.emplace(name, registry.find(name)->runs);
    EXPECT_EQ(registered, expected);
    // Names match byte for byte: neither a different case nor a trailing space is forgiven.
    EXPECT_EQ(registry.find("get_Settings"), nullptr);
    EXPECT_EQ(registry.find("get_settings "), nullptr);
}

TEST(CommandRegistryTest, TaskCommandsRefuseTheirArgumentsBeforeAnyWork) {
    WorkerPool pool;
    // The test keeps its own reference so that it can inspect what was recorded after the calls.
    auto sink = std::make_shared<testing::RecordingSink>();
    AppHandle app(sink, AppInfo{}, std::nullopt, pool);
    AppState state;
    Dispatcher dispatcher(app, state, make_command_registry());
    struct Case {
        std::string name;
        // One case builds its string with an explicit length of 8, since a plain literal would end
        // at the NUL and the value would pass as "libusb".
        Json args;
        std::string answer;
    } cases[] = {
        {"scan_connected_devices", Json{{"backend", 1}},
         "invalid args `backend` for command `scan_connected_devices`: invalid type: integer `1`, "
         "expected a string"},
        {"scan_connected_devices", Json{{"backend", std::string("libusb\0x", 8)}},
         "invalid args `backend` for command `scan_connected_devices`: file name contained an "
         "unexpected NUL byte"},
        {"inspect_firmware_file", Json::object(),
         "command inspect_firmware_file missing required key path"},
        {"start_flash_firmware", Json::object(),
         "command start_flash_firmware missing required key request"},
        {"exec_device_action", Json{{"serial", "A1"}},
         "command exec_device_action missing required key action"},
        {"download_online_firmware",
         Json{{"release", "r"}, {"appKey", "k"}, {"sha256", "s"}, {"onProgress", "__CHANNEL__:1"}},
         "invalid args `onProgress` for command `download_online_firmware`: invalid type: string "
         "\"__CHANNEL__:1\", expected a channel {\"__channel\": id}"},
        {"install_ostrel_update", Json{{"version", "1.2.0"}},
         "command install_ostrel_update missing required key onProgress"},
    };
    for (const auto& c : cases) {
        AwaitedAnswer answer;
        CommandCall call{c.name, c.args, answer.responder()};
        // Dispatching succeeds even for bad arguments, because the command name is known; the
        // refusal arrives through the responder, and get() fetches it.
        ASSERT_TRUE(dispatcher.dispatch_command(call)) << c.name;
        const CommandResult r = answer.get();
        ASSERT_FALSE(r) << c.name << ": " << r->dump();
        EXPECT_EQ(r.error(), c.answer) << c.name;
    }
    EXPECT_TRUE(sink->events.empty());
    EXPECT_TRUE(sink->channel_messages.empty());
    // A refused command must not hold on to the single permit, or later tasks would find it taken.
    EXPECT_EQ(state.task_permit.available(), 1u);
    EXPECT_TRUE(pool.wait_idle(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace ostrel
