// The page's commands: a registry that knows them only by name, and the dispatcher that answers
// each call from it. The core registers its inline commands (core/inline_commands.hpp); each
// subsystem registers its own commands and the services the inline commands use.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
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
// does its work. Bodies may block: they run on the worker pool.
using CommandBody = std::function<CommandResult(const CommandContext&, const CommandArgs&)>;

// The answer of a body's outcome: its record as JSON (found beside the record's type), nothing
// (null) for an outcome without a value, or the error text.
template <class T>
CommandResult as_answer(const tl::expected<T, std::string>& outcome) {
    if (!outcome) return tl::unexpected(outcome.error());
    if constexpr (std::is_void_v<T>) {
        return Json(nullptr);
    } else {
        return to_json(*outcome);
    }
}

// A body that runs a subsystem's command with the subsystem's configuration, shared by every
// call: `with_config(env, &scan_connected_devices)`.
template <class Config>
CommandBody with_config(std::shared_ptr<const Config> config,
                        CommandResult (*command)(const CommandContext&, const CommandArgs&,
                                                 const Config&)) {
    return
        [config = std::move(config), command](const CommandContext& ctx, const CommandArgs& args) {
            return command(ctx, args, *config);
        };
}

// How a command runs: a short local step, or a task that may take minutes (a device, a child
// process, the network). Either runs on the worker pool, never on the thread that delivers the
// page's call: that thread runs the window, and a tool that does not answer must not freeze it.
enum class Runs { Inline, Task };

// What the library command (list_firmwares) asks of the firmware-library subsystems.
struct LibraryServices {
    // The download cache's folders; none when unset.
    std::function<std::vector<std::filesystem::path>(const AppHandle&)> list_cached_downloads;
    // The library entries of the folders, in the page's form; an empty list when unset.
    std::function<Json(const std::vector<std::filesystem::path>&)> list_local_firmwares;
};

// Work that a subsystem does once when the program starts, such as clearing what a run that was
// killed left behind. It runs on the worker pool: nothing at start-up waits for it.
using StartJob = std::function<void(const AppHandle&)>;

class CommandRegistry {
  public:
    struct Command {
        Runs runs;
        CommandBody body;
    };

    CommandRegistry() = default;
    // One registry per dispatcher: the commands registered into it share its services.
    CommandRegistry(CommandRegistry&&) noexcept = default;
    CommandRegistry& operator=(CommandRegistry&&) noexcept = default;
    CommandRegistry(const CommandRegistry&) = delete;
    CommandRegistry& operator=(const CommandRegistry&) = delete;

    // A later registration of a name replaces the earlier one (a host or a test that gives a
    // subsystem another configuration).
    void add(std::string name, Runs runs, CommandBody body);
    // The command of exactly this name (byte for byte); none when it is not registered.
    const Command* find(std::string_view name) const;
    std::vector<std::string> names() const;

    // A later job of the same name replaces the earlier one, as for commands.
    void at_start(std::string name, StartJob job);
    const std::map<std::string, StartJob, std::less<>>& start_jobs() const { return start_jobs_; }

    LibraryServices& library() { return *library_; }
    // Shared with the bodies that use the services, so they see what is registered later.
    std::shared_ptr<const LibraryServices> library_services() const { return library_; }

  private:
    std::map<std::string, Command, std::less<>> commands_;
    std::map<std::string, StartJob, std::less<>> start_jobs_;
    std::shared_ptr<LibraryServices> library_ = std::make_shared<LibraryServices>();
};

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
    Dispatcher(const AppHandle& app, AppState& state, CommandRegistry registry)
        : app_(app), state_(state), registry_(std::move(registry)) {}

    // True when the name is registered: the call is then answered by its body on the worker
    // pool. False leaves the call untouched (the shell answers "Command {} not found").
    bool dispatch_command(CommandCall& call);
    // Hands the registry's start-up jobs to the worker pool; a host calls it once.
    void run_start_jobs();

    const CommandRegistry& registry() const { return registry_; }

  private:
    const AppHandle& app_;
    AppState& state_;
    CommandRegistry registry_;
};

}  // namespace ostrel
