// The program's entry as a library function: parse the command line, apply the
// USB backend, run one subcommand and turn its outcome into output and an exit
// code (0 success, 1 failure, 2 command line). `main` only calls kaldurcli_main.
#pragma once

#include <optional>

#include "cli.hpp"
#include "commands/program_error.hpp"
#include "flash/flash_clock.hpp"

namespace kaldur {

// What a test harness may replace. The shipped program passes none of it.
struct FrontHooks {
    // Clock and sleep of the flash engine, for runs in virtual time.
    std::optional<FlashClock> flash_clock;
};

// Hands the backend's number to the device link library; a refusal is a
// warning on standard error and the run goes on.
void apply_usb_backend(UsbBackend backend);

// The chosen subcommand (none: the terminal interface); the logger is
// installed for the console subcommands only.
CommandResult run_command(const Cli& cli, const FrontHooks& hooks = {});

int kaldurcli_main(int argc, char** argv, const FrontHooks& hooks = {});

}  // namespace kaldur
