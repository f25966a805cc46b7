/*
 * Converts the tool settings from and to JSON and the tool status to JSON.
 */
#include "core/tool_settings.hpp"

#include <array>

namespace ostrel {

json_read::Read<ToolSettings> read_tool_settings(const Json& v) {
    ToolSettings s;
    // The entries are tied to the members of `s`, which read_struct fills through them, so `s` has
    // to be declared first and stay in place.
    const std::array<json_read::Field, 3> fields{{
        json_read::into("kaldurcli_path", true, s.kaldurcli_path, json_read::os_string),
        json_read::into("adb_path", true, s.adb_path, json_read::os_string),
        json_read::into("extra_firmware_dirs", true, s.extra_firmware_dirs,
                        json_read::os_string_list),
    }};
    auto r = json_read::read_struct(v, "ToolSettings", fields);
    // A failed read returns the error alone; whatever was already stored in `s` is dropped with
    // it.
    if (!r) return tl::unexpected(r.error());
    return s;
}

namespace {
// An absent value becomes null, so its key is still present in the object.
Json opt(const std::optional<std::string>& s) {
    return s ? Json(*s) : Json(nullptr);
}
}  // namespace

Json to_json(const ToolSettings& s) {
    Json j = Json::object();
    j["kaldurcli_path"] = s.kaldurcli_path;
    j["adb_path"] = s.adb_path;
    j["extra_firmware_dirs"] = s.extra_firmware_dirs;
    return j;
}

Json to_json(const ToolStatus& s) {
    Json j = Json::object();
    j["kaldurcli"] = opt(s.kaldurcli);
    j["kaldurcli_version"] = opt(s.kaldurcli_version);
    j["adb"] = opt(s.adb);
    j["adb_version"] = opt(s.adb_version);
    j["default_firmware_dirs"] = s.default_firmware_dirs;
    return j;
}

}  // namespace ostrel
