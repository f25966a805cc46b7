/*
 * Sends report lines to the process-wide console area and pads text for aligned columns. Widths
 * count UTF-8 characters, so they match screen cells only where a character takes one cell.
 */
#include "commands/console_out.hpp"

#include "utils/console_area.hpp"

namespace kaldur::report {

void out(std::string_view text) {
    term::ConsoleArea::process()->write_line(term::Stream::Out, text);
}

void err(std::string_view text) {
    term::ConsoleArea::process()->write_line(term::Stream::Err, text);
}

std::string paint_out(std::string_view text, term::Colour colour) {
    return term::paint(text, colour, term::ConsoleArea::process()->colour(term::Stream::Out));
}

std::string paint_err(std::string_view text, term::Colour colour) {
    return term::paint(text, colour, term::ConsoleArea::process()->colour(term::Stream::Err));
}

std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (const char c : text) {
        // UTF-8 continuation bytes look like 10xxxxxx, so only the first byte of a character
        // counts: the bytes C3 A9 give 1.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    }
    return n;
}

std::string pad_right(std::string_view text, std::size_t width) {
    std::string s(text);
    const std::size_t n = char_count(text);
    // Without this test the unsigned subtraction would wrap; text wider than the column stays
    // uncut.
    if (n < width) s.append(width - n, ' ');
    return s;
}

std::string pad_left(std::string_view text, std::size_t width) {
    const std::size_t n = char_count(text);
    std::string s = n < width ? std::string(width - n, ' ') : std::string();
    s.append(text);
    return s;
}

}  // namespace kaldur::report
