// Splitting a rectangle into rows or columns by constraints.
#pragma once

#include <cstdint>
#include <vector>

#include "tui/widgets/buffer.hpp"

namespace kaldur::tui::widgets {

struct Constraint {
    enum class Kind : std::uint8_t { Length, Min, Percentage };
    Kind kind = Kind::Length;
    std::uint16_t value = 0;

    static constexpr Constraint length(std::uint16_t n) { return {Kind::Length, n}; }
    static constexpr Constraint min(std::uint16_t n) { return {Kind::Min, n}; }
    static constexpr Constraint percentage(std::uint16_t p) { return {Kind::Percentage, p}; }
};

enum class Direction : std::uint8_t { Vertical, Horizontal };

// Sizes along the split: lengths and percentages (of the whole, rounded) are
// taken as asked; space left over is shared evenly by the Min segments (or goes
// to the last segment when there is none). When the space is short, the
// largest Length or Percentage segment gives up a cell first (the later one on
// a tie), and only when those are gone do the Min segments shrink, from the last.
std::vector<std::uint16_t> solve(std::uint16_t total, const std::vector<Constraint>& constraints);

std::vector<Rect> split(Rect area, Direction direction, const std::vector<Constraint>& constraints);

}  // namespace kaldur::tui::widgets
