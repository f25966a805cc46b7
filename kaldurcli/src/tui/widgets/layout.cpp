/*
 * Divides a length, or a rectangle along one axis, among constraints. solve() first gives each
 * constraint the size it asks for, then hands out the surplus or takes back the shortage cell by
 * cell, so with at least one constraint the sizes add up to exactly total. split() lays those
 * sizes end to end as rectangles.
 */
#include "tui/widgets/layout.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace kaldur::tui::widgets {

std::vector<std::uint16_t> solve(std::uint16_t total, const std::vector<Constraint>& constraints) {
    const std::size_t n = constraints.size();
    // Wider than the 16-bit result, because the requested sizes may together exceed it before they
    // are cut back.
    std::vector<long> size(n, 0);
    std::vector<std::size_t> mins;
    for (std::size_t i = 0; i < n; ++i) {
        const Constraint& c = constraints[i];
        switch (c.kind) {
            case Constraint::Kind::Length:
                size[i] = c.value;
                break;
            case Constraint::Kind::Min:
                size[i] = c.value;
                mins.push_back(i);
                break;
            case Constraint::Kind::Percentage:
                // Percentages above 100 count as 100. Halves round up: two 50% segments of 5 cells
                // ask for 3 each, and the shortage loop then leaves 3 and 2.
                size[i] = std::lround(static_cast<double>(total) *
                                      std::min<std::uint16_t>(c.value, 100) / 100.0);
                break;
        }
    }
    long used = std::accumulate(size.begin(), size.end(), 0L);
    if (used < total) {
        long extra = total - used;
        if (mins.empty()) {
            if (n > 0) size[n - 1] += extra;
        } else {
            // Water-fill: raise the smallest Min segments first, so they end up even.
            while (extra > 0) {
                std::size_t smallest = mins.front();
                for (std::size_t i : mins) {
                    // The strict comparison gives ties to the earlier segment: minimums 2 and 5 in
                    // 11 cells end as 6 and 5.
                    if (size[i] < size[smallest]) smallest = i;
                }
                ++size[smallest];
                --extra;
            }
        }
    } else if (used > total) {
        long shortage = used - total;
        while (shortage > 0) {
            std::size_t pick = n;
            for (std::size_t i = 0; i < n; ++i) {
                if (constraints[i].kind == Constraint::Kind::Min || size[i] == 0) continue;
                if (pick == n || size[i] >= size[pick]) pick = i;
            }
            if (pick == n) {
                // Testing before decrementing lets the unsigned index run down to 0 without
                // wrapping.
                for (std::size_t k = mins.size(); k-- > 0;) {
                    if (size[mins[k]] > 0) {
                        pick = mins[k];
                        break;
                    }
                }
            }
            if (pick == n) break;
            --size[pick];
            --shortage;
        }
    }
    std::vector<std::uint16_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint16_t>(std::max(0L, size[i]));
    return out;
}

std::vector<Rect> split(Rect area, Direction direction,
                        const std::vector<Constraint>& constraints) {
    const bool vertical = direction == Direction::Vertical;
    const auto sizes = solve(vertical ? area.height : area.width, constraints);
    std::vector<Rect> out;
    out.reserve(sizes.size());
    // Starting from the area's own origin keeps the results in the same coordinates as area.
    std::uint16_t offset = vertical ? area.y : area.x;
    for (std::uint16_t s : sizes) {
        if (vertical)
            out.push_back(Rect{area.x, offset, area.width, s});
        else
            out.push_back(Rect{offset, area.y, s, area.height});
        offset = static_cast<std::uint16_t>(offset + s);
    }
    return out;
}

}  // namespace kaldur::tui::widgets
