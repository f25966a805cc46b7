/*
 * Fills two slots of the command table with closures that pass one shared configuration on.
 */
#include "hwtest/install.hpp"

#include <memory>

#include "hwtest/device_actions.hpp"
#include "hwtest/suite.hpp"

namespace ostrel::hwtest {

void install(CommandBodies& bodies, HwTestConfig config) {
    // Each closure keeps its own shared pointer, so the configuration lives as long as either of
    // them.
    auto shared = std::make_shared<const HwTestConfig>(std::move(config));
    bodies.run_hw_test_suite = [shared](const CommandContext& ctx, const CommandArgs& args) {
        return run_hw_test_suite(ctx, args, *shared);
    };
    bodies.exec_device_action = [shared](const CommandContext& ctx, const CommandArgs& args) {
        return exec_device_action_command(ctx, args, *shared);
    };
}

}  // namespace ostrel::hwtest
