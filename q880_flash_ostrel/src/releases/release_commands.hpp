// The page commands of the online catalogue: online_firmware_catalog and
// download_online_firmware (whose onProgress channel receives the bytes received so far).
#pragma once

#include "core/commands.hpp"
#include "releases/catalog_client.hpp"

namespace ostrel::releases {

void install_commands(CommandBodies& bodies, const CatalogConfig& config = {});

}  // namespace ostrel::releases
