/*
 * Keeps commands and start-up jobs by name and moves their execution onto the worker pool. A call
 * is looked up, then either refused at once for unreadable arguments or handed to a worker, which
 * runs the body and answers through the call's responder. Exceptions from bodies and jobs are
 * caught on the worker.
 */
#include "core/commands.hpp"

#include <exception>
#include <memory>

#include <fmt/format.h>

#include "core/worker_pool.hpp"

namespace ostrel {

void CommandRegistry::add(std::string name, Runs runs, CommandBody body) {
    commands_.insert_or_assign(std::move(name), Command{runs, std::move(body)});
}

void CommandRegistry::at_start(std::string name, StartJob job) {
    start_jobs_.insert_or_assign(std::move(name), std::move(job));
}

// The pointer refers into the map: adding other names leaves it valid, while registering the same
// name again changes the command it points to.
const CommandRegistry::Command* CommandRegistry::find(std::string_view name) const {
    auto it = commands_.find(name);
    return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandRegistry::names() const {
    std::vector<std::string> out;
    out.reserve(commands_.size());
    for (const auto& [name, command] : commands_) out.push_back(name);
    return out;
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

void Dispatcher::run_start_jobs() {
    // Workers receive the handle by address, so it must outlive every submitted job; the job
    // itself is copied and needs no registry.
    const AppHandle* app = &app_;
    for (const auto& [name, job] : registry_.start_jobs()) {
        app_.pool().submit([app, job = job] {
            // A job that throws has only failed to tidy up; the program goes on.
            guarded([&]() -> CommandResult {
                job(*app);
                return Json(nullptr);
            });
        });
    }
}

bool Dispatcher::dispatch_command(CommandCall& call) {
    const CommandRegistry::Command* command = registry_.find(call.name);
    if (command == nullptr) return false;
    // Tested after the lookup, so an unknown name still returns false with the call untouched. The
    // empty arguments serve only to build the error text.
    if (call.unreadable) {
        const CommandArgs args(call.name, Json::object());
        call.responder.respond(
            tl::unexpected(args.invalid(call.unreadable->key, call.unreadable->message)));
        return true;
    }
    // Inline and task bodies alike run on a worker (see Runs).
    auto task = std::make_shared<CommandCall>(std::move(call));
    // The call is move-only because of its responder, so the task shares it by pointer. If the
    // task is destroyed without running, the responder's destructor still answers.
    const AppHandle* app = &app_;
    AppState* state = &state_;
    app_.pool().submit([task, body = command->body, app, state] {
        const CommandContext ctx{*app, *state};
        CommandArgs args(task->name, std::move(task->args));
        task->responder.respond(guarded([&] { return body(ctx, args); }));
    });
    return true;
}

}  // namespace ostrel
