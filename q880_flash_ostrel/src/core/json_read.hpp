// Reading command arguments and records from JSON with the reader's usual error texts:
// "invalid type: integer `5`, expected a string", "missing field `adb_path`",
// "invalid value: integer `256`, expected u8", "invalid length 2, expected struct X with 3
// elements".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/json.hpp"

namespace ostrel::json_read {

template <class T>
using Read = tl::expected<T, std::string>;

// How deeply JSON from the page may nest. Deeper input is refused, so no recursive walk over a
// value (copying, comparing, writing it) can run out of stack.
inline constexpr std::size_t kMaxDepth = 128;
// The reader's text for such input.
inline constexpr std::string_view kTooDeepText = "recursion limit exceeded";

// The keys from the root down to a place in a JSON text, none for a step into an array.
using KeyPath = std::vector<std::optional<std::string>>;

// A key given twice in one object. The parsed value keeps only one of them, so the record
// readers could not tell: the parse notes it.
struct DuplicateKey {
    KeyPath object;  // where the object is
    std::string key;
};

struct BoundedJson {
    Json value;  // discarded when the text is not one JSON value
    // Set when a container was nested more than the limit deep (it was dropped): the keys from
    // the root down to the first such container.
    std::optional<KeyPath> too_deep;
    // The first key met twice in one object, in text order.
    std::optional<DuplicateKey> duplicate;
};

// Parses JSON text without recursion. Containers nested more than `max_depth` deep are dropped
// and noted in `too_deep`, so the value itself nests at most `max_depth` deep.
BoundedJson parse_bounded(std::string_view text, std::size_t max_depth = kMaxDepth);

// The reader's text for a repeated field: "duplicate field `serial`".
std::string duplicate_field(std::string_view key);

// Why a text holding a NUL byte cannot be a path or a child's argument: the system's calls would
// end it there and work on another file or run another command.
inline constexpr std::string_view kNulInPathText = "file name contained an unexpected NUL byte";

// How the reader names a value it did not expect: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Json& v);
std::string invalid_type(const Json& v, std::string_view expected);

Read<std::string> string(const Json& v);
Read<bool> boolean(const Json& v);
Read<std::uint8_t> u8(const Json& v);
Read<std::uint32_t> u32(const Json& v);
Read<std::uint64_t> u64(const Json& v);
Read<std::int64_t> i64(const Json& v);
Read<std::vector<std::string>> string_list(const Json& v);
// A text that reaches the system as a path or as a child's argument: one holding a NUL byte is
// refused with kNulInPathText.
Read<std::string> os_string(const Json& v);
Read<std::vector<std::string>> os_string_list(const Json& v);

// null gives none; anything else goes to `read`.
template <class T>
Read<std::optional<T>> optional(const Json& v, const std::function<Read<T>(const Json&)>& read) {
    if (v.is_null()) return std::optional<T>();
    auto r = read(v);
    if (!r) return tl::unexpected(r.error());
    return std::optional<T>(std::move(*r));
}

// One field of a record: its key, whether it must be present, and how to store its value.
// Optional fields may be absent or null.
struct Field {
    std::string_view key;
    bool required;
    std::function<Read<void>(const Json&)> read;
};

// A field whose value `read` turns into a T that is stored in `out` (a T or an optional T).
template <class T, class Out>
Field into(std::string_view key, bool required, Out& out, Read<T> (*read)(const Json&)) {
    return Field{key, required, [&out, read](const Json& j) -> Read<void> {
                     auto r = read(j);
                     if (!r) return tl::unexpected(r.error());
                     out = std::move(*r);
                     return {};
                 }};
}

// Reads a record given as an object (known keys in the object's order, other keys skipped,
// then the first missing required field in field order) or as an array of the field values in
// field order. Anything else: "invalid type: {}, expected struct {name}".
Read<void> read_struct(const Json& v, std::string_view name, std::span<const Field> fields);

// How a field stores its value: `read` it into `target` (a T, or an optional T).
template <class T, class Target>
std::function<Read<void>(const Json&)> store(Target& target, Read<T> (*read)(const Json&)) {
    return [&target, read](const Json& v) -> Read<void> {
        auto r = read(v);
        if (!r) return tl::unexpected(std::move(r.error()));
        target = std::move(*r);
        return {};
    };
}

template <class T>
Field field(std::string_view key, T& target, Read<T> (*read)(const Json&)) {
    return {key, true, store(target, read)};
}

// A field that may be absent or null (both: none).
template <class T>
Field optional_field(std::string_view key, std::optional<T>& target, Read<T> (*read)(const Json&)) {
    return {key, false, store(target, read)};
}

}  // namespace ostrel::json_read
