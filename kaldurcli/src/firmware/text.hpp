// Text helpers shared by the package formats: every text field in a package is
// decoded leniently, because packages come from many vendor tools.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kaldur {

// UTF-8 decode with every ill-formed sequence replaced by U+FFFD (maximal subparts).
std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes);
std::string decode_utf8_lossy(std::string_view bytes);

// Removes leading and trailing characters with the Unicode White_Space property.
// The input must be valid UTF-8 (as produced by decode_utf8_lossy).
std::string_view trim_unicode_whitespace(std::string_view text);

// Full Unicode upper-casing, locale independent (root locale).
std::string to_upper_unicode(std::string_view utf8);

// Bytes up to the first NUL (or all of them when there is none).
std::span<const std::uint8_t> until_nul(std::span<const std::uint8_t> bytes);

}  // namespace kaldur
