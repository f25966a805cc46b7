#include "flasher/output_text.hpp"

#include "core/text.hpp"

namespace ostrel::flasher {

namespace {

constexpr char kEsc = '\x1B';
constexpr char kBel = '\x07';

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

std::string strip_ansi(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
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
            continue;
        }
        if ((c < 0x20 && c != '\t') || c == 0x7F) {
            ++i;
            continue;
        }
        // C1 controls U+0080..U+009F are C2 80..C2 9F in UTF-8.
        if (c == 0xC2 && i + 1 < n) {
            const auto c2 = static_cast<unsigned char>(text[i + 1]);
            if (c2 >= 0x80 && c2 <= 0x9F) {
                i += 2;
                continue;
            }
        }
        out.push_back(static_cast<char>(c));
        ++i;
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

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto lf = text.find('\n', start);
        if (lf == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::size_t end = lf;
        if (end > start && text[end - 1] == '\r') --end;
        lines.push_back(text.substr(start, end - start));
        start = lf + 1;
    }
    return lines;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    std::size_t word_start = std::string_view::npos;
    while (i < text.size()) {
        char32_t cp;
        const std::size_t len = next_scalar(text, i, cp);
        if (is_white_space(cp)) {
            if (word_start != std::string_view::npos) {
                words.push_back(text.substr(word_start, i - word_start));
                word_start = std::string_view::npos;
            }
        } else if (word_start == std::string_view::npos) {
            word_start = i;
        }
        i += len;
    }
    if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
    return words;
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

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

}  // namespace ostrel::flasher
