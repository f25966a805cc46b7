// Single actions on a running device (restart, download mode, standby, figures, log, rotation,
// a typed command): one fixed device command each, run once through adb.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/commands.hpp"
#include "hwtest/config.hpp"

namespace ostrel::hwtest {

struct DeviceActionResult {
    bool ok = true;  // a failed action is an error text, never a record
    std::string command;
    std::string output;
    std::uint64_t duration_ms = 0;
};

Json to_json(const DeviceActionResult& r);

// A rotation value goes into a device shell command line: only [A-Za-z0-9_.+-] may reach it.
bool is_valid_rotation(std::string_view value);

// The device command line of an action, or the action's error text.
tl::expected<std::string, std::string> device_command_for(std::string_view action,
                                                          const std::optional<std::string>& arg);

tl::expected<DeviceActionResult, std::string> exec_device_action(
    const AppHandle& app, const ToolSettings& settings, const std::optional<std::string>& serial,
    const std::string& action, const std::optional<std::string>& arg,
    const HwTestConfig& config = {});

// The command: arguments `serial` (optional), `action`, `arg` (optional).
CommandResult exec_device_action_command(const CommandContext& ctx, const CommandArgs& args,
                                         const HwTestConfig& config = {});

}  // namespace ostrel::hwtest
