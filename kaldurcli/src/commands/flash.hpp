// `flash`: loads the package, says which device will be used, runs the flash
// engine and prints the verdict.
#pragma once

#include <optional>

#include "cli.hpp"
#include "commands/program_error.hpp"
#include "flash/flash_clock.hpp"
#include "flash/flash_options.hpp"

namespace kaldur {

FlashOptions flash_options_from(const FlashArgs& args);

// `clock` replaces the engine's real clock (test harnesses only).
CommandResult run_flash_command(const FlashArgs& args, bool verbose,
                                const std::optional<FlashClock>& clock = {});

}  // namespace kaldur
