/*
 * Fills three slots of a CommandBodies with lambdas that forward a call's context and arguments to
 * the command functions. Each lambda holds its own shared_ptr copy, so the one read-only
 * environment lives as long as the bodies do.
 */
#include "flasher/flasher_commands.hpp"

#include "flasher/device_scan_command.hpp"
#include "flasher/flash_job.hpp"
#include "flasher/inspect_command.hpp"

namespace ostrel::flasher {

void install(CommandBodies& bodies, std::shared_ptr<const FlasherEnvironment> env) {
    // The pointer is dereferenced only when a command runs, so a null env would pass installation
    // and fail here later.
    bodies.scan_connected_devices = [env](const CommandContext& ctx, const CommandArgs& args) {
        return scan_connected_devices(ctx, args, *env);
    };
    bodies.inspect_firmware_file = [env](const CommandContext& ctx, const CommandArgs& args) {
        return inspect_firmware_file(ctx, args, *env);
    };
    bodies.start_flash_firmware = [env](const CommandContext& ctx, const CommandArgs& args) {
        return start_flash_firmware(ctx, args, *env);
    };
}

}  // namespace ostrel::flasher
