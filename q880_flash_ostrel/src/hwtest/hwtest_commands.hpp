// The self-test's and the device actions' page commands.
#pragma once

#include "core/commands.hpp"
#include "hwtest/config.hpp"

namespace ostrel::hwtest {

// Registers run_hw_test_suite and exec_device_action (both tasks).
void register_commands(CommandRegistry& registry, HwTestConfig config = {});

}  // namespace ostrel::hwtest
