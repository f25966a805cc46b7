#include "core/commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/tool_discovery.hpp"
#include "core/worker_pool.hpp"
#include "platform/proc_table.hpp"
#include "platform/process.hpp"

namespace ostrel {

std::string not_implemented(std::string_view command) {
    return fmt::format("尚未实现: {}", command);
}

namespace {

using json_read::Read;

Read<Json> any_value(const Json& v) {
    return v;
}

// A body that reads the command's arguments and reports that the command is not there yet, so a
// malformed call is refused with the right text either way.
CommandBody stub(
    std::function<tl::expected<void, std::string>(const CommandContext&, const CommandArgs&)>
        read_args) {
    return [read_args = std::move(read_args)](const CommandContext& ctx,
                                              const CommandArgs& args) -> CommandResult {
        if (auto r = read_args(ctx, args); !r) return tl::unexpected(r.error());
        return tl::unexpected(not_implemented(args.command()));
    };
}

template <class... R>
tl::expected<void, std::string> first_error(const R&... reads) {
    std::optional<std::string> err;
    ((err = err ? err : (reads ? std::nullopt : std::optional<std::string>(reads.error()))), ...);
    if (err) return tl::unexpected(*err);
    return {};
}

}  // namespace

CommandBodies CommandBodies::defaults() {
    CommandBodies b;
    auto none = [](const CommandContext&, const CommandArgs&) -> tl::expected<void, std::string> {
        return {};
    };
    b.scan_connected_devices = stub([](const CommandContext&, const CommandArgs& a) {
        return first_error(a.optional_string("backend"));
    });
    b.inspect_firmware_file = stub([](const CommandContext&, const CommandArgs& a) {
        return first_error(a.required_string("path"));
    });
    b.start_flash_firmware = stub([](const CommandContext&, const CommandArgs& a) {
        return first_error(a.required<Json>("request", any_value));
    });
    b.run_hw_test_suite = stub([](const CommandContext&, const CommandArgs& a) {
        return first_error(a.required<Json>("options", any_value));
    });
    b.exec_device_action = stub([](const CommandContext&, const CommandArgs& a) {
        auto serial = a.optional_string("serial");
        if (!serial) return first_error(serial);
        auto action = a.required_string("action");
        if (!action) return first_error(action);
        return first_error(a.optional_string("arg"));
    });
    b.online_firmware_catalog = stub(none);
    b.download_online_firmware = stub([](const CommandContext& ctx, const CommandArgs& a) {
        for (auto key : {"release", "appKey", "sha256"}) {
            if (auto r = a.required_string(key); !r) return first_error(r);
        }
        return first_error(a.channel("onProgress", ctx.app));
    });
    b.check_ostrel_update = stub(none);
    b.install_ostrel_update = stub([](const CommandContext& ctx, const CommandArgs& a) {
        auto version = a.required_string("version");
        if (!version) return first_error(version);
        return first_error(a.channel("onProgress", ctx.app));
    });
    b.cancel_flash_child = &ostrel::cancel_flash_child;
    b.list_cached_downloads = [](const AppHandle&) { return std::vector<std::filesystem::path>(); };
    b.list_local_firmwares = [](const std::vector<std::filesystem::path>&) {
        return Json::array();
    };
    return b;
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
                             const CommandBodies& bodies) {
    auto custom = args.optional_string("customDir");
    if (!custom) return tl::unexpected(custom.error());
    const auto settings = ctx.state.tool_settings.copy();
    std::vector<std::filesystem::path> folders;
    if (*custom && !is_blank(**custom)) folders.emplace_back(**custom);
    for (const auto& d : settings.extra_firmware_dirs) {
        if (!is_blank(d)) folders.emplace_back(d);
    }
    for (auto& d : collect_default_firmware_dirs(&ctx.app)) folders.push_back(std::move(d));
    if (bodies.list_cached_downloads) {
        for (auto& d : bodies.list_cached_downloads(ctx.app)) folders.push_back(std::move(d));
    }
    if (!bodies.list_local_firmwares) return Json::array();
    return bodies.list_local_firmwares(folders);
}

CommandResult save_text_file(const CommandContext&, const CommandArgs& args) {
    auto path = args.required_string("path");
    if (!path) return tl::unexpected(path.error());
    auto content = args.required_string("content");
    if (!content) return tl::unexpected(content.error());
    platform::UniqueFd fd(::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return tl::unexpected(fmt::format("保存文件失败: {}", platform::os_error_text(errno)));
    std::string_view rest(*content);
    while (!rest.empty()) {
        ssize_t n = ::write(fd.get(), rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return tl::unexpected(fmt::format("保存文件失败: {}", platform::os_error_text(errno)));
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // A full disk can surface only at close.
    if (::close(fd.release()) != 0) {
        return tl::unexpected(fmt::format("保存文件失败: {}", platform::os_error_text(errno)));
    }
    return Json(nullptr);
}

CommandResult get_file_size(const CommandContext&, const CommandArgs& args) {
    auto path = args.required_string("path");
    if (!path) return tl::unexpected(path.error());
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) {
        return tl::unexpected(fmt::format("读取文件大小失败: {}", platform::os_error_text(errno)));
    }
    return Json(static_cast<std::uint64_t>(st.st_size));
}

bool cancel_flash_child(AppState& state) {
    state.cancel_requested->set(true);
    const auto pid = state.flash_child_pid->get();
    if (!pid) return false;
    platform::kill_process_tree(*pid);
    return true;
}

namespace {
// A body that throws answers with an error instead of unwinding into the host.
template <class Fn>
CommandResult guarded(Fn&& fn) {
    try {
        return fn();
    } catch (const std::exception& e) {
        return tl::unexpected(fmt::format("内部错误: {}", e.what()));
    } catch (...) {
        return tl::unexpected(std::string("内部错误"));
    }
}
}  // namespace

bool Dispatcher::dispatch_command(CommandCall& call) {
    const CommandContext ctx{app_, state_};
    const std::string& n = call.name;
    CommandResult (*inline_body)(const CommandContext&, const CommandArgs&) = nullptr;
    if (n == "get_settings") inline_body = &get_settings;
    if (n == "save_settings") inline_body = &save_settings;
    if (n == "get_tool_status") inline_body = &get_tool_status;
    if (n == "save_text_file") inline_body = &save_text_file;
    if (n == "get_file_size") inline_body = &get_file_size;
    if (inline_body != nullptr) {
        CommandArgs args(std::move(call.name), std::move(call.args));
        call.responder.respond(guarded([&] { return inline_body(ctx, args); }));
        return true;
    }
    if (n == "list_firmwares") {
        CommandArgs args(std::move(call.name), std::move(call.args));
        call.responder.respond(guarded([&] { return list_firmwares(ctx, args, bodies_); }));
        return true;
    }
    if (n == "cancel_flash_firmware") {
        call.responder.respond(guarded([&]() -> CommandResult {
            return Json(bodies_.cancel_flash_child ? bodies_.cancel_flash_child(state_) : false);
        }));
        return true;
    }
    const CommandBody* body = nullptr;
    if (n == "scan_connected_devices") body = &bodies_.scan_connected_devices;
    if (n == "inspect_firmware_file") body = &bodies_.inspect_firmware_file;
    if (n == "start_flash_firmware") body = &bodies_.start_flash_firmware;
    if (n == "run_hw_test_suite") body = &bodies_.run_hw_test_suite;
    if (n == "exec_device_action") body = &bodies_.exec_device_action;
    if (n == "online_firmware_catalog") body = &bodies_.online_firmware_catalog;
    if (n == "download_online_firmware") body = &bodies_.download_online_firmware;
    if (n == "check_ostrel_update") body = &bodies_.check_ostrel_update;
    if (n == "install_ostrel_update") body = &bodies_.install_ostrel_update;
    if (body == nullptr) return false;

    auto task = std::make_shared<CommandCall>(std::move(call));
    CommandBody fn = *body;
    const AppHandle* app = &app_;
    AppState* state = &state_;
    app_.pool().submit([task, fn = std::move(fn), app, state] {
        const CommandContext task_ctx{*app, *state};
        CommandArgs args(task->name, std::move(task->args));
        if (!fn) {
            task->responder.respond(tl::unexpected(not_implemented(task->name)));
            return;
        }
        task->responder.respond(guarded([&] { return fn(task_ctx, args); }));
    });
    return true;
}

}  // namespace ostrel
