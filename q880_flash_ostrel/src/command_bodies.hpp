// The plug board: which body answers each command of the flashing, self-test and firmware-
// library subsystems. Both hosts build their dispatcher from this.
#pragma once

#include "core/commands.hpp"

namespace ostrel {
CommandBodies make_command_bodies();
}  // namespace ostrel
