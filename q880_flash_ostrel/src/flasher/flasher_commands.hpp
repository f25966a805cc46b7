// The flashing subsystem's page commands.
#pragma once

#include <memory>

#include "core/commands.hpp"
#include "flasher/flasher_environment.hpp"

namespace ostrel::flasher {

// Registers scan_connected_devices, inspect_firmware_file and start_flash_firmware (all tasks;
// cancel_flash_firmware is the core's, on AppState alone).
void register_commands(CommandRegistry& registry, std::shared_ptr<const FlasherEnvironment> env =
                                                      std::make_shared<const FlasherEnvironment>());

}  // namespace ostrel::flasher
