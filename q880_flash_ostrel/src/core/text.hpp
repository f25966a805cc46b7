// Text helpers shared by the back end: lossy UTF-8, white-space trimming, ASCII case.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

// Decodes the scalar at s[i] into `cp` (U+FFFD for an invalid sequence) and returns how many
// bytes it took (for an invalid sequence: its maximal subpart, at least 1).
std::size_t next_scalar(std::string_view s, std::size_t i, char32_t& cp);
// The Unicode White_Space property.
bool is_white_space(char32_t c);

// The bytes as UTF-8, each invalid sequence (maximal subpart) replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// A path as text for the page: its bytes as lossy UTF-8.
std::string path_text(const std::filesystem::path& p);
// Trims Unicode white space (the White_Space property) at both ends.
std::string_view trim_unicode(std::string_view s);
bool is_blank(std::string_view s);
// Whether the text holds a NUL byte (which would end it early as a path for the system).
inline bool has_nul(std::string_view s) {
    return s.find('\0') != std::string_view::npos;
}
// The lines of a child's output: cut at LF, a CR right before the LF dropped with it; a last
// piece without LF is a line, so a final LF adds no empty line.
std::vector<std::string_view> split_lines(std::string_view s);
// The non-empty pieces between runs of Unicode white space.
std::vector<std::string_view> split_white_space(std::string_view s);
// Byte-wise ASCII case conversion (other bytes unchanged).
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
inline bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace ostrel
