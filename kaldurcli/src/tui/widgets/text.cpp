/*
 * Measures, splits and trims UTF-8 text for display. Walking the text goes through ICU's U8_NEXT
 * in next_scalar_raw(), either directly or by way of next_scalar(), so ill-formed bytes are
 * divided the same way throughout. char_width() gives a scalar's columns; grapheme_refs() uses it
 * to join zero-width marks to the character before them, and graphemes() copies the pieces out.
 * utf8() goes the other way, from a scalar to bytes.
 */
#include "tui/widgets/text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace kaldur::tui::widgets {

namespace {

// Above U+10FFFF, so it cannot be mistaken for a decoded scalar, not even for a genuine U+FFFD in
// the text.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// Next scalar of `text` at `i` (advanced past it); kInvalid for bad bytes.
char32_t next_scalar_raw(std::string_view text, std::size_t& i) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    auto pos = static_cast<std::int32_t>(i);
    UChar32 c = 0;
    // Moves pos on by at least one byte even for bad input, which is what ends the callers' loops;
    // c is negative when the bytes are ill-formed. The caller must make sure that i is below the
    // size.
    U8_NEXT(s, pos, length, c);
    i = static_cast<std::size_t>(pos);
    return c < 0 ? kInvalid : static_cast<char32_t>(c);
}

// Next scalar of `text` at `i` (advanced past it); U+FFFD for bad bytes.
char32_t next_scalar(std::string_view text, std::size_t& i) {
    const char32_t c = next_scalar_raw(text, i);
    return c == kInvalid ? U'\uFFFD' : c;
}

bool is_control(char32_t c) {
    return u_charType(static_cast<UChar32>(c)) == U_CONTROL_CHAR;
}

}  // namespace

unsigned char_width(char32_t c) {
    if (c >= 0x20 && c < 0x7F) return 1;
    const auto uc = static_cast<UChar32>(c);
    const auto type = u_charType(uc);
    // Combining marks such as U+0301 and format characters such as the joiner U+200D take no
    // column.
    if (type == U_CONTROL_CHAR || type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK ||
        type == U_FORMAT_CHAR) {
        return 0;
    }
    const auto eaw = u_getIntPropertyValue(uc, UCHAR_EAST_ASIAN_WIDTH);
    // U+4E2D is wide and takes 2 columns; characters of ambiguous width count as 1.
    return (eaw == U_EA_WIDE || eaw == U_EA_FULLWIDTH) ? 2 : 1;
}

// The results hold offsets, not text, so they mean something only together with the same string.
std::vector<GraphemeRef> grapheme_refs(std::string_view text) {
    std::vector<GraphemeRef> out;
    // There can be no more entries than bytes, so the vector does not grow again.
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        // Printable ASCII needs no table look-up.
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte < 0x7F) {
            out.push_back(GraphemeRef{static_cast<std::uint32_t>(i), 1, 1});
            ++i;
            continue;
        }
        const char32_t raw = next_scalar_raw(text, i);
        if (raw == kInvalid) {
            out.push_back(GraphemeRef{static_cast<std::uint32_t>(start),
                                      static_cast<std::uint32_t>(i - start), 1, true});
            continue;
        }
        const char32_t c = raw;
        // A skipped control leaves a gap in the offsets, so the adjacency test below drops a mark
        // that follows a tab instead of joining it to the character before the tab.
        if (is_control(c)) continue;
        const unsigned w = char_width(c);
        if (w == 0) {
            // A mark rides on the character right before it; otherwise it is dropped.
            if (!out.empty() && out.back().offset + out.back().length == start) {
                // 'e' followed by U+0301 (CC 81) becomes one entry of length 3, still 1 column
                // wide.
                out.back().length += static_cast<std::uint32_t>(i - start);
            }
            continue;
        }
        out.push_back(GraphemeRef{static_cast<std::uint32_t>(start),
                                  static_cast<std::uint32_t>(i - start),
                                  static_cast<std::uint8_t>(w)});
    }
    return out;
}

std::vector<Grapheme> graphemes(std::string_view text) {
    std::vector<Grapheme> out;
    for (const GraphemeRef& r : grapheme_refs(text))
        out.push_back(Grapheme{std::string(grapheme_text(text, r)), r.width});
    return out;
}

// The view points into text, or at a literal for bad bytes, so keeping it beyond the life of text
// needs a copy, as graphemes() makes.
std::string_view grapheme_text(std::string_view text, const GraphemeRef& ref) {
    return ref.invalid ? std::string_view("\uFFFD") : text.substr(ref.offset, ref.length);
}

// Bad bytes count as U+FFFD, 1 column, which agrees with grapheme_refs().
std::size_t display_width(std::string_view text) {
    std::size_t width = 0;
    std::size_t i = 0;
    while (i < text.size()) width += char_width(next_scalar(text, i));
    return width;
}

std::size_t scalar_count(std::string_view text) {
    std::size_t n = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        (void)next_scalar(text, i);
        ++n;
    }
    return n;
}

std::string last_scalars(std::string_view text, std::size_t n) {
    const std::size_t total = scalar_count(text);
    if (n >= total) return std::string(text);
    // "abcde" with n = 2 skips 3 and returns "de". The cut falls between scalars, so a combining
    // mark can end up first.
    std::size_t skip = total - n;
    std::size_t i = 0;
    while (skip > 0) {
        (void)next_scalar(text, i);
        --skip;
    }
    return std::string(text.substr(i));
}

void pop_scalar(std::string& text) {
    if (text.empty()) return;
    // Step back over continuation bytes to the lead byte of the last scalar.
    std::size_t i = text.size() - 1;
    std::size_t steps = 0;
    // A sequence has at most three continuation bytes, so going back further cannot find its lead.
    while (i > 0 && steps < 3 && (static_cast<std::uint8_t>(text[i]) & 0xC0u) == 0x80u) {
        --i;
        ++steps;
    }
    // Only a well-formed sequence ending exactly at the end goes as a whole.
    std::size_t probe = i;
    (void)next_scalar(text, probe);
    // With 'a' and a stray 0x80, the step back reaches 'a' but the probe stops after it, short of
    // the end, so only the 0x80 is erased.
    if (probe != text.size()) i = text.size() - 1;
    text.erase(i);
}

// Expects a valid scalar value; surrogates and values above U+10FFFF are not checked for.
std::string utf8(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // U+20AC comes out as E2 82 AC: the top 4 bits, then 6 and 6.
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

}  // namespace kaldur::tui::widgets
