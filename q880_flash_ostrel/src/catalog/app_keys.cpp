/*
 * Answers two questions by walking the app key table in order: what to show for a key, and which
 * key a loose file's name contains.
 */
#include "catalog/app_keys.hpp"

namespace ostrel::catalog {

AppMeta lookup_app_meta(std::string_view key) {
    const auto& table = app_key_table();
    for (const auto& row : table.rows) {
        if (row.key == key) return row.meta;
    }
    return table.default_meta;
}

std::string_view infer_app_key(std::string_view lower_name) {
    const auto& table = app_key_table();
    for (auto key : table.inferable_keys) {
        // An empty key would occur in any name and end the search.
        if (lower_name.find(key) != std::string_view::npos) return key;
    }
    for (const auto& rule : table.extra_rules) {
        if (lower_name.find(rule.fragment) != std::string_view::npos) return rule.key;
    }
    return kCustomAppKey;
}

}  // namespace ostrel::catalog
