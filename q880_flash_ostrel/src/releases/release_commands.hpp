// The page commands of the online catalogue: online_firmware_catalog and
// download_online_firmware (whose onProgress channel receives the bytes received so far).
#pragma once

#include "core/commands.hpp"
#include "releases/catalog_client.hpp"

namespace ostrel::releases {

// Registers both commands (tasks), the download cache's folders as the library's service, and
// the removal of what interrupted downloads left in the cache as a start-up job.
void register_commands(CommandRegistry& registry, const CatalogConfig& config = {});

}  // namespace ostrel::releases
