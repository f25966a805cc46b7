// Plugs the self-test and the device actions into the command table.
#pragma once

#include "core/commands.hpp"
#include "hwtest/config.hpp"

namespace ostrel::hwtest {
void install(CommandBodies& bodies, HwTestConfig config = {});
}  // namespace ostrel::hwtest
