// The flashing subsystem's page commands, plugged into the command table.
#pragma once

#include <memory>

#include "core/commands.hpp"
#include "flasher/flasher_environment.hpp"

namespace ostrel::flasher {

// Sets the bodies of scan_connected_devices, inspect_firmware_file and start_flash_firmware
// (cancel_flash_firmware is the core's cancel_flash_child).
void install(CommandBodies& bodies, std::shared_ptr<const FlasherEnvironment> env =
                                        std::make_shared<const FlasherEnvironment>());

}  // namespace ostrel::flasher
