// The drawing primitives: bordered blocks with a title, paragraphs of styled
// lines (aligned, cut or wrapped, scrolled), gauges with a label, and clearing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tui/widgets/buffer.hpp"

namespace kaldur::tui::widgets {

// A frame with plain single-line borders on all four sides and a title in the
// top border at the left.
struct Block {
    std::optional<Line> title{};
    Style border_style{};
    Style style{};  // laid over the whole area first (background of an overlay)

    Rect inner(Rect area) const { return area.inner(1); }
    void render(Rect area, Buffer& buf) const;
};

struct Paragraph {
    std::vector<Line> lines{};
    std::optional<Block> block{};
    Style style{};
    bool wrap = false;         // word wrap, keeping leading spaces; otherwise cut at the edge
    std::uint16_t scroll = 0;  // rows skipped at the top

    void render(Rect area, Buffer& buf) const;
};

// Rows a wrapped line takes at the given width (what the paragraph draws).
std::size_t wrapped_rows(const Line& line, std::uint16_t width);

// A bar filled to `ratio` of its width, in the style's foreground colour over
// its background colour, with a label centred on its middle row.
struct Gauge {
    double ratio = 0;                    // 0 to 1
    std::optional<std::string> label{};  // default: the rounded percentage, "42%"
    Style gauge_style{};
    std::optional<Block> block{};

    void render(Rect area, Buffer& buf) const;
};

// Resets every cell of the area, so what is drawn next does not mix with what lay below.
void clear(Rect area, Buffer& buf);

}  // namespace kaldur::tui::widgets
