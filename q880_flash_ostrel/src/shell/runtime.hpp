// What every host builds around the shell context: the managed state, the worker pool, the
// application handle, the dispatcher and the invoke bridge.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <typeindex>

#include <tl/expected.hpp>

#include "core/app_state.hpp"
#include "core/commands.hpp"
#include "core/worker_pool.hpp"
#include "shell/bridge.hpp"
#include "shell/context.hpp"

namespace ostrel::shell {

// The shell's managed state: one value per type.
class ManagedState {
  public:
    template <class T>
    tl::expected<void, std::string> manage(std::shared_ptr<T> value, std::string type_name) {
        auto [it, inserted] = states_.emplace(std::type_index(typeid(T)), std::move(value));
        if (!inserted) {
            return tl::unexpected("state for type '" + type_name + "' is already being managed");
        }
        return {};
    }
    template <class T>
    std::shared_ptr<T> get() const {
        auto it = states_.find(std::type_index(typeid(T)));
        return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }

  private:
    std::map<std::type_index, std::shared_ptr<void>> states_;
};

struct Runtime {
    std::shared_ptr<AppState> state;
    std::unique_ptr<WorkerPool> pool;
    std::unique_ptr<AppHandle> app;
    std::unique_ptr<Dispatcher> dispatcher;
    std::unique_ptr<Bridge> bridge;
};

// Builds the handle, dispatcher and bridge for a host, and starts the registry's start-up jobs
// on the pool. The pool is leaked on purpose by callers that end with _Exit: its workers may
// still run a task when the window closes.
std::unique_ptr<Runtime> build_runtime(const ShellContext& context, std::shared_ptr<AppState> state,
                                       std::shared_ptr<EventSink> sink, CommandRegistry commands,
                                       DialogProvider& dialogs, EventListeners& listeners,
                                       std::optional<std::filesystem::path> resource_dir);

}  // namespace ostrel::shell
