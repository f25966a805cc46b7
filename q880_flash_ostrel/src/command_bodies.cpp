#include "command_bodies.hpp"

#include "catalog/local_library.hpp"
#include "flasher/flasher_commands.hpp"
#include "hwtest/install.hpp"
#include "ostrel_update/ostrel_update.hpp"
#include "releases/download_cache.hpp"
#include "releases/release_commands.hpp"

namespace ostrel {

CommandBodies make_command_bodies() {
    CommandBodies bodies = CommandBodies::defaults();
    // Each subsystem installs its bodies here, e.g. `flasher::install(bodies);`.
    bodies.list_cached_downloads = [](const AppHandle& app) {
        return releases::list_cached_downloads(app);
    };
    bodies.list_local_firmwares = [](const std::vector<std::filesystem::path>& folders) {
        return catalog::to_json(catalog::list_local_firmwares(folders));
    };
    releases::install_commands(bodies);
    ostrel_update::install(bodies);
    hwtest::install(bodies);
    flasher::install(bodies);
    return bodies;
}

}  // namespace ostrel
