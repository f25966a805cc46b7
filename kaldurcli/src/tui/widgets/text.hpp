// Display width of text: East Asian wide and fullwidth characters take two
// cells, combining marks none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kaldur::tui::widgets {

// One displayed character: a base character with its combining marks, as UTF-8.
struct Grapheme {
    std::string text;
    unsigned width = 1;  // 1 or 2
};

// Cells the character takes: 0 (combining or control), 1 or 2.
unsigned char_width(char32_t c);

// Where one displayed character lies in a text: bytes [offset, offset + length).
struct GraphemeRef {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    std::uint8_t width = 1;
    bool invalid = false;  // bytes that are no UTF-8: shown as U+FFFD
};

// What a displayed character shows: its bytes, or U+FFFD for invalid ones.
std::string_view grapheme_text(std::string_view text, const GraphemeRef& ref);

// The displayed characters of UTF-8 text by position (no copies). Control
// characters are left out; invalid bytes are characters of their own.
std::vector<GraphemeRef> grapheme_refs(std::string_view text);

// Splits UTF-8 text into displayed characters. Invalid bytes become U+FFFD;
// control characters are dropped.
std::vector<Grapheme> graphemes(std::string_view text);

// Cells the whole text takes.
std::size_t display_width(std::string_view text);

// Unicode scalar values of UTF-8 text (invalid bytes count one each).
std::size_t scalar_count(std::string_view text);
// The last `n` scalars of the text.
std::string last_scalars(std::string_view text, std::size_t n);
// The text without its last scalar.
void pop_scalar(std::string& text);
// The scalar as UTF-8.
std::string utf8(char32_t c);

}  // namespace kaldur::tui::widgets
