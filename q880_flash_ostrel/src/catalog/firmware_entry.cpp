#include "catalog/firmware_entry.hpp"

#include <string_view>

namespace ostrel::catalog {

std::weak_ordering compare_firmware_entries(const FirmwareListEntry& a,
                                            const FirmwareListEntry& b) {
    if (a.modified_ts != b.modified_ts) {
        return a.modified_ts > b.modified_ts ? std::weak_ordering::less
                                             : std::weak_ordering::greater;
    }
    // std::string compares as unsigned bytes (char_traits<char>::compare is memcmp-like).
    const int c = std::string_view(a.title).compare(b.title);
    if (c != 0) return c < 0 ? std::weak_ordering::less : std::weak_ordering::greater;
    return std::weak_ordering::equivalent;
}

Json to_json(const FirmwareListEntry& e) {
    Json j = Json::object();
    j["id"] = e.id;
    j["app"] = e.app;
    j["title"] = e.title;
    j["description"] = e.description;
    j["category"] = e.category;
    j["icon"] = e.icon;
    j["board"] = e.board;
    j["path"] = e.path;
    j["filename"] = e.filename;
    j["source_dir"] = e.source_dir;
    j["size_bytes"] = e.size_bytes;
    j["bootpkg_bytes"] = e.bootpkg_bytes ? Json(*e.bootpkg_bytes) : Json(nullptr);
    j["sha256"] = e.sha256 ? Json(*e.sha256) : Json(nullptr);
    j["freetype_enabled"] = e.freetype_enabled;
    j["recommended_mode"] = e.recommended_mode;
    j["beginner_tip"] = e.beginner_tip;
    j["modified_ts"] = e.modified_ts;
    j["is_latest"] = e.is_latest;
    return j;
}

Json to_json(const std::vector<FirmwareListEntry>& entries) {
    Json list = Json::array();
    for (const auto& e : entries) list.push_back(to_json(e));
    return list;
}

}  // namespace ostrel::catalog
