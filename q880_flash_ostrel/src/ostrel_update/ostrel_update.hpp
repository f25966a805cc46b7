// The page's self-update commands: `check_ostrel_update` tells whether the update server offers
// a newer version; `install_ostrel_update` downloads exactly the offered version, checks its
// signature, installs it and restarts the program.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "core/app_state.hpp"
#include "core/commands.hpp"
#include "core/host.hpp"
#include "core/procguard.hpp"
#include "json/json.hpp"
#include "ostrel_update/updater.hpp"

namespace ostrel::ostrel_update {

struct OstrelUpdateInfo {
    std::string current;
    std::optional<std::string> available;
    std::optional<std::string> notes;
};
Json to_json(const OstrelUpdateInfo& info);

// What the commands take from the running program; tests replace parts of it.
struct UpdateEnvironment {
    std::function<UpdaterOptions(const AppHandle&)> options = &production_updater_options;
    std::function<std::optional<std::string>()> detect_foreign_flasher =
        &ostrel::detect_foreign_flasher;
};

tl::expected<OstrelUpdateInfo, std::string> check_ostrel_update(const AppHandle& app,
                                                                const UpdateEnvironment& env = {});

// Answers nothing when the update is installed and the program restarted (which in the shipped
// program never returns), else the error text for the page.
tl::expected<void, std::string> install_update(const AppHandle& app, AppState& state,
                                               const std::string& version,
                                               const Channel& on_progress,
                                               const UpdateEnvironment& env = {});

// The value sent on the channel after a chunk: min(100, received × 100 / total) as an integer,
// or null without a total (or with a total of 0).
Json progress_value(std::uint64_t received, std::optional<std::uint64_t> total);

// Registers check_ostrel_update and install_ostrel_update (both tasks).
void register_commands(CommandRegistry& registry, UpdateEnvironment env = {});

}  // namespace ostrel::ostrel_update
