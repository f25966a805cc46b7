// Drawing the terminal interface from App: header, devices, firmware and
// options, FLASH button, progress, log, status line and the help overlay.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tui/app.hpp"
#include "tui/widgets/buffer.hpp"

namespace kaldur::tui {

inline constexpr std::uint16_t kMinWidth = 60;
inline constexpr std::uint16_t kMinHeight = 15;
inline constexpr std::uint16_t kWideWidth = 100;

// Everything but the help overlay. Writes back what the keys need to know of the
// screen: partition_rows (and the partition window's scroll, which follows the
// cursor when the panel shrank under it), screen_too_small, and the log's scroll
// position.
void draw_layout(widgets::Buffer& frame, App& app);
void draw_help(widgets::Buffer& frame);
// One whole frame: the layout, then the help overlay when it is shown.
void draw_frame(widgets::Buffer& frame, App& app);

// Texts the panels show.
std::string_view stage_short_name(std::uint8_t stage);
std::string_view mode_text(FlashMode mode);
std::string_view post_action_text(PostAction action);
std::string rate_text(double bytes_per_second);
std::string elapsed_text(std::uint64_t seconds);
// "(none)", the path, or "..." and its last 32 characters when longer than 35.
std::string path_text(const std::optional<std::string>& path);
// Rows the log is estimated to take at inner width `width` (from byte lengths).
std::uint32_t estimated_log_rows(const LogBuffer& log, std::uint16_t panel_width);

}  // namespace kaldur::tui
