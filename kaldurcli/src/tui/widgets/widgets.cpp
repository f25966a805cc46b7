/*
 * Draws blocks, paragraphs and gauges into a cell buffer. Paragraph text takes one path: pieces_of
 * flattens a styled line into displayed characters, wrap_rows groups them into index ranges, and
 * draw_row aligns each range and writes it to the buffer. wrapped_rows runs the first two steps
 * without drawing, so its count agrees with what a wrapping Paragraph lays out at that width. The
 * render methods first cut the area to the buffer, and a Paragraph or Gauge with a block draws the
 * frame before filling the inside.
 */
#include "tui/widgets/widgets.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "tui/widgets/text.hpp"

namespace kaldur::tui::widgets {

namespace {

// One displayed character of a line: where it lies in which span.
struct Piece {
    // Points into the line's spans, so pieces are usable only while that Line lives and its spans
    // stay in place.
    const Span* span = nullptr;
    GraphemeRef ref;

    std::string_view text() const { return grapheme_text(span->content, ref); }
    bool space() const { return ref.length == 1 && span->content[ref.offset] == ' '; }
};

using Pieces = std::vector<Piece>;

Pieces pieces_of(const Line& line) {
    Pieces out;
    for (const Span& span : line.spans) {
        for (const GraphemeRef& r : grapheme_refs(span.content)) out.push_back(Piece{&span, r});
    }
    return out;
}

struct RowRange {
    std::size_t begin = 0;
    std::size_t end = 0;               // pieces [begin, end) of the line
    std::vector<std::size_t> dropped;  // spaces inside the range that do not show
};

// Greedy word wrap that keeps leading spaces: a word that does not fit starts a
// new row, a word longer than the row is broken between characters, and spaces
// that do not fit at the end of a row are dropped.
std::vector<RowRange> wrap_rows(const Pieces& line, unsigned width) {
    // Starting with one row makes an empty line still take a row.
    std::vector<RowRange> rows(1);
    if (width == 0) {
        rows[0].end = line.size();
        return rows;
    }
    unsigned used = 0;
    std::size_t i = 0;
    auto new_row = [&](std::size_t at) {
        rows.back().end = at;
        rows.push_back(RowRange{at, at, {}});
        used = 0;
    };
    // Each pass takes one word and the spaces after it. At width 5, "ab cde f" first puts "ab " in
    // 3 cells; "cde" would reach 6, so a row starts at index 3, and "cde f" fills it exactly.
    while (i < line.size()) {
        std::size_t word_end = i;
        while (word_end < line.size() && !line[word_end].space()) ++word_end;
        std::size_t space_end = word_end;
        while (space_end < line.size() && line[space_end].space()) ++space_end;

        unsigned word_width = 0;
        for (std::size_t k = i; k < word_end; ++k) word_width += line[k].ref.width;
        if (used > 0 && word_width > 0 && used + word_width > width) new_row(i);
        for (std::size_t k = i; k < word_end; ++k) {
            // Splits a word wider than the row: "abcdefg" at width 3 gives "abc", "def" and "g".
            // The test for used > 0 keeps a two-cell character in a one-cell row from leaving an
            // empty row before it.
            if (used > 0 && used + line[k].ref.width > width) new_row(k);
            used += line[k].ref.width;
        }
        for (std::size_t k = word_end; k < space_end; ++k) {
            if (used + line[k].ref.width > width) {
                // Spaces past the edge stay in this row's range but are marked, so the next row
                // starts with the next word and not with them.
                rows.back().dropped.push_back(k);
                continue;
            }
            used += line[k].ref.width;
        }
        i = space_end;
    }
    rows.back().end = line.size();
    return rows;
}

void draw_row(Buffer& buf, const Pieces& line, const RowRange& range, Alignment alignment,
              Rect area, std::uint16_t y) {
    auto shown = [&range](std::size_t k) {
        return std::find(range.dropped.begin(), range.dropped.end(), k) == range.dropped.end();
    };
    // Spaces that fit count towards the width. A row of 5 cells centred in 10 starts 2 cells in;
    // one wider than the area starts at its left edge.
    unsigned w = 0;
    for (std::size_t k = range.begin; k < range.end; ++k) {
        if (shown(k)) w += line[k].ref.width;
    }
    unsigned x = area.x;
    if (w < area.width) {
        if (alignment == Alignment::Center)
            x += (area.width - w) / 2;
        else if (alignment == Alignment::Right)
            x += area.width - w;
    }
    const unsigned limit = area.right();
    for (std::size_t k = range.begin; k < range.end; ++k) {
        if (!shown(k)) continue;
        const Piece& p = line[k];
        // Stops at the first character that does not fit whole, so a wide one is not cut in half
        // and nothing later slips into its place.
        if (x + p.ref.width > limit) break;
        buf.set_symbol(static_cast<std::uint16_t>(x), y, p.text(), p.ref.width, p.span->style);
        x += p.ref.width;
    }
}

}  // namespace

void Block::render(Rect area, Buffer& buf) const {
    area = area.intersection(buf.area());
    if (area.empty()) return;
    buf.set_style(area, style);
    const std::uint16_t x0 = area.x;
    const std::uint16_t y0 = area.y;
    const std::uint16_t x1 = static_cast<std::uint16_t>(area.right() - 1);
    const std::uint16_t y1 = static_cast<std::uint16_t>(area.bottom() - 1);
    for (std::uint16_t x = x0; x <= x1; ++x) {
        buf.set_string(x, y0, "─", border_style, 1);
        buf.set_string(x, y1, "─", border_style, 1);
    }
    for (std::uint16_t y = y0; y <= y1; ++y) {
        buf.set_string(x0, y, "│", border_style, 1);
        buf.set_string(x1, y, "│", border_style, 1);
    }
    // Corners overwrite the line ends drawn above; an area one cell wide or high has no room for
    // them and keeps plain lines.
    if (area.width >= 2 && area.height >= 2) {
        buf.set_string(x0, y0, "┌", border_style, 1);
        buf.set_string(x1, y0, "┐", border_style, 1);
        buf.set_string(x0, y1, "└", border_style, 1);
        buf.set_string(x1, y1, "┘", border_style, 1);
    }
    if (title && area.width > 2) {
        buf.set_line(static_cast<std::uint16_t>(x0 + 1), y0, *title,
                     static_cast<std::uint16_t>(area.width - 2));
    }
}

std::size_t wrapped_rows(const Line& line, std::uint16_t width) {
    return wrap_rows(pieces_of(line), width).size();
}

void Paragraph::render(Rect area, Buffer& buf) const {
    area = area.intersection(buf.area());
    buf.set_style(area, style);
    if (block) {
        block->render(area, buf);
        area = block->inner(area);
    }
    if (area.empty()) return;
    // Counts screen rows, not lines: with scroll 3 and two lines of two rows each, the first line
    // and the first row of the second are skipped.
    std::size_t skip = scroll;
    std::uint16_t y = area.y;
    for (const Line& line : lines) {
        if (y >= area.bottom()) break;
        const Pieces pieces = pieces_of(line);
        std::vector<RowRange> rows;
        if (wrap)
            rows = wrap_rows(pieces, area.width);
        else
            rows.push_back(RowRange{0, pieces.size(), {}});
        for (const RowRange& r : rows) {
            if (skip > 0) {
                --skip;
                continue;
            }
            if (y >= area.bottom()) break;
            draw_row(buf, pieces, r, line.alignment, area, y);
            ++y;
        }
    }
}

void Gauge::render(Rect area, Buffer& buf) const {
    area = area.intersection(buf.area());
    if (block) {
        block->render(area, buf);
        area = block->inner(area);
    }
    if (area.empty()) return;
    buf.set_style(area, gauge_style);
    const double r = std::clamp(ratio, 0.0, 1.0);
    const std::string text = label ? *label : fmt::format("{}%", std::lround(r * 100.0));
    // With x 2, width 10 and ratio 0.42, the fill covers columns 2 to 5 and filled_end is 6; the
    // label "42%" starts at column 5.
    const auto filled_end = static_cast<unsigned>(area.x + std::lround(area.width * r));
    const unsigned text_width = static_cast<unsigned>(display_width(text));
    const unsigned label_x = area.x + (text_width < area.width ? (area.width - text_width) / 2 : 0);
    const auto label_y = static_cast<std::uint16_t>(area.y + area.height / 2);

    // The filled part is drawn in the fill colour; under the label the colours swap
    // so that the label stays readable on either part.
    const Color fill = gauge_style.has_fg ? gauge_style.fg : Color::reset();
    const Color empty = gauge_style.has_bg ? gauge_style.bg : Color::reset();
    for (std::uint16_t y = area.y; y < area.bottom(); ++y) {
        for (std::uint16_t x = area.x; x < filled_end && x < area.right(); ++x) {
            Cell& c = buf.at(x, y);
            const bool under_label = y == label_y && x >= label_x && x < label_x + text_width;
            c.symbol = under_label ? " " : "█";
            c.width = 1;
            c.fg = under_label ? empty : fill;
            c.bg = under_label ? fill : empty;
        }
    }
    unsigned x = label_x;
    for (const Grapheme& g : graphemes(text)) {
        if (x + g.width > area.right()) break;
        // A character takes its colours from its first cell: of "42%" at columns 5 to 7 with
        // filled_end 6, only the "4" lies in the fill.
        const bool in_fill = x < filled_end;
        Style s = Style{}.with_fg(in_fill ? empty : fill).with_bg(in_fill ? fill : empty);
        s.add = gauge_style.add;
        buf.set_string(static_cast<std::uint16_t>(x), label_y, g.text, s,
                       static_cast<std::uint16_t>(g.width));
        x += g.width;
    }
}

void clear(Rect area, Buffer& buf) {
    area = area.intersection(buf.area());
    for (std::uint16_t y = area.y; y < area.bottom(); ++y) {
        for (std::uint16_t x = area.x; x < area.right(); ++x) buf.at(x, y).reset();
    }
}

}  // namespace kaldur::tui::widgets
