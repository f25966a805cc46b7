/*
 * Text reaches the cells through one chain: set_line walks spans, set_string splits each into
 * graphemes and clips them, and set_symbol stores one grapheme through at(). They share the
 * convention that a wide character sits in its first cell with its width, while the cells it
 * covers hold a plain blank. diff and row_text rely on that to step over covered cells.
 * Coordinates are absolute screen positions, so at() subtracts the area's origin.
 */
#include "tui/widgets/buffer.hpp"

#include <stdexcept>

#include "tui/widgets/text.hpp"

namespace kaldur::tui::widgets {

Rect Rect::inner(std::uint16_t margin) const {
    // Doubling as unsigned keeps a large margin from wrapping in 16 bits.
    const unsigned twice = 2u * margin;
    if (width < twice || height < twice) return Rect{x, y, 0, 0};
    return Rect{static_cast<std::uint16_t>(x + margin), static_cast<std::uint16_t>(y + margin),
                static_cast<std::uint16_t>(width - twice),
                static_cast<std::uint16_t>(height - twice)};
}

Rect Rect::intersection(const Rect& other) const {
    const auto x1 = std::max(x, other.x);
    const auto y1 = std::max(y, other.y);
    const auto x2 = std::min(right(), other.right());
    const auto y2 = std::min(bottom(), other.bottom());
    // Tested before subtracting, which would wrap. Rectangles that only touch, such as columns 0-4
    // and 5-9, give an empty result.
    if (x2 <= x1 || y2 <= y1) return Rect{x1, y1, 0, 0};
    return Rect{x1, y1, static_cast<std::uint16_t>(x2 - x1), static_cast<std::uint16_t>(y2 - y1)};
}

// Layers the style on the cell: unset colours keep what was there and modifiers only accumulate,
// so clearing one takes reset().
void Cell::set_style(const Style& style) {
    if (style.has_fg) fg = style.fg;
    if (style.has_bg) bg = style.bg;
    modifiers = static_cast<std::uint8_t>(modifiers | style.add);
}

Buffer::Buffer(Rect area) : area_(area), cells_(area.area()) {}

bool Buffer::contains(std::uint16_t x, std::uint16_t y) const {
    return x >= area_.x && x < area_.right() && y >= area_.y && y < area_.bottom();
}

Cell& Buffer::at(std::uint16_t x, std::uint16_t y) {
    if (!contains(x, y)) throw std::out_of_range("cell outside the buffer");
    // Row-major from the area's origin: with x 2, y 1 and width 10, cell (5, 3) is index 2 * 10 +
    // 3 = 23.
    return cells_[static_cast<std::size_t>(y - area_.y) * area_.width +
                  static_cast<std::size_t>(x - area_.x)];
}

const Cell& Buffer::at(std::uint16_t x, std::uint16_t y) const {
    if (!contains(x, y)) throw std::out_of_range("cell outside the buffer");
    return cells_[static_cast<std::size_t>(y - area_.y) * area_.width +
                  static_cast<std::size_t>(x - area_.x)];
}

void Buffer::set_style(Rect rect, const Style& style) {
    // Clipping first keeps at() from throwing when the rectangle hangs over the edge.
    const Rect r = rect.intersection(area_);
    for (std::uint16_t y = r.y; y < r.bottom(); ++y) {
        for (std::uint16_t x = r.x; x < r.right(); ++x) at(x, y).set_style(style);
    }
}

void Buffer::set_symbol(std::uint16_t x, std::uint16_t y, std::string_view symbol, unsigned width,
                        const Style& style) {
    // Writing over the second half of a wide character breaks that character.
    if (x > area_.x) {
        Cell& before = at(static_cast<std::uint16_t>(x - 1), y);
        if (before.width > 1) {
            before.symbol = " ";
            before.width = 1;
        }
    }
    Cell& cell = at(x, y);
    cell.symbol.assign(symbol);
    cell.width = static_cast<std::uint8_t>(width);
    cell.set_style(style);
    // The cells a wide character covers are blank and not written on their own.
    for (unsigned k = 1; k < width; ++k) {
        Cell& hidden = at(static_cast<std::uint16_t>(x + k), y);
        hidden.symbol = " ";
        hidden.width = 1;
        hidden.set_style(style);
    }
}

std::uint16_t Buffer::set_string(std::uint16_t x, std::uint16_t y, std::string_view text,
                                 const Style& style, std::uint16_t max_width) {
    if (y < area_.y || y >= area_.bottom() || x >= area_.right()) return x;
    // The sum is unsigned so that a large max_width cannot wrap. With x 8, max_width 5 and right
    // edge 10 the limit is 10; a wide character at column 9 would end at 11, so writing stops and
    // 9 is returned.
    const unsigned limit = std::min<unsigned>(unsigned{x} + max_width, area_.right());
    unsigned col = x;
    for (const GraphemeRef& g : grapheme_refs(text)) {
        if (col + g.width > limit) break;
        set_symbol(static_cast<std::uint16_t>(col), y, grapheme_text(text, g), g.width, style);
        col += g.width;
    }
    return static_cast<std::uint16_t>(col);
}

// The line's alignment is not applied here; the caller picks x accordingly.
std::uint16_t Buffer::set_line(std::uint16_t x, std::uint16_t y, const Line& line,
                               std::uint16_t max_width) {
    std::uint16_t col = x;
    for (const Span& span : line.spans) {
        const unsigned used = col - x;
        if (used >= max_width) break;
        col = set_string(col, y, span.content, span.style,
                         static_cast<std::uint16_t>(max_width - used));
    }
    return col;
}

void Buffer::reset() {
    for (Cell& c : cells_) c.reset();
}

// Each index is row-major within the area. The pointers refer to this buffer's own cells, so use
// them before it is redrawn or destroyed.
std::vector<std::pair<std::uint32_t, const Cell*>> Buffer::diff(const Buffer& previous) const {
    std::vector<std::pair<std::uint32_t, const Cell*>> updates;
    const bool same_area = previous.area_ == area_;
    unsigned invalidated = 0;
    unsigned to_skip = 0;
    for (std::size_t i = 0; i < cells_.size(); ++i) {
        const Cell& current = cells_[i];
        // With a different area the indexes don't correspond, so every cell counts as changed.
        const Cell* before = same_area ? &previous.cells_[i] : nullptr;
        if ((before == nullptr || current != *before || invalidated > 0) && to_skip == 0) {
            updates.emplace_back(static_cast<std::uint32_t>(i), &current);
        }
        to_skip = current.width > 0 ? current.width - 1u : 0u;
        // Takes the wider of the old and new symbol. If a two-cell character becomes "a", its
        // second cell is blank in both frames and compares equal, yet invalidated is still 1
        // there, so it is listed and the old half gets overwritten.
        const unsigned affected = std::max<unsigned>(current.width, before ? before->width : 1u);
        invalidated = std::max(affected, invalidated);
        invalidated = invalidated > 0 ? invalidated - 1 : 0;
        // A new row starts clean.
        if ((i + 1) % area_.width == 0) to_skip = 0;
    }
    return updates;
}

std::string Buffer::row_text(std::uint16_t y) const {
    std::string out;
    unsigned skip = 0;
    for (std::uint16_t x = area_.x; x < area_.right(); ++x) {
        if (skip > 0) {
            --skip;
            continue;
        }
        const Cell& c = at(x, y);
        out += c.symbol;
        skip = c.width > 0 ? c.width - 1u : 0u;
    }
    return out;
}

}  // namespace kaldur::tui::widgets
