/*
 * Turns JSON text into checked C++ values or an error text. parse_bounded builds the value while
 * noting excess depth and repeated keys. The typed readers then take one value each, and their
 * type errors are worded through invalid_type and describe. read_struct drives such readers
 * through a list of fields, which store results in the caller's variables as it goes. Calls share
 * no state.
 */
#include "core/json_read.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>

namespace ostrel::json_read {

BoundedJson parse_bounded(std::string_view text, std::size_t max_depth) {
    BoundedJson out;
    // keys[d]: the key of the member being read in the object at depth d (none in an array).
    KeyPath keys;
    // seen[d]: the keys met so far in the object at depth d.
    std::vector<std::set<std::string, std::less<>>> seen;
    // keys is not shrunk when a container closes, so entries from d on may be left over from an
    // earlier sibling. Only the first d lead to a container at depth d.
    auto path_to = [&](std::size_t d) {
        return KeyPath(keys.begin(),
                       keys.begin() + static_cast<std::ptrdiff_t>(std::min(d, keys.size())));
    };
    auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
        const auto d = static_cast<std::size_t>(depth);
        switch (event) {
            case Json::parse_event_t::object_start:
            case Json::parse_event_t::array_start:
                // The root has depth 0, so depths 0 to max_depth - 1 are kept. With max_depth 2,
                // {"a":{"b":[1]}} loses the array at depth 2, and too_deep holds a, b.
                if (d >= max_depth) {
                    if (!out.too_deep) out.too_deep = path_to(d);
                    return false;  // dropped, with everything inside
                }
                keys.resize(d + 1);
                keys[d].reset();
                seen.resize(d + 1);
                // A sibling at the same depth must start with no keys, or [{"a":1},{"a":2}] would
                // count as a repeat.
                seen[d].clear();
                return true;
            case Json::parse_event_t::key:
                // A key event carries the object's depth plus one, hence d - 1. Keys inside a
                // dropped container are reported too, but keys was not grown for them, so the
                // bound skips them.
                if (d >= 1 && d - 1 < keys.size() && parsed.is_string()) {
                    auto key = parsed.get<std::string>();
                    if (!seen[d - 1].insert(key).second && !out.duplicate) {
                        out.duplicate = DuplicateKey{path_to(d - 1), key};
                    }
                    keys[d - 1] = std::move(key);
                }
                return true;
            default:
                return true;
        }
    };
    // The parser keeps its own stack of open containers: it does not recurse.
    out.value = Json::parse(text, callback, /*allow_exceptions=*/false);
    // After a syntax error the value is discarded, yet a too_deep or duplicate noted before the
    // error stays set.
    return out;
}

std::string duplicate_field(std::string_view key) {
    return fmt::format("duplicate field `{}`", key);
}

std::string describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_integer:
            return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Json::value_t::number_float:
            return fmt::format("floating point `{}`", v.get<double>());
        case Json::value_t::string:
            // dump adds the quotes and escapes quotes and line breaks within the text, so the
            // message stays on one line.
            return fmt::format("string {}", Json(v.get<std::string>()).dump());
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

std::string invalid_type(const Json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

Read<std::string> string(const Json& v) {
    if (!v.is_string()) return tl::unexpected(invalid_type(v, "a string"));
    return v.get<std::string>();
}

Read<bool> boolean(const Json& v) {
    if (!v.is_boolean()) return tl::unexpected(invalid_type(v, "a boolean"));
    return v.get<bool>();
}

namespace {
template <class T>
Read<T> unsigned_int(const Json& v, std::string_view name) {
    // is_number_integer also holds for unsigned values, so they are taken first, at full 64-bit
    // range.
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n > std::numeric_limits<T>::max()) {
            return tl::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, name));
        }
        return static_cast<T>(n);
    }
    if (v.is_number_integer()) {
        auto n = v.get<std::int64_t>();
        if (n < 0) {
            return tl::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, name));
        }
        // A non-negative number can still be stored as signed when built in code. It goes round
        // once more as unsigned to meet the same upper limit: 300 read as u8 is refused there.
        return unsigned_int<T>(Json(static_cast<std::uint64_t>(n)), name);
    }
    return tl::unexpected(invalid_type(v, name));
}
}  // namespace

