#include "flasher/flasher_commands.hpp"

#include "flasher/device_scan_command.hpp"
#include "flasher/flash_job.hpp"
#include "flasher/inspect_command.hpp"

namespace ostrel::flasher {

void register_commands(CommandRegistry& registry, std::shared_ptr<const FlasherEnvironment> env) {
    registry.add("scan_connected_devices", Runs::Task, with_config(env, &scan_connected_devices));
    registry.add("inspect_firmware_file", Runs::Task, with_config(env, &inspect_firmware_file));
    registry.add("start_flash_firmware", Runs::Task, with_config(env, &start_flash_firmware));
}

}  // namespace ostrel::flasher
