#include "core/device_scan.hpp"

#include "core/text.hpp"

namespace ostrel {

namespace {
template <class T>
Json opt(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}
}  // namespace

std::vector<AdbDevice> parse_adb_devices(std::string_view listing) {
    std::vector<AdbDevice> out;
    for (auto raw : split_lines(listing)) {
        const auto line = trim_unicode(raw);
        if (line.empty() || line.starts_with("List of devices") || line.starts_with('*')) continue;
        const auto words = split_white_space(line);
        if (words.size() < 2) continue;
        AdbDevice d{std::string(words[0]), std::string(words[1]), {}};
        for (std::size_t i = 2; i < words.size(); ++i) {
            if (i > 2) d.detail += ' ';
            d.detail.append(words[i]);
        }
        out.push_back(std::move(d));
    }
    return out;
}

Json to_json(const FelDevice& d) {
    Json j = Json::object();
    j["index"] = d.index;
    j["mode"] = d.mode;
    j["bus"] = opt(d.bus);
    j["port"] = opt(d.port);
    j["summary"] = d.summary;
    return j;
}

Json to_json(const AdbDevice& d) {
    Json j = Json::object();
    j["serial"] = d.serial;
    j["state"] = d.state;
    j["detail"] = d.detail;
    return j;
}

Json to_json(const DeviceScan& s) {
    Json fel = Json::array();
    for (const auto& d : s.fel_devices) fel.push_back(to_json(d));
    Json adb = Json::array();
    for (const auto& d : s.adb_devices) adb.push_back(to_json(d));
    Json j = Json::object();
    j["fel_devices"] = std::move(fel);
    j["adb_devices"] = std::move(adb);
    j["kaldurcli_available"] = s.kaldurcli_available;
    j["adb_available"] = s.adb_available;
    j["raw_fel"] = s.raw_fel;
    j["raw_adb"] = s.raw_adb;
    j["scan_status"] = s.scan_status;
    j["skip_reason"] = opt(s.skip_reason);
    return j;
}

}  // namespace ostrel
