/*
 * Turns an adb listing into records and writes the scan's records as JSON. Parsing works line by
 * line on views of the listing and copies the words it keeps, so the result does not depend on the
 * caller's text.
 */
#include "core/device_scan.hpp"

#include "core/text.hpp"
#include "json/json_write.hpp"

namespace ostrel {

std::vector<AdbDevice> parse_adb_devices(std::string_view listing) {
    std::vector<AdbDevice> out;
    for (auto raw : split_lines(listing)) {
        const auto line = trim_unicode(raw);
        // Trimming comes first, so an indented heading or notice is still recognised by its first
        // characters.
        if (line.empty() || line.starts_with("List of devices") || line.starts_with('*')) continue;
        const auto words = split_white_space(line);
        if (words.size() < 2) continue;
        // "A1 device usb:1-2 model:X" gives serial "A1", state "device" and detail "usb:1-2
        // model:X". The state is one word only: "A1 no permissions" gives state "no" and detail
        // "permissions".
        AdbDevice d{std::string(words[0]), std::string(words[1]), {}};
        for (std::size_t i = 2; i < words.size(); ++i) {
            // Index 2 is the first detail word and gets no space before it; with just two words
            // the detail stays empty.
            if (i > 2) d.detail += ' ';
            d.detail.append(words[i]);
        }
        out.push_back(std::move(d));
    }
    return out;
}

Json to_json(const FelDevice& d) {
    using json_write::field;
    using D = FelDevice;
    return json_write::object(d, field("index", &D::index), field("mode", &D::mode),
                              field("bus", &D::bus), field("port", &D::port),
                              field("summary", &D::summary));
}

Json to_json(const AdbDevice& d) {
    using json_write::field;
    using D = AdbDevice;
    return json_write::object(d, field("serial", &D::serial), field("state", &D::state),
                              field("detail", &D::detail));
}

// The quoted keys are what the page reads, so renaming a member must leave its key as it is.
Json to_json(const DeviceScan& s) {
    using json_write::field;
    using S = DeviceScan;
    return json_write::object(
        s, field("fel_devices", &S::fel_devices), field("adb_devices", &S::adb_devices),
        field("kaldurcli_available", &S::kaldurcli_available),
        field("adb_available", &S::adb_available), field("raw_fel", &S::raw_fel),
        field("raw_adb", &S::raw_adb), field("scan_status", &S::scan_status),
        field("skip_reason", &S::skip_reason));
}

}  // namespace ostrel
