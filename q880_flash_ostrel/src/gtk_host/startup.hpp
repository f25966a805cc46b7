// Start-up of the desktop program and its exit hook.
#pragma once

#include "shell/asset_table.hpp"

namespace ostrel::gtk_host {

// Builds the application, runs the window's event loop until it ends, then kills the registered
// children. Every start-up failure ends the process with exit code 101.
int run(const assets::EmbeddedAssets& assets);

}  // namespace ostrel::gtk_host
