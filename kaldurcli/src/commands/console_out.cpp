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

std::string display_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            out += "\uFFFD";
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            out += "\uFFFD";  // U+0080..U+009F
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (const char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    }
    return n;
}

std::string pad_right(std::string_view text, std::size_t width) {
    std::string s(text);
    const std::size_t n = char_count(text);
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
