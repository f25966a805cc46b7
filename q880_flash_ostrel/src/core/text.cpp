/*
 * Decodes UTF-8 by hand and builds trimming, splitting and lossy conversion on top of it. The
 * loops advance by the length decode_at reports, which is at least 1 even for a sequence it
 * rejects, so bad input cannot stall them. Trimming and splitting return views into the caller's
 * text, which has to outlive them, while the conversions return new strings.
 */
#include "core/text.hpp"

#include <cstdint>
#include <optional>

namespace ostrel {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Decodes one well-formed scalar at s[i]; none for an invalid sequence (length in `len`, the
// number of bytes that form its maximal subpart, at least 1).
std::optional<char32_t> decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    // The index must lie inside the text; there is no check here, so callers test it first.
    const auto b0 = static_cast<unsigned char>(s[i]);
    len = 1;
    if (b0 < 0x80) return b0;
    std::size_t need;
    // These bounds apply to the second byte alone. They shut out overlong forms (after E0 or F0),
    // surrogates (after ED) and values above U+10FFFF (after F4).
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp;
    // C0 and C1 could start only overlong forms, so they fall through to the rejecting branch, as
    // do lone continuation bytes.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return std::nullopt;
    }
    for (std::size_t k = 1; k < need; ++k) {
        if (i + k >= s.size()) return std::nullopt;
        const auto b = static_cast<unsigned char>(s[i + k]);
        const unsigned char l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
        if (b < l || b > h) return std::nullopt;
        cp = (cp << 6) | (b & 0x3F);
        // Kept up to date so that a failure reports just the accepted prefix: F0 9F 41 stops at 41
        // with a length of 2, and the 'A' is then decoded on its own.
        len = k + 1;
    }
    len = need;
    return cp;
}

}  // namespace

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::size_t next_scalar(std::string_view s, std::size_t i, char32_t& cp) {
    std::size_t len;
    auto c = decode_at(s, i, len);
    cp = c ? *c : char32_t{0xFFFD};
    return len;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    // A first guess, not a bound: one bad byte grows into the three bytes of U+FFFD.
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t len;
        if (decode_at(bytes, i, len)) {
            out.append(bytes.substr(i, len));
        } else {
            out.append(kReplacement);
        }
        i += len;
    }
    return out;
}

std::string path_text(const std::filesystem::path& p) {
    return lossy_utf8(p.native());
}

std::string_view trim_unicode(std::string_view s) {
    // Leading: decode forwards.
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t len;
        auto c = decode_at(s, start, len);
        if (!c || !is_white_space(*c)) break;
        start += len;
    }
    std::size_t end = s.size();
    while (end > start) {
        // Find the start of the last scalar: step back over continuation bytes (at most 3).
        std::size_t b = end - 1;
        while (b > start && end - b < 4 && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
        std::size_t len;
        auto c = decode_at(s, b, len);
        // The scalar must end exactly at `end`. For 'a', 0x20, 0x80 the step back lands on the
        // space, whose length 1 does not reach the end, so the stray byte stops the trimming.
        if (!c || b + len != end || !is_white_space(*c)) break;
        end = b;
    }
    return s.substr(start, end - start);
}

bool is_blank(std::string_view s) {
    return trim_unicode(s).empty();
}

std::vector<std::string_view> split_lines(std::string_view s) {
    std::vector<std::string_view> out;
    while (!s.empty()) {
        const auto lf = s.find('\n');
        auto line = s.substr(0, lf);
        // A CR at the end of a last piece without LF is kept: "a\r\nb\r" gives "a" and "b\r".
        if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (lf == std::string_view::npos) break;
        s.remove_prefix(lf + 1);
    }
    return out;
}

std::vector<std::string_view> split_white_space(std::string_view s) {
    std::vector<std::string_view> out;
    // `word` is the start of the current word, npos between words. Invalid bytes arrive as U+FFFD,
    // which is no white space, so they stay part of their word.
    std::size_t i = 0, word = std::string_view::npos;
    while (i < s.size()) {
        char32_t cp;
        const std::size_t len = next_scalar(s, i, cp);
        if (is_white_space(cp)) {
            if (word != std::string_view::npos) out.push_back(s.substr(word, i - word));
            word = std::string_view::npos;
        } else if (word == std::string_view::npos) {
            word = i;
        }
        i += len;
    }
    if (word != std::string_view::npos) out.push_back(s.substr(word));
    return out;
}

namespace {
// Byte-wise: other bytes stay as they are.
std::string ascii_case(std::string_view s, char from, char to) {
    std::string out(s);
    for (auto& c : out) {
        // Bytes of multi-byte characters lie outside both letter ranges whether char is signed or
        // not, so UTF-8 text survives.
        if (c >= from && c <= from + 25) c = static_cast<char>(c - from + to);
    }
    return out;
}
}  // namespace

std::string ascii_lower(std::string_view s) {
    return ascii_case(s, 'A', 'a');
}

std::string ascii_upper(std::string_view s) {
    return ascii_case(s, 'a', 'A');
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    return ascii_lower(a) == ascii_lower(b);
}

}  // namespace ostrel
