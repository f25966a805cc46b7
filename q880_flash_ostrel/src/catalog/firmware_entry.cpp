/*
 * Defines how library entries are ordered and how they are written as JSON. The library scan sorts
 * with the comparison before it settles ids and latest marks, so a change of order here also
 * changes which entry of an app is marked latest.
 */
#include "catalog/firmware_entry.hpp"

#include <string_view>

#include "json/json_write.hpp"

namespace ostrel::catalog {

std::weak_ordering compare_firmware_entries(const FirmwareListEntry& a,
                                            const FirmwareListEntry& b) {
    // Reversed on purpose: time 200 against 100 gives less, so a sort that tests for `< 0` puts
    // the newer entry first.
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
    using json_write::field;
    using E = FirmwareListEntry;
    // Each key is paired with its member by hand, so a new field of the struct is not written
    // until it is added here.
    return json_write::object(
        e, field("id", &E::id), field("app", &E::app), field("title", &E::title),
        field("description", &E::description), field("category", &E::category),
        field("icon", &E::icon), field("board", &E::board), field("path", &E::path),
        field("filename", &E::filename), field("source_dir", &E::source_dir),
        field("size_bytes", &E::size_bytes), field("bootpkg_bytes", &E::bootpkg_bytes),
        field("sha256", &E::sha256), field("freetype_enabled", &E::freetype_enabled),
        field("recommended_mode", &E::recommended_mode), field("beginner_tip", &E::beginner_tip),
        field("modified_ts", &E::modified_ts), field("is_latest", &E::is_latest));
}

Json to_json(const std::vector<FirmwareListEntry>& entries) {
    return json_write::value(entries);
}

}  // namespace ostrel::catalog
