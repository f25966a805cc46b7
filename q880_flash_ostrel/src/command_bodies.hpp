// The program's commands: the core's and every subsystem's, registered into one registry. Both
// hosts build their dispatcher from this.
#pragma once

#include "core/commands.hpp"

namespace ostrel {
CommandRegistry make_command_registry();
}  // namespace ostrel
