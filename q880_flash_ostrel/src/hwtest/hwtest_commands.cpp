#include "hwtest/hwtest_commands.hpp"

#include <memory>

#include "hwtest/device_actions.hpp"
#include "hwtest/suite.hpp"

namespace ostrel::hwtest {

void register_commands(CommandRegistry& registry, HwTestConfig config) {
    auto shared = std::make_shared<const HwTestConfig>(std::move(config));
    registry.add("run_hw_test_suite", Runs::Task,
                 [shared](const CommandContext& ctx, const CommandArgs& args) {
                     return run_hw_test_suite(ctx, args, *shared);
                 });
    registry.add("exec_device_action", Runs::Task,
                 [shared](const CommandContext& ctx, const CommandArgs& args) {
                     return exec_device_action_command(ctx, args, *shared);
                 });
}

}  // namespace ostrel::hwtest
