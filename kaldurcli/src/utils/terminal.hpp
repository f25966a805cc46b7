// Console colour and terminal detection. Colour sequences are written only to
// a stream that is a terminal: a pipe reader gets the plain words.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kaldur::term {

enum class Colour : std::uint8_t { Red, Green, Yellow, Blue, Cyan, White };

enum class Stream : std::uint8_t { Out, Err };

// `text` wrapped in the colour's escape sequence and a reset, or unchanged
// when `enabled` is false.
std::string paint(std::string_view text, Colour colour, bool enabled);

// Colour decision for the process's standard output or standard error: true
// when that stream is a terminal (decided once, at first use).
bool colour_enabled(Stream stream);

// `text` painted for the given standard stream of the process.
std::string paint(std::string_view text, Colour colour, Stream stream);

bool is_terminal(int fd);

// Text from a package made safe to print: every control character (C0, DEL,
// C1) becomes U+FFFD, so a name can neither move the cursor, retitle or clear
// the console nor start a line of its own in output that others parse.
std::string display_text(std::string_view text);

// Width of the terminal behind `fd` in columns, 0 when unknown.
unsigned terminal_width(int fd);

// Process-wide flag set by the terminal interface while it owns the screen;
// it keeps the console progress bar from drawing.
void set_tui_active(bool active);
bool tui_active();

}  // namespace kaldur::term
