// What the output fuzz targets check of every record the page would see: its JSON form must
// serialise without replacing anything, i.e. every text in it is valid UTF-8 (the readers work on
// lossily decoded text and must not cut a character in two).
#pragma once

#include <string_view>

#include "core/text.hpp"
#include "json/json.hpp"

namespace ostrel::fuzz {

inline void require(bool ok) {
    if (!ok) __builtin_trap();
}

inline void require_clean_json(const Json& v) {
    try {
        (void)v.dump();
    } catch (const Json::exception&) {
        __builtin_trap();
    }
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return std::string_view(reinterpret_cast<const char*>(data), size);
}

}  // namespace ostrel::fuzz
