// The core's commands: the seven that answer from local state at once (settings, tool status,
// the firmware library, a text file, a file size, cancelling the flasher).
#pragma once

#include "core/commands.hpp"

namespace ostrel {

// Registers get_settings, save_settings, get_tool_status, list_firmwares, save_text_file,
// get_file_size and cancel_flash_firmware. list_firmwares reads the folders through the
// registry's library services.
void register_core_commands(CommandRegistry& registry);
// A registry of the core's commands alone, no subsystem's.
CommandRegistry core_command_registry();

CommandResult get_settings(const CommandContext& ctx, const CommandArgs& args);
CommandResult save_settings(const CommandContext& ctx, const CommandArgs& args);
CommandResult get_tool_status(const CommandContext& ctx, const CommandArgs& args);
CommandResult list_firmwares(const CommandContext& ctx, const CommandArgs& args,
                             const LibraryServices& library);
CommandResult save_text_file(const CommandContext& ctx, const CommandArgs& args);
CommandResult get_file_size(const CommandContext& ctx, const CommandArgs& args);
// Sets the cancel flag; with a flasher child running, kills its process tree and answers true.
bool cancel_flash_child(AppState& state);

}  // namespace ostrel
