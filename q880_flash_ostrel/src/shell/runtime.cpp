/*
 * Assembles a host's runtime in order of dependency: the pool before the application handle that
 * is given it, then the dispatcher over handle and state, and last the bridge over the dispatcher.
 * The state is dereferenced here, so it must not be null.
 */
#include "shell/runtime.hpp"

namespace ostrel::shell {

std::unique_ptr<Runtime> build_runtime(const ShellContext& context, std::shared_ptr<AppState> state,
                                       std::shared_ptr<EventSink> sink, CommandRegistry commands,
                                       DialogProvider& dialogs, EventListeners& listeners,
                                       std::optional<std::filesystem::path> resource_dir) {
    auto rt = std::make_unique<Runtime>();
    rt->state = std::move(state);
    rt->pool = std::make_unique<WorkerPool>();
    rt->app = std::make_unique<AppHandle>(std::move(sink), context.info, std::move(resource_dir),
                                          *rt->pool);
    rt->dispatcher = std::make_unique<Dispatcher>(*rt->app, *rt->state, std::move(commands));
    rt->dispatcher->run_start_jobs();
    rt->bridge = std::make_unique<Bridge>(context, *rt->dispatcher, dialogs, listeners);
    return rt;
}

}  // namespace ostrel::shell
