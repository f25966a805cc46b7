// The user's tool settings (in memory only) and the tool-status record the page shows.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "json/json_read.hpp"

namespace ostrel {

struct ToolSettings {
    std::string kaldurcli_path;  // empty or blank: find it automatically
    std::string adb_path;        // empty or blank: find it automatically
    std::vector<std::string> extra_firmware_dirs;
    bool operator==(const ToolSettings&) const = default;
};

struct ToolStatus {
    std::optional<std::string> kaldurcli;
    std::optional<std::string> kaldurcli_version;
    std::optional<std::string> adb;
    std::optional<std::string> adb_version;
    std::vector<std::string> default_firmware_dirs;
};

// All three fields required; other keys ignored.
json_read::Read<ToolSettings> read_tool_settings(const Json& v);
Json to_json(const ToolSettings& s);
Json to_json(const ToolStatus& s);

}  // namespace ostrel
