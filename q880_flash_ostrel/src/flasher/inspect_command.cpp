/*
 * Runs the flasher's inspect subcommand on the chosen file and turns its printed report into JSON.
 * Each step returns its own error text and ends the command, so the parser only sees output of a
 * run that exited successfully.
 */
#include "flasher/inspect_command.hpp"

#include <fmt/format.h>

#include "core/procguard.hpp"
#include "core/text.hpp"
#include "core/tool_discovery.hpp"
#include "flasher/inspect_parser.hpp"

namespace ostrel::flasher {

CommandResult inspect_firmware_file(const CommandContext& ctx, const CommandArgs& args,
                                    const FlasherEnvironment& env) {
    constexpr std::string_view kRunFailed = "运行 kaldurcli inspect 失败: ";
    auto path = args.required_path("path", kRunFailed);
    if (!path) return tl::unexpected(path.error());
    // Works on a copy of the settings, so one run uses the same values throughout.
    const ToolSettings settings = ctx.state.tool_settings.copy();
    const auto flasher = env.find_flasher(ctx.app, settings);
    if (!flasher) return tl::unexpected(std::string("未找到 kaldurcli.exe，请在设置页检查路径"));
    const std::string path_arg = path->string();
    // Checked after the tool lookup: when both the tool and the file are missing, the tool's error
    // is the one reported.
    if (!is_existing_file(*path)) {
        return tl::unexpected(fmt::format("固件文件不存在: {}", path_arg));
    }
    platform::SpawnOptions inspect;
    inspect.program = *flasher;
    inspect.args = {"inspect", path_arg};
    auto run = run_guarded(std::move(inspect), std::nullopt);
    if (!run) return tl::unexpected(fmt::format("{}{}", kRunFailed, run.error()));
    const std::string text = lossy_utf8(run->out) + lossy_utf8(run->err);
    // On failure the joined output of both streams becomes the error detail, so the tool's message
    // is shown whichever stream it used.
    if (!run->status.success()) {
        return tl::unexpected(fmt::format("镜像解析失败:\n{}", trim_unicode(text)));
    }
    return to_json(parse_inspect_output(path_arg, text));
}

}  // namespace ostrel::flasher
