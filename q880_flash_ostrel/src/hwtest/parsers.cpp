/*
 * Picks figures out of two device reports, line by line. Each line is trimmed and matched against
 * fixed prefixes or markers; leading_run then cuts out the digits and decimal converts them.
 * Unmatched lines are passed over, and a field that no line supplies keeps its empty or zero start
 * value.
 */
#include "hwtest/parsers.hpp"

#include <algorithm>
#include <charconv>

#include "core/text.hpp"

namespace ostrel::hwtest {

namespace {

// Unlike std::isdigit, this is defined for negative char values, which UTF-8 text can contain.
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The run of characters at the start of `s` that satisfy `keep`.
template <class Pred>
std::string_view leading_run(std::string_view s, Pred keep) {
    std::size_t n = 0;
    while (n < s.size() && keep(s[n])) ++n;
    return s.substr(0, n);
}

// Accepts only text that is a number from end to end and fits T: 4294967296 gives none for 32
// bits, not a wrapped value.
template <class T>
std::optional<T> decimal(std::string_view digits) {
    T v{};
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return v;
}

// The text right after the first occurrence of `marker`, or none.
std::optional<std::string_view> after(std::string_view line, std::string_view marker) {
    // The result is a view into `line` and must not outlive its text.
    const auto pos = line.find(marker);
    if (pos == std::string_view::npos) return std::nullopt;
    return line.substr(pos + marker.size());
}

}  // namespace

// The tests are independent, so one line can supply several figures: "backlight(128) fps:60.0"
// gives 128 and the text "60.0".
DispInfo parse_disp_output(std::string_view text) {
    DispInfo info;
    for (auto raw : split_lines(text)) {
        const auto line = trim_unicode(raw);
        if (line.starts_with("mgr0:")) {
            const auto words = split_white_space(line);
            info.resolution =
                words.size() >= 2 ? std::optional<std::string>(words[1]) : std::nullopt;
        }
        if (auto rest = after(line, "backlight(")) {
            info.backlight = decimal<std::uint32_t>(leading_run(*rest, is_digit));
        }
        if (auto rest = after(line, "fps:")) {
            const auto run = leading_run(*rest, [](char c) { return is_digit(c) || c == '.'; });
            // An empty run leaves an earlier frame rate in place.
            if (!run.empty()) info.fps = std::string(run);
        }
        if (line.starts_with("BUF") && line.find("enable") != std::string_view::npos) {
            ++info.active_layers;
        }
    }
    return info;
}

std::optional<std::uint64_t> split_key_value(std::string_view line) {
    std::string_view value = line;
    if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        value = line.substr(colon + 1);
        // Cutting at the second ':' keeps a later field's number out: "Free: n/a Used: 12" gives
        // none, not 12.
        value = value.substr(0, value.find(':'));
    }
    // Without a digit this is the end, the view becomes empty and decimal returns none.
    const auto first = std::find_if(value.begin(), value.end(), is_digit);
    value.remove_prefix(static_cast<std::size_t>(first - value.begin()));
    return decimal<std::uint64_t>(leading_run(value, is_digit));
}

// Keys must start the line, so a "Min Free" line cannot be taken for the "Free" figure. When a key
// repeats, its last line decides.
HeapStats parse_key_values(std::string_view text) {
    HeapStats h;
    for (auto raw : split_lines(text)) {
        const auto line = trim_unicode(raw);
        if (line.starts_with("Total Heap Size")) {
            h.total_bytes = split_key_value(line);
        } else if (line.starts_with("Free:") || line.starts_with("Free :")) {
            h.free_bytes = split_key_value(line);
        } else if (line.starts_with("Min Free")) {
            h.min_free_bytes = split_key_value(line);
        }
    }
    return h;
}

}  // namespace ostrel::hwtest
