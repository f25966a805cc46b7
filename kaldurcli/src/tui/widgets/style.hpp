// Colours and text attributes of one cell.
#pragma once

#include <cstdint>

namespace kaldur::tui::widgets {

// A colour in one of three forms, with kind telling which other fields count. The factories leave
// unused fields at 0, so the memberwise comparison finds equal colours equal.
struct Color {
    enum class Kind : std::uint8_t { Reset, Indexed, Rgb };
    Kind kind = Kind::Reset;
    std::uint8_t index = 0;  // Indexed: 0-15
    std::uint8_t r = 0, g = 0, b = 0;

    static constexpr Color reset() { return {}; }
    static constexpr Color indexed(std::uint8_t i) { return {Kind::Indexed, i, 0, 0, 0}; }
    static constexpr Color rgb(std::uint8_t r_, std::uint8_t g_, std::uint8_t b_) {
        return {Kind::Rgb, 0, r_, g_, b_};
    }
    bool operator==(const Color&) const = default;
};

namespace colors {
inline constexpr Color kBlack = Color::indexed(0);
inline constexpr Color kRed = Color::indexed(1);
inline constexpr Color kGreen = Color::indexed(2);
inline constexpr Color kYellow = Color::indexed(3);
inline constexpr Color kBlue = Color::indexed(4);
// The numbering follows the standard terminal palette, where 5 is magenta; it has no constant
// here, hence the jump from 4.
inline constexpr Color kCyan = Color::indexed(6);
inline constexpr Color kGray = Color::indexed(7);      // standard white
inline constexpr Color kDarkGray = Color::indexed(8);  // bright black
inline constexpr Color kWhite = Color::indexed(15);    // bright white
}  // namespace colors

// Bit flags, joined with | in Style::add and tested with & in sgr(), so a further flag needs a bit
// of its own.
enum Modifier : std::uint8_t {
    kNone = 0,
    kBold = 1,
    kUnderlined = 2,
};

// A style as written by a widget: unset parts leave the cell's own value alone.
struct Style {
    // Tells "not set" apart from a colour deliberately set to Color::reset(); fg and bg count only
    // when their flag is true.
    bool has_fg = false;
    bool has_bg = false;
    Color fg{};
    Color bg{};
    std::uint8_t add = kNone;

    // Changes a copy and returns it, so calls chain, as in fg(kRed).bold(), and a shared constant
    // style stays as it was.
    constexpr Style with_fg(Color c) const {
        Style s = *this;
        s.has_fg = true;
        s.fg = c;
        return s;
    }
    constexpr Style with_bg(Color c) const {
        Style s = *this;
        s.has_bg = true;
        s.bg = c;
        return s;
    }
    constexpr Style bold() const {
        Style s = *this;
        s.add = static_cast<std::uint8_t>(s.add | kBold);
        return s;
    }
    constexpr Style underlined() const {
        Style s = *this;
        s.add = static_cast<std::uint8_t>(s.add | kUnderlined);
        return s;
    }
    // `other` laid over this one.
    constexpr Style patch(const Style& other) const {
        Style s = *this;
        if (other.has_fg) {
            s.has_fg = true;
            s.fg = other.fg;
        }
        if (other.has_bg) {
            s.has_bg = true;
            s.bg = other.bg;
        }
        // Colours are replaced but attributes add up: bold patched with underlined gives 1 | 2 =
        // 3, and no patch can switch an attribute off.
        s.add = static_cast<std::uint8_t>(s.add | other.add);
        return s;
    }
    bool operator==(const Style&) const = default;
};

constexpr Style fg(Color c) {
    return Style{}.with_fg(c);
}

}  // namespace kaldur::tui::widgets
