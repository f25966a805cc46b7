#include "firmware/text.hpp"

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace kaldur {

std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes) {
    return decode_utf8_lossy(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

namespace {

// ICU strings hold at most 2^31 - 1 units, and a hostile item can be larger than
// that; long input is cut where no UTF-8 sequence (valid or not) can straddle the
// cut: before a byte that is not a continuation byte, or after three of them.
constexpr std::size_t kIcuSlice = std::size_t{1} << 28;

std::size_t safe_cut(std::string_view bytes, std::size_t want) {
    if (want >= bytes.size()) return bytes.size();
    std::size_t p = want;
    int continuation_run = 0;
    while (p < bytes.size()) {
        const auto b = static_cast<unsigned char>(bytes[p]);
        if ((b & 0xC0) != 0x80 || continuation_run >= 3) return p;
        ++continuation_run;
        ++p;
    }
    return p;
}

template <typename Fn>
std::string by_slices(std::string_view bytes, Fn&& convert) {
    std::string out;
    while (!bytes.empty()) {
        const std::size_t cut = safe_cut(bytes, kIcuSlice);
        icu::UnicodeString u = icu::UnicodeString::fromUTF8(
            icu::StringPiece(bytes.data(), static_cast<std::int32_t>(cut)));
        convert(u);
        u.toUTF8String(out);
        bytes.remove_prefix(cut);
    }
    return out;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
    // Fast path: most package texts are plain ASCII.
    if (std::all_of(bytes.begin(), bytes.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return std::string(bytes);
    }
    // ICU substitutes U+FFFD per maximal subpart of an ill-formed sequence.
    return by_slices(bytes, [](icu::UnicodeString&) {});
}

std::string_view trim_unicode_whitespace(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto len = static_cast<std::int32_t>(text.size());
    std::int32_t begin = 0;
    while (begin < len) {
        std::int32_t next = begin;
        UChar32 c = 0;
        U8_NEXT(s, next, len, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = next;
    }
    std::int32_t end = len;
    while (end > begin) {
        std::int32_t prev = end;
        UChar32 c = 0;
        U8_PREV(s, begin, prev, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = prev;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string to_upper_unicode(std::string_view utf8) {
    return by_slices(utf8, [](icu::UnicodeString& u) { u.toUpper(icu::Locale::getRoot()); });
}

std::span<const std::uint8_t> until_nul(std::span<const std::uint8_t> bytes) {
    auto it = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
    return bytes.first(static_cast<std::size_t>(it - bytes.begin()));
}

}  // namespace kaldur
