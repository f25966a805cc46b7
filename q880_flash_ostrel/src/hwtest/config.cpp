/*
 * Picks the adb to run: a configured locator's answer is final, even when empty; otherwise
 * find_adb searches.
 */
#include "hwtest/config.hpp"

#include "core/tool_discovery.hpp"

namespace ostrel::hwtest {

std::optional<std::filesystem::path> HwTestConfig::find_adb_for(
    const AppHandle& app, const ToolSettings& settings) const {
    if (locate_adb) return locate_adb(app, settings);
    return find_adb(&app, settings.adb_path);
}

}  // namespace ostrel::hwtest
