// Runs one command through the dispatcher and waits for its answer: bodies run on the worker
// pool, so the dispatch call itself returns before the work is done.
#pragma once

#include <future>
#include <string>
#include <utility>

#include "core/commands.hpp"

namespace ostrel::bench {

inline CommandResult dispatch_and_wait(Dispatcher& dispatcher, std::string name, Json args) {
    std::promise<CommandResult> answer;
    auto done = answer.get_future();
    CommandCall call{std::move(name), std::move(args),
                     Responder([&answer](CommandResult r) { answer.set_value(std::move(r)); })};
    dispatcher.dispatch_command(call);
    return done.get();
}

}  // namespace ostrel::bench
