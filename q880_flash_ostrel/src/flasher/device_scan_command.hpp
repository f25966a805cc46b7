// The device scan: the devices in a download mode through "kaldurcli scan -l" and the running
// ones through "adb devices -l", both listings side by side. A scan never fails: whatever went
// wrong is in the DeviceScan. It keeps off the USB bus while this program or another flasher
// flashes, and while a listing child of an earlier scan is still alive.
#pragma once

#include <string>
#include <string_view>

#include "core/app_state.hpp"
#include "core/commands.hpp"
#include "core/device_scan.hpp"
#include "flasher/flasher_environment.hpp"

namespace ostrel::flasher {

// The page's scan: argument `backend` (optional text, "auto" when absent). Answers "paused"
// while this program flashes and "busy" while another scan holds the scan permit.
CommandResult scan_connected_devices(const CommandContext& ctx, const CommandArgs& args,
                                     const FlasherEnvironment& env);

// The flash job's scan: waits for the scan permit, without a time limit, and holds it for the
// scan.
DeviceScan scan_devices_future(const AppHandle& app, const ToolSettings& settings, AppState& state,
                               std::string_view backend, const FlasherEnvironment& env);

// One scan; the caller holds the scan permit. Answers "paused" or "ok".
DeviceScan scan_devices(const AppHandle& app, const ToolSettings& settings,
                        std::string_view backend, const FlasherEnvironment& env);

// The listing commands: "[--backend B] scan -l" (no backend option for an empty backend or
// exactly "auto") and "devices -l".
platform::SpawnOptions fel_listing_command(const std::filesystem::path& flasher,
                                           std::string_view backend);
platform::SpawnOptions adb_listing_command(const std::filesystem::path& adb);

}  // namespace ostrel::flasher
