#include "flasher/flasher_commands.hpp"

#include "flasher/device_scan_command.hpp"
#include "flasher/flash_job.hpp"
#include "flasher/inspect_command.hpp"

namespace ostrel::flasher {

void register_commands(CommandRegistry& registry, std::shared_ptr<const FlasherEnvironment> env) {
    registry.add("scan_connected_devices", Runs::Task,
                 [env](const CommandContext& ctx, const CommandArgs& args) {
                     return scan_connected_devices(ctx, args, *env);
                 });
    registry.add("inspect_firmware_file", Runs::Task,
                 [env](const CommandContext& ctx, const CommandArgs& args) {
                     return inspect_firmware_file(ctx, args, *env);
                 });
    registry.add("start_flash_firmware", Runs::Task,
                 [env](const CommandContext& ctx, const CommandArgs& args) {
                     return start_flash_firmware(ctx, args, *env);
                 });
}

}  // namespace ostrel::flasher
