/*
 * Passes one empty registry through the core and then each subsystem. A name registered twice
 * keeps its last body; the library services may be set after the core, whose list command shares
 * them.
 */
#include "command_bodies.hpp"

#include "catalog/catalog_services.hpp"
#include "core/inline_commands.hpp"
#include "flasher/flasher_commands.hpp"
#include "hwtest/hwtest_commands.hpp"
#include "ostrel_update/ostrel_update.hpp"
#include "releases/release_commands.hpp"

namespace ostrel {

CommandRegistry make_command_registry() {
    CommandRegistry registry;
    register_core_commands(registry);
    catalog::register_services(registry);
    releases::register_commands(registry);
    flasher::register_commands(registry);
    hwtest::register_commands(registry);
    ostrel_update::register_commands(registry);
    return registry;
}

}  // namespace ostrel
