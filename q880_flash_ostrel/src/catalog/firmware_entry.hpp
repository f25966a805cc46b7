// One firmware image of the local library as the flashing page receives it, and the library's
// order: newest first, then by title.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"

namespace ostrel::catalog {

struct FirmwareListEntry {
    std::string id;
    std::string app;
    std::string title;
    std::string description;
    std::string category;
    std::string icon;
    std::string board;
    std::string path;
    std::string filename;
    std::string source_dir;
    std::uint64_t size_bytes = 0;
    std::optional<std::uint64_t> bootpkg_bytes;
    std::optional<std::string> sha256;
    bool freetype_enabled = true;
    std::string recommended_mode;
    std::string beginner_tip;
    std::uint64_t modified_ts = 0;
    bool is_latest = false;
};

// less: `a` comes before `b`. Larger `modified_ts` first; equal time stamps by `title`, byte by
// byte ascending; otherwise equivalent (the library's sort is stable).
std::weak_ordering compare_firmware_entries(const FirmwareListEntry& a, const FirmwareListEntry& b);

// All 18 keys in declaration order; an absent optional is written as null.
Json to_json(const FirmwareListEntry& e);
Json to_json(const std::vector<FirmwareListEntry>& entries);

}  // namespace ostrel::catalog
