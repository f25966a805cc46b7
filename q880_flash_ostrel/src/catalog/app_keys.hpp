// The app key table: what the library shows for each application key, which keys a loose file's
// name can yield, and the keys the page has preview pictures for. Its one source is
// q880_flash_ostrel/app_keys.json, which the build turns into this table and which the page
// imports as it stands.
#pragma once

#include <span>
#include <string_view>

namespace ostrel::catalog {

// The key of an image whose application is unknown: the default row, never marked latest.
inline constexpr std::string_view kCustomAppKey = "custom";

// What the library takes from the table for an app key.
struct AppMeta {
    std::string_view title;
    std::string_view description;
    std::string_view category;
    std::string_view icon;
    std::string_view recommended_mode;
    std::string_view beginner_tip;
};

struct AppKeyRow {
    std::string_view key;
    AppMeta meta;
};

// A fragment of a file name that stands for an inferable key (the key's text before its first
// "_"), tried only when no key itself occurs in the name.
struct InferenceRule {
    std::string_view fragment;
    std::string_view key;
};

struct AppKeyTable {
    std::span<const AppKeyRow> rows;
    AppMeta default_meta;
    std::span<const std::string_view> inferable_keys;  // in the order they are tried
    std::span<const InferenceRule> extra_rules;        // in the order they are tried
    std::string_view usb_screen_key;                   // the USB extended-screen firmware
    std::span<const std::string_view> preview_keys;    // alphabetical
};

const AppKeyTable& app_key_table();

// The row of `key` (whole, byte for byte); the default row for any other text.
AppMeta lookup_app_meta(std::string_view key);

// The app key of a loose image file from its ASCII lower-cased name: the first inferable key
// that occurs in it, else the first rule whose fragment occurs, else "custom".
std::string_view infer_app_key(std::string_view lower_name);

}  // namespace ostrel::catalog
