// An in-memory screen: one cell per column and row, drawn into by the widgets
// and compared with the previous frame so that only changed cells are written.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tui/widgets/style.hpp"

namespace kaldur::tui::widgets {

struct Rect {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;

    std::uint32_t area() const { return std::uint32_t{width} * height; }
    bool empty() const { return width == 0 || height == 0; }
    std::uint16_t right() const { return static_cast<std::uint16_t>(x + width); }
    std::uint16_t bottom() const { return static_cast<std::uint16_t>(y + height); }
    // The rectangle shrunk by `margin` on every side (empty when too small).
    Rect inner(std::uint16_t margin) const;
    Rect intersection(const Rect& other) const;
    bool operator==(const Rect&) const = default;
};

struct Cell {
    std::string symbol = " ";
    std::uint8_t width = 1;  // cells the symbol covers; the ones it hides follow it
    Color fg{};
    Color bg{};
    std::uint8_t modifiers = kNone;

    void set_style(const Style& style);
    void reset() { *this = Cell{}; }
    bool operator==(const Cell&) const = default;
};

// One styled piece of text.
struct Span {
    std::string content;
    Style style{};
};

enum class Alignment : std::uint8_t { Left, Center, Right };

struct Line {
    std::vector<Span> spans;
    Alignment alignment = Alignment::Left;

    Line() = default;
    Line(std::vector<Span> s) : spans(std::move(s)) {}  // NOLINT(google-explicit-constructor)
    Line(std::string text, Style style = {}) : spans{Span{std::move(text), style}} {}  // NOLINT
    Line(const char* text, Style style = {}) : spans{Span{text, style}} {}             // NOLINT
    Line& centered() {
        alignment = Alignment::Center;
        return *this;
    }
};

class Buffer {
  public:
    Buffer() = default;
    explicit Buffer(Rect area);

    const Rect& area() const { return area_; }
    Cell& at(std::uint16_t x, std::uint16_t y);
    const Cell& at(std::uint16_t x, std::uint16_t y) const;
    bool contains(std::uint16_t x, std::uint16_t y) const;

    void set_style(Rect rect, const Style& style);
    // Writes the text from (x, y), at most `max_width` cells; a wide character
    // that would cross the limit is left out. Returns the column after the text.
    std::uint16_t set_string(std::uint16_t x, std::uint16_t y, std::string_view text,
                             const Style& style, std::uint16_t max_width);
    // One displayed character of `width` cells at (x, y); the caller keeps it inside the buffer.
    void set_symbol(std::uint16_t x, std::uint16_t y, std::string_view symbol, unsigned width,
                    const Style& style);
    std::uint16_t set_line(std::uint16_t x, std::uint16_t y, const Line& line,
                           std::uint16_t max_width);
    void reset();

    // Cells of this buffer that differ from `previous` (same area), with the
    // cells around changed wide characters; the cells a wide character hides are never listed.
    std::vector<std::pair<std::uint32_t, const Cell*>> diff(const Buffer& previous) const;

    // A row as plain text (the cells hidden by wide characters skipped).
    std::string row_text(std::uint16_t y) const;

  private:
    Rect area_{};
    std::vector<Cell> cells_;
};

}  // namespace kaldur::tui::widgets
