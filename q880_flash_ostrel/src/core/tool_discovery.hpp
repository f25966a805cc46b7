// Finding kaldurcli and adb, asking them for their versions, the default firmware folders.
// Every call looks at the disk and the environment again: a newly installed tool or a changed
// setting counts at the next command.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/device_scan.hpp"
#include "core/host.hpp"
#include "core/tool_settings.hpp"

namespace ostrel {

inline constexpr std::string_view kCliFlasherName = "kaldurcli";
inline constexpr std::string_view kAdbName = "adb";
// The folder of a development checkout that holds the desktop program's project.
inline constexpr std::string_view kShellProjectDir = "q880_flash_ostrel";

enum class Tool { CliFlasher, Adb };

// The places discovery looks at; `current` reads them from the running program.
struct DiscoveryPlaces {
    std::optional<std::filesystem::path> exe_dir;
    std::optional<std::filesystem::path> resource_dir;
    std::optional<std::filesystem::path> working_dir;
    std::optional<std::string> path_var;  // PATH; none when unset
    std::vector<std::filesystem::path> dev_cli_flasher;
    std::vector<std::filesystem::path> dev_adb;
    std::vector<std::filesystem::path> dev_firmware_dirs;

    static DiscoveryPlaces current(const AppHandle* app);
};

// A path holding a NUL byte is neither: the system's calls would cut it short and look at another.
bool is_existing_file(const std::filesystem::path& p);
bool is_existing_dir(const std::filesystem::path& p);

// The first folder of the search path that holds a file of that name. Empty and relative
// entries are skipped: they would make the lookup depend on the working folder.
std::optional<std::filesystem::path> search_path(std::string_view name,
                                                 const std::optional<std::string>& path_var);

std::optional<std::filesystem::path> find_tool(Tool tool, std::string_view configured,
                                               const DiscoveryPlaces& places);
std::optional<std::filesystem::path> find_cli_flasher(const AppHandle* app,
                                                      std::string_view configured);
std::optional<std::filesystem::path> find_adb(const AppHandle* app, std::string_view configured);

// How long a version query may take. A configured program that does not end (or is no tool at
// all) must not hold up the settings commands.
inline constexpr std::chrono::milliseconds kVersionProbeLimit{10'000};

// The first non-empty trimmed line of the tool's standard output, or of its standard error when
// standard output is empty; none when it cannot be started, prints nothing or has not ended
// within `limit` (it is killed then).
std::optional<std::string> probe_tool_version(const std::filesystem::path& program,
                                              std::string_view arg,
                                              std::chrono::milliseconds limit = kVersionProbeLimit);

std::vector<std::filesystem::path> collect_default_firmware_dirs(const DiscoveryPlaces& places);
std::vector<std::filesystem::path> collect_default_firmware_dirs(const AppHandle* app);

ToolStatus tool_status(const AppHandle* app, const ToolSettings& settings);

// The answer of a scan that did not run: no devices, the reason in `raw_fel` and `skip_reason`.
DeviceScan skipped_scan(const AppHandle* app, const ToolSettings& settings, std::string status,
                        std::string reason);

}  // namespace ostrel
