// The messages of both JSON readers (the page-argument reader and the strict record reader), in
// the form the page and the logs know: "invalid type: integer `5`, expected a string",
// "missing field `adb_path`", "invalid length 2, expected struct ToolSettings with 3 elements".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::json_text {

// How a value met in the input is named.
inline constexpr std::string_view kNull = "null";
inline constexpr std::string_view kSequence = "sequence";
inline constexpr std::string_view kMap = "map";
std::string boolean(bool v);             // "boolean `true`"
std::string integer(std::uint64_t v);    // "integer `5`"
std::string integer(std::int64_t v);     // "integer `-5`"
std::string floating_point(double v);    // "floating point `1.5`", "floating point `1000000.0`"
std::string string(std::string_view s);  // "string \"a\\nb\""

// A record as the messages name it: "struct Image", "struct Image with 7 elements".
std::string record(std::string_view name);
std::string record_with(std::string_view name, std::size_t fields);

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);

}  // namespace ostrel::json_text
