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
        return first_error(a.optional<std::string>("backend", json_read::os_string));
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
    if (bodies.list_cached_downloads) {
        for (auto& d : bodies.list_cached_downloads(ctx.app)) folders.push_back(std::move(d));
    }
    if (!bodies.list_local_firmwares) return Json::array();
    return bodies.list_local_firmwares(folders);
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
    platform::UniqueFd fd(::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return tl::unexpected(failure(kSaveFailed, errno));
    std::string_view rest(*content);
    while (!rest.empty()) {
        ssize_t n = ::write(fd.get(), rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return tl::unexpected(failure(kSaveFailed, errno));
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // A full disk can surface only at close.
    if (::close(fd.release()) != 0) return tl::unexpected(failure(kSaveFailed, errno));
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

CommandBody Dispatcher::body_of(std::string_view name) const {
    using Inline = CommandResult (*)(const CommandContext&, const CommandArgs&);
    const std::pair<std::string_view, Inline> inline_bodies[] = {
        {"get_settings", &get_settings},       {"save_settings", &save_settings},
        {"get_tool_status", &get_tool_status}, {"save_text_file", &save_text_file},
        {"get_file_size", &get_file_size},
    };
    for (const auto& [n, fn] : inline_bodies) {
        if (n == name) return fn;
    }
    if (name == "list_firmwares") {
        return [this](const CommandContext& ctx, const CommandArgs& args) {
            return list_firmwares(ctx, args, bodies_);
        };
    }
    if (name == "cancel_flash_firmware") {
        return [this](const CommandContext& ctx, const CommandArgs&) -> CommandResult {
            return Json(bodies_.cancel_flash_child ? bodies_.cancel_flash_child(ctx.state) : false);
        };
    }
    const std::pair<std::string_view, const CommandBody*> task_bodies[] = {
        {"scan_connected_devices", &bodies_.scan_connected_devices},
        {"inspect_firmware_file", &bodies_.inspect_firmware_file},
        {"start_flash_firmware", &bodies_.start_flash_firmware},
        {"run_hw_test_suite", &bodies_.run_hw_test_suite},
        {"exec_device_action", &bodies_.exec_device_action},
        {"online_firmware_catalog", &bodies_.online_firmware_catalog},
        {"download_online_firmware", &bodies_.download_online_firmware},
        {"check_ostrel_update", &bodies_.check_ostrel_update},
        {"install_ostrel_update", &bodies_.install_ostrel_update},
    };
    for (const auto& [n, body] : task_bodies) {
        if (n != name) continue;
        if (*body) return *body;
        return [](const CommandContext&, const CommandArgs& args) -> CommandResult {
            return tl::unexpected(not_implemented(args.command()));
        };
    }
    return nullptr;
}

bool Dispatcher::dispatch_command(CommandCall& call) {
    CommandBody body = body_of(call.name);
    if (!body) return false;
    if (call.unreadable) {
        const CommandArgs args(call.name, Json::object());
        call.responder.respond(
            tl::unexpected(args.invalid(call.unreadable->key, call.unreadable->message)));
        return true;
    }
    // Every body runs on a worker, the quick ones too: the thread that delivers the page's calls
    // runs the window, and a tool that does not answer must not freeze it.
    auto task = std::make_shared<CommandCall>(std::move(call));
    const AppHandle* app = &app_;
    AppState* state = &state_;
    app_.pool().submit([task, body = std::move(body), app, state] {
        const CommandContext ctx{*app, *state};
        CommandArgs args(task->name, std::move(task->args));
        task->responder.respond(guarded([&] { return body(ctx, args); }));
    });
    return true;
}

}  // namespace ostrel
