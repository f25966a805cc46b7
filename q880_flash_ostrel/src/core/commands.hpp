// The sixteen commands of the page: the dispatcher, the inline bodies, and the table through
// which the flashing, self-test and firmware-library code plug in the task bodies.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.hpp"
#include "core/command_args.hpp"
#include "core/host.hpp"

namespace ostrel {

struct CommandContext {
    const AppHandle& app;
    AppState& state;
};

// A command body: reads its arguments from `args` first (a failed read is the answer), then
// does its work. Task bodies run on the worker pool and may block.
using CommandBody = std::function<CommandResult(const CommandContext&, const CommandArgs&)>;

struct CommandBodies {
    // Task commands.
    CommandBody scan_connected_devices;
    CommandBody inspect_firmware_file;
    CommandBody start_flash_firmware;
    CommandBody run_hw_test_suite;
    CommandBody exec_device_action;
    CommandBody online_firmware_catalog;
    CommandBody download_online_firmware;
    CommandBody check_ostrel_update;
    CommandBody install_ostrel_update;
    // Services the inline commands use.
    std::function<bool(AppState&)> cancel_flash_child;
    std::function<std::vector<std::filesystem::path>(const AppHandle&)> list_cached_downloads;
    std::function<Json(const std::vector<std::filesystem::path>&)> list_local_firmwares;

    // Until a body is plugged in: task commands read their arguments and answer
    // "尚未实现: <command>"; the library lists nothing; cancelling kills the flasher's tree.
    static CommandBodies defaults();
};

inline constexpr std::array<std::string_view, 7> kInlineCommands{
    "get_settings",   "save_settings", "get_tool_status",      "list_firmwares",
    "save_text_file", "get_file_size", "cancel_flash_firmware"};
inline constexpr std::array<std::string_view, 9> kTaskCommands{
    "scan_connected_devices",   "inspect_firmware_file", "start_flash_firmware",
    "run_hw_test_suite",        "exec_device_action",    "online_firmware_catalog",
    "download_online_firmware", "check_ostrel_update",   "install_ostrel_update"};

std::string not_implemented(std::string_view command);

// The inline bodies.
CommandResult get_settings(const CommandContext& ctx, const CommandArgs& args);
CommandResult save_settings(const CommandContext& ctx, const CommandArgs& args);
CommandResult get_tool_status(const CommandContext& ctx, const CommandArgs& args);
CommandResult list_firmwares(const CommandContext& ctx, const CommandArgs& args,
                             const CommandBodies& bodies);
CommandResult save_text_file(const CommandContext& ctx, const CommandArgs& args);
CommandResult get_file_size(const CommandContext& ctx, const CommandArgs& args);
// Sets the cancel flag; with a flasher child running, kills its process tree and answers true.
bool cancel_flash_child(AppState& state);

// One command call as the shell delivers it.
struct CommandCall {
    std::string name;
    Json args;
    Responder responder;
    // Set when the arguments could not be read as sent (json_read::parse_bounded): the call is
    // refused with the argument error.
    std::optional<UnreadableArgs> unreadable = std::nullopt;
};

class Dispatcher {
  public:
    Dispatcher(const AppHandle& app, AppState& state, CommandBodies bodies)
        : app_(app), state_(state), bodies_(std::move(bodies)) {}

    // True when the name is one of the sixteen (exact bytes): the call is then answered by its
    // body, which runs on the worker pool whether the command is inline or a task. False leaves
    // the call untouched.
    bool dispatch_command(CommandCall& call);

    const CommandBodies& bodies() const { return bodies_; }

  private:
    CommandBody body_of(std::string_view name) const;

    const AppHandle& app_;
    AppState& state_;
    CommandBodies bodies_;
};

}  // namespace ostrel
