#include "flasher/output_text.hpp"

#include "core/text.hpp"

namespace ostrel::flasher {

namespace {

constexpr char kBel = '\x07';

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

namespace {

// A byte that starts something strip_ansi drops: a C0 control (ESC among them), DEL, or the
// lead byte of the C1 controls' two-byte form.
bool special(unsigned char c) {
    return c < 0x20 || c == 0x7F || c == 0xC2;
}

}  // namespace

std::string strip_ansi(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        std::size_t run = i;
        while (run < n && !special(static_cast<unsigned char>(text[run]))) ++run;
        out.append(text.substr(i, run - i));
        if (run == n) break;
        i = run;
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == 0x1B) {
            if (i + 1 >= n) break;
            if (text[i + 1] == ']') {
                const auto bel = text.find(kBel, i + 2);
                i = bel == std::string_view::npos ? n : bel + 1;
            } else if (text[i + 1] == '[') {
                i += 2;
                while (i < n) {
                    const auto f = static_cast<unsigned char>(text[i++]);
                    if (f >= 0x40 && f <= 0x7E) break;
                }
            } else {
                ++i;  // the ESC alone; what follows is read as if it were not there
            }
        } else if (c == '\t') {
            out.push_back('\t');
            ++i;
        } else if (c == 0xC2) {
            // C1 controls U+0080..U+009F are C2 80..C2 9F in UTF-8; other C2 sequences stay.
            const bool c1 = i + 1 < n && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                            static_cast<unsigned char>(text[i + 1]) <= 0x9F;
            if (c1) {
                i += 2;
            } else {
                out.push_back(text[i]);
                ++i;
            }
        } else {
            ++i;  // C0 controls (CR and LF among them) and DEL
        }
    }
    return out;
}

std::string_view collect_chars_while(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size() && !is_digit(text[start])) ++start;
    std::size_t end = start;
    while (end < text.size() && is_digit(text[end])) ++end;
    return text.substr(start, end - start);
}

std::string_view first_word(std::string_view text) {
    const std::string_view t = trim_unicode(text);
    std::size_t i = 0;
    while (i < t.size()) {
        char32_t cp;
        const std::size_t len = next_scalar(t, i, cp);
        if (is_white_space(cp)) break;
        i += len;
    }
    return t.substr(0, i);
}

}  // namespace ostrel::flasher