Read<std::uint8_t> u8(const Json& v) {
    return unsigned_int<std::uint8_t>(v, "u8");
}
Read<std::uint32_t> u32(const Json& v) {
    return unsigned_int<std::uint32_t>(v, "u32");
}
Read<std::uint64_t> u64(const Json& v) {
    return unsigned_int<std::uint64_t>(v, "u64");
}

Read<std::int64_t> i64(const Json& v) {
    // Values stored as signed fit as they are. Unsigned ones need the limit below:
    // 9223372036854775807 passes, one more is refused.
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return tl::unexpected(fmt::format("invalid value: integer `{}`, expected i64", n));
        }
        return static_cast<std::int64_t>(n);
    }
    return tl::unexpected(invalid_type(v, "i64"));
}

Read<std::vector<std::string>> string_list(const Json& v) {
    if (!v.is_array()) return tl::unexpected(invalid_type(v, "a sequence"));
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& e : v) {
        auto s = string(e);
        // The first bad element ends the reading; its message does not tell the position.
        if (!s) return tl::unexpected(s.error());
        out.push_back(std::move(*s));
    }
    return out;
}

Read<std::string> os_string(const Json& v) {
    auto s = string(v);
    // A JSON escape can put a NUL in the middle of a std::string, so the whole text is searched.
    if (s && s->find('\0') != std::string::npos) return tl::unexpected(std::string(kNulInPathText));
    return s;
}

Read<std::vector<std::string>> os_string_list(const Json& v) {
    auto list = string_list(v);
    if (!list) return list;
    // The list is fully read by now, so a non-string element is reported ahead of a NUL, even one
    // that comes earlier.
    for (const auto& s : *list) {
        if (s.find('\0') != std::string::npos) return tl::unexpected(std::string(kNulInPathText));
    }
    return list;
}

// Fields are stored one at a time, so after an error some targets may already hold new values. Use
// them only when the call succeeds.
Read<void> read_struct(const Json& v, std::string_view name, std::span<const Field> fields) {
    if (v.is_array()) {
        if (v.size() > fields.size()) {
            return tl::unexpected(
                fmt::format("invalid length {}, expected fewer elements in array", v.size()));
        }
        for (std::size_t i = 0; i < fields.size(); ++i) {
            // In the array form optional fields need a place too: two elements for three fields
            // fail even if the third is optional. Testing inside the loop lets a bad earlier value
            // be reported first.
            if (i >= v.size()) {
                return tl::unexpected(
                    fmt::format("invalid length {}, expected struct {} with {} elements", v.size(),
                                name, fields.size()));
            }
            // A null skips read, so the target keeps what it held before the call; it must start
            // empty to mean none.
            if (!fields[i].required && v[i].is_null()) continue;
            auto r = fields[i].read(v[i]);
            if (!r) return r;
        }
        return {};
    }
    if (!v.is_object()) {
        return tl::unexpected(invalid_type(v, fmt::format("struct {}", name)));
    }
    std::vector<bool> seen(fields.size(), false);
    for (auto it = v.begin(); it != v.end(); ++it) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].key != it.key()) continue;
            if (seen[i]) return tl::unexpected(duplicate_field(fields[i].key));
            seen[i] = true;
            if (!fields[i].required && it.value().is_null()) break;
            auto r = fields[i].read(it.value());
            if (!r) return r;
            break;
        }
    }
    // Checked last, so a present field of the wrong type is reported before a missing one.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].required && !seen[i]) {
            return tl::unexpected(fmt::format("missing field `{}`", fields[i].key));
        }
    }
    return {};
}

}  // namespace ostrel::json_read
