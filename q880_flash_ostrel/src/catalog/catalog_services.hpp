// The local firmware library as the service of the core's list_firmwares.
#pragma once

#include "core/commands.hpp"

namespace ostrel::catalog {

// Sets the registry's list_local_firmwares to this library's listing.
void register_services(CommandRegistry& registry);

}  // namespace ostrel::catalog
