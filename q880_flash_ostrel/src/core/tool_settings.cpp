#include "core/tool_settings.hpp"

#include "json/json_write.hpp"

namespace ostrel {

json_read::Read<ToolSettings> read_tool_settings(const Json& v) {
    namespace jr = json_read;
    ToolSettings s;
    return jr::read_record(
        v, "ToolSettings", s,
        {
            jr::field("kaldurcli_path", s.kaldurcli_path, &jr::os_string),
            jr::field("adb_path", s.adb_path, &jr::os_string),
            jr::field("extra_firmware_dirs", s.extra_firmware_dirs, &jr::os_string_list),
        });
}

Json to_json(const ToolSettings& s) {
    using json_write::field;
    using S = ToolSettings;
    return json_write::object(s, field("kaldurcli_path", &S::kaldurcli_path),
                              field("adb_path", &S::adb_path),
                              field("extra_firmware_dirs", &S::extra_firmware_dirs));
}

Json to_json(const ToolStatus& s) {
    using json_write::field;
    using S = ToolStatus;
    return json_write::object(s, field("kaldurcli", &S::kaldurcli),
                              field("kaldurcli_version", &S::kaldurcli_version),
                              field("adb", &S::adb), field("adb_version", &S::adb_version),
                              field("default_firmware_dirs", &S::default_firmware_dirs));
}

}  // namespace ostrel
