/*
 * Builds the wording of JSON error messages. One group of functions names what was found or which
 * record was expected, and the invalid_ functions join two such pieces into a sentence; the
 * position in the text is left to the caller. No state is kept between calls.
 */
#include "json/json_text.hpp"

#include <array>
#include <charconv>

#include <fmt/format.h>

namespace ostrel::json_text {

std::string boolean(bool v) {
    return fmt::format("boolean `{}`", v);
}

std::string integer(std::uint64_t v) {
    return fmt::format("integer `{}`", v);
}

std::string integer(std::int64_t v) {
    return fmt::format("integer `{}`", v);
}

std::string floating_point(double v) {
    // Shortest round-trip digits, never an exponent, always a decimal point ("-0.0", "1.5").
    std::array<char, 512> buf;
    // Fixed notation writes every digit out: the largest double takes 309 digits, and tiny ones
    // need over 300 decimals, so 512 bytes leave room.
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
    std::string digits(buf.data(), r.ptr);
    // A whole number comes back without a point: 1e6 gives "1000000" and becomes "1000000.0",
    // which tells it apart from an integer in the message.
    if (digits.find('.') == std::string::npos) digits += ".0";
    return fmt::format("floating point `{}`", digits);
}

std::string string(std::string_view s) {
    // Between double quotes, with quotes, backslashes and control characters escaped.
    std::string out = "string \"";
    for (char ch : s) {
        switch (ch) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(ch));
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

std::string record(std::string_view name) {
    return fmt::format("struct {}", name);
}

std::string record_with(std::string_view name, std::size_t fields) {
    // Only a count of one takes the singular; zero gives "0 elements".
    return fmt::format("struct {} with {} element{}", name, fields, fields == 1 ? "" : "s");
}

std::string invalid_type(std::string_view found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field(std::string_view key) {
    return fmt::format("missing field `{}`", key);
}

std::string duplicate_field(std::string_view key) {
    return fmt::format("duplicate field `{}`", key);
}

}  // namespace ostrel::json_text
