// The local firmware library: the images of an ordered list of folders (each folder's
// manifest.json applications, then its loose *.img files), completed from the app key table,
// newest first, with the newest image of each app key marked latest.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/firmware_entry.hpp"

namespace ostrel::catalog {

// Never fails and reports nothing: what cannot be read or does not qualify is left out, and a
// size or time that cannot be read is 0. A file reached twice (path texts equal up to ASCII
// case) is listed once, from the first folder that reaches it.
std::vector<FirmwareListEntry> list_local_firmwares(
    const std::vector<std::filesystem::path>& folders);

// The text that names a folder in `id` and `source_dir`: its last name, also when the path ends
// in a separator or in "." steps; the whole path when it ends in no name (a root, "..").
std::string folder_label(const std::filesystem::path& folder);

// The last second (UTC) of the day that a "%Y-%m-%d" release names; none when the text is no
// such date or the day lies before 1970-01-01.
std::optional<std::uint64_t> release_day_end(std::string_view release);

}  // namespace ostrel::catalog
