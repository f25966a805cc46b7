/*
 * Connects the folder listing to the command registry through a callback that hands the entries
 * back as JSON.
 */
#include "catalog/catalog_services.hpp"

#include "catalog/local_library.hpp"

namespace ostrel::catalog {

void register_services(CommandRegistry& registry) {
    registry.library().list_local_firmwares =
        [](const std::vector<std::filesystem::path>& folders) {
            return to_json(list_local_firmwares(folders));
        };
}

}  // namespace ostrel::catalog
