#include "core/inline_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/tool_discovery.hpp"
#include "platform/files.hpp"
#include "platform/proc_table.hpp"
#include "platform/process.hpp"

namespace ostrel {

void register_core_commands(CommandRegistry& registry) {
    registry.add("get_settings", Runs::Inline, &get_settings);
    registry.add("save_settings", Runs::Inline, &save_settings);
    registry.add("get_tool_status", Runs::Inline, &get_tool_status);
    registry.add("list_firmwares", Runs::Inline,
                 [library = registry.library_services()](const CommandContext& ctx,
                                                         const CommandArgs& args) {
                     return list_firmwares(ctx, args, *library);
                 });
    registry.add("save_text_file", Runs::Inline, &save_text_file);
    registry.add("get_file_size", Runs::Inline, &get_file_size);
    registry.add("cancel_flash_firmware", Runs::Inline,
                 [](const CommandContext& ctx, const CommandArgs&) -> CommandResult {
                     return Json(cancel_flash_child(ctx.state));
                 });
}

CommandRegistry core_command_registry() {
    CommandRegistry registry;
    register_core_commands(registry);
    return registry;
}

CommandResult get_settings(const CommandContext& ctx, const CommandArgs&) {
    return to_json(ctx.state.tool_settings.copy());
}

CommandResult save_settings(const CommandContext& ctx, const CommandArgs& args) {
    auto settings = args.required<ToolSettings>("settings", read_tool_settings);
    if (!settings) return tl::unexpected(settings.error());
    ctx.state.tool_settings.replace(*settings);
    return to_json(tool_status(&ctx.app, *settings));
}

CommandResult get_tool_status(const CommandContext& ctx, const CommandArgs&) {
    return to_json(tool_status(&ctx.app, ctx.state.tool_settings.copy()));
}

CommandResult list_firmwares(const CommandContext& ctx, const CommandArgs& args,
                             const LibraryServices& library) {
    auto custom = args.optional<std::string>("customDir", json_read::os_string);
    if (!custom) return tl::unexpected(custom.error());
    const auto settings = ctx.state.tool_settings.copy();
    std::vector<std::filesystem::path> folders;
    // A folder that cannot be read contributes nothing; one holding a NUL byte cannot be.
    auto readable = [](const std::string& d) { return !is_blank(d) && !has_nul(d); };
    if (*custom && readable(**custom)) folders.emplace_back(**custom);
    for (const auto& d : settings.extra_firmware_dirs) {
        if (readable(d)) folders.emplace_back(d);
    }
    for (auto& d : collect_default_firmware_dirs(&ctx.app)) folders.push_back(std::move(d));
    if (library.list_cached_downloads) {
        for (auto& d : library.list_cached_downloads(ctx.app)) folders.push_back(std::move(d));
    }
    if (!library.list_local_firmwares) return Json::array();
    return library.list_local_firmwares(folders);
}

namespace {
constexpr std::string_view kSaveFailed = "保存文件失败: ";
constexpr std::string_view kSizeFailed = "读取文件大小失败: ";

std::string failure(std::string_view prefix, int err) {
    return fmt::format("{}{}", prefix, platform::os_error_text(err));
}
}  // namespace

CommandResult save_text_file(const CommandContext&, const CommandArgs& args) {
    auto path = args.required_path("path", kSaveFailed);
    if (!path) return tl::unexpected(path.error());
    auto content = args.required_string("content");
    if (!content) return tl::unexpected(content.error());
    // A named pipe without a reader would hold the worker for good, and a device is no place for
    // a report: only a regular file (new or existing) is written.
    auto fd = platform::open_regular_file(*path, O_WRONLY | O_CREAT | O_TRUNC);
    if (!fd) {
        return tl::unexpected(fmt::format("{}{}", kSaveFailed, platform::describe(fd.error())));
    }
    if (!platform::write_all(fd->get(), *content)) {
        return tl::unexpected(failure(kSaveFailed, errno));
    }
    // A full disk can surface only at close.
    if (::close(fd->release()) != 0) return tl::unexpected(failure(kSaveFailed, errno));
    return Json(nullptr);
}

CommandResult get_file_size(const CommandContext&, const CommandArgs& args) {
    auto path = args.required_path("path", kSizeFailed);
    if (!path) return tl::unexpected(path.error());
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) return tl::unexpected(failure(kSizeFailed, errno));
    return Json(static_cast<std::uint64_t>(st.st_size));
}

bool cancel_flash_child(AppState& state) {
    state.cancel_requested->set(true);
    // The kill happens under the cell's lock: the flash job clears the cell before it reaps the
    // flasher, so a PID found here still names the flasher (ended at worst, never another
    // process that was given its ID).
    return state.flash_child_pid->with([](const std::optional<std::uint32_t>& pid) {
        if (!pid) return false;
        platform::kill_process_tree(*pid);
        return true;
    });
}

}  // namespace ostrel
