// Readers of two device answers: the display engine's report ("disp") and the heap figures
// ("free"). They take any text, never fail, and leave out what they do not find.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::hwtest {

struct DispInfo {
    std::optional<std::string> resolution;   // second word of the "mgr0:" line
    std::optional<std::uint32_t> backlight;  // digits right after "backlight("
    std::optional<std::string> fps;          // digits and points right after "fps:", as printed
    std::uint64_t active_layers = 0;         // "BUF" lines that say "enable"
};

struct HeapStats {
    std::optional<std::uint64_t> total_bytes;     // "Total Heap Size"
    std::optional<std::uint64_t> free_bytes;      // "Free:" / "Free :"
    std::optional<std::uint64_t> min_free_bytes;  // "Min Free"
};

DispInfo parse_disp_output(std::string_view text);
HeapStats parse_key_values(std::string_view text);
// The first digit run between the line's first ':' and the next one (the whole line without a
// ':'), as a number; none without digits or beyond 64 bits. No unit is read.
std::optional<std::uint64_t> split_key_value(std::string_view line);

}  // namespace ostrel::hwtest
