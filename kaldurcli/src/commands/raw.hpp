// The `raw` subcommand: boots the device from a private package and writes a
// plain disk image into its storage on the ordinary flash road.
#pragma once

#include <functional>
#include <string>

#include <tl/expected.hpp>

#include "cli.hpp"
#include "flash/flash_run.hpp"
#include "process/progress_reporter.hpp"
#include "raw/raw_flash.hpp"

namespace kaldur {

// The whole subcommand on the console. The error is the text the program
// prints after "Error: ".
tl::expected<void, std::string> run_raw(const RawArgs& args, bool verbose);

// The same with a given reporter; `adjust` may change the flash context before
// the run (tests put their virtual clock there).
tl::expected<void, std::string> run_raw_with(const RawArgs& args, const ProgressReporter& reporter,
                                             const std::function<void(FlashContext&)>& adjust = {});

}  // namespace kaldur
