/*
 * Turns an action name into one device command line and runs it through adb.
 * exec_device_action_command reads the arguments and the settings, exec_device_action finds adb
 * and times the run, and device_command_for chooses or refuses the command. The first step that
 * fails ends the chain and its error text is passed back, so a refused action never reaches the
 * device.
 */
#include "hwtest/device_actions.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "core/text.hpp"
#include "hwtest/adb_shell.hpp"
#include "json/json_write.hpp"

namespace ostrel::hwtest {

namespace {

// The actions whose device command is fixed.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kFixedActions = {{
    {"disp", "disp"},
    {"free", "free"},
    {"reboot", "reboot"},
    {"logcat", "logcat -d"},
    {"standby_on", "screen_standby on"},
    {"standby_off", "screen_standby off"},
    {"standby_status", "screen_standby status"},
    {"reboot_efex", "reboot efex"},
    {"rotation_get", "screen_rotation"},
}};

}  // namespace

Json to_json(const DeviceActionResult& r) {
    using json_write::field;
    using R = DeviceActionResult;
    return json_write::object(r, field("ok", &R::ok), field("command", &R::command),
                              field("output", &R::output), field("duration_ms", &R::duration_ms));
}

// Plain ranges keep the check independent of the locale. A space, quote or ';' is refused, so
// "90;reboot" fails at the ';'. An empty value has no character to refuse and passes.
bool is_valid_rotation(std::string_view value) {
    for (char c : value) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '+' || c == '-';
        if (!ok) return false;
    }
    return true;
}

tl::expected<std::string, std::string> device_command_for(std::string_view action,
                                                          const std::optional<std::string>& arg) {
    // Fixed actions come first and ignore `arg`.
    for (const auto& [key, command] : kFixedActions) {
        if (key == action) return std::string(command);
    }
    if (action == "shell") {
        // Running what the user typed is this action's purpose: passed on exactly.
        if (!arg) return tl::unexpected(std::string("请输入要执行的命令"));
        return *arg;
    }
    if (action == "rotation_set") {
        // No argument means "0", giving "screen_rotation 0"; "90" gives "screen_rotation 90".
        const std::string value = arg.value_or("0");
        if (!is_valid_rotation(value)) {
            return tl::unexpected(fmt::format("无效的旋转参数: {}", value));
        }
        return fmt::format("screen_rotation {}", value);
    }
    return tl::unexpected(fmt::format("未知设备操作: {}", action));
}

tl::expected<DeviceActionResult, std::string> exec_device_action(
    const AppHandle& app, const ToolSettings& settings, const std::optional<std::string>& serial,
    const std::string& action, const std::optional<std::string>& arg, const HwTestConfig& config) {
    // The clock starts before the search for adb, so duration_ms includes it. A missing adb is
    // reported before the action name is looked at.
    const auto start = std::chrono::steady_clock::now();
    const auto adb_path = config.find_adb_for(app, settings);
    if (!adb_path) return tl::unexpected(std::string("未找到 adb.exe"));
    auto command = device_command_for(action, arg);
    if (!command) return tl::unexpected(command.error());
    auto output = adb_shell(path_text(*adb_path), serial, *command, config.action_timeout_secs);
    if (!output) return tl::unexpected(output.error());
    // The command is moved into the record only now, because adb_shell still needed it above.
    return DeviceActionResult{true, std::move(*command), std::move(*output),
                              whole_ms(std::chrono::steady_clock::now() - start)};
}

CommandResult exec_device_action_command(const CommandContext& ctx, const CommandArgs& args,
                                         const HwTestConfig& config) {
    // Two layers: the outer one carries an error, the inner one tells whether a serial was given
    // at all.
    auto serial = args.optional_string("serial");
    if (!serial) return tl::unexpected(serial.error());
    auto action = args.required_string("action");
    if (!action) return tl::unexpected(action.error());
    auto arg = args.optional_string("arg");
    if (!arg) return tl::unexpected(arg.error());
    // One copy serves the whole action, so the search for adb sees a single state of the settings.
    const ToolSettings settings = ctx.state.tool_settings.copy();
    return as_answer(exec_device_action(ctx.app, settings, *serial, *action, *arg, config));
}

}  // namespace ostrel::hwtest
