/*
 * Moves the configuration into one shared constant object and binds both page commands to it, so
 * they run with the same limits and the same way of finding adb.
 */
#include "hwtest/hwtest_commands.hpp"

#include <memory>

#include "hwtest/device_actions.hpp"
#include "hwtest/suite.hpp"

namespace ostrel::hwtest {

void register_commands(CommandRegistry& registry, HwTestConfig config) {
    auto shared = std::make_shared<const HwTestConfig>(std::move(config));
    registry.add("run_hw_test_suite", Runs::Task, with_config(shared, &run_hw_test_suite));
    registry.add("exec_device_action", Runs::Task,
                 with_config(shared, &exec_device_action_command));
}

}  // namespace ostrel::hwtest
