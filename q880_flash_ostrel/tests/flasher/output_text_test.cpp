// Escape removal, digit runs, line and word splitting; the White_Space set and lossy UTF-8
// that the parsers build on, checked against ICU.
#include <gtest/gtest.h>

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <random>

#include "core/text.hpp"
#include "flasher/output_text.hpp"

namespace ostrel::flasher {
namespace {

TEST(StripAnsi, RemovesEscapeSequencesAndControlCharacters) {
    // Tab survives but CR and LF are removed, so text must be cut into lines before it is
    // stripped, or its lines run together. A CSI sequence ends at its first final byte: "[?25l"
    // goes and the "b" after it stays. The literal with BEL is written in two parts because
    // "\x07b" would be read as one longer hex escape.
    const std::pair<std::string, std::string> cases[] = {
        {"\x1b[32m[OKAY]\x1b[0m MBR verified successfully", "[OKAY] MBR verified successfully"},
        {"a\x1b]0;title\x07"
         "b",
         "ab"},
        {"a\x1b]0;title without BEL\x1b[0m rest", "a"},  // OSC ends only at BEL
        {"a\x1bZb", "aZb"},                              // a lone ESC loses only itself
        {"a\x1b\x1b[1mb", "ab"},
        {"a\x1b", "a"},
        {"a\x1b[38;5;196", "a"},  // CSI without a final byte swallows the rest
        {"a\x1b[?25lb", "ab"},
        {"tab\tstays", "tab\tstays"},
        {"cr\rinside\nand lf", "crinsideand lf"},
        {"del\x7f c1\u0085\u009b end", "del c1 end"},
        {"nbsp\u00a0 and 中文 stay", "nbsp\u00a0 and 中文 stay"},
        {"\x1b[2K\r⠋ [00:00:01] 5%", "⠋ [00:00:01] 5%"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(strip_ansi(in), want) << in;
}

TEST(CollectCharsWhile, GivesTheFirstRunOfAsciiDigits) {
    // Only ASCII digits count: the two Arabic-Indic digits in the fourth sample are passed over
    // and the run starts at 5. Leading zeros are kept, as the result is text and not a number.
    const std::pair<std::string, std::string> cases[] = {
        {"no digits", ""}, {"ab12c34", "12"}, {"007", "007"}, {"x٣٤5", "5"}, {"", ""}};
    for (const auto& [in, want] : cases) EXPECT_EQ(collect_chars_while(in), want) << in;
}

TEST(SplitLines, CutsAtLfWithItsCr) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(split_lines("a\r\nb\nc"), (V{"a", "b", "c"}));
    EXPECT_EQ(split_lines("a\n"), (V{"a"}));
    // A final LF ends the last line and does not begin another, so two LFs after "a" give one
    // empty line, not two.
    EXPECT_EQ(split_lines("a\n\n"), (V{"a", ""}));
    // Just one CR directly before the LF belongs to the line end; a CR inside the line, or a
    // second one before the end, stays in the text.
    EXPECT_EQ(split_lines("a\rb\r\r\n"), (V{"a\rb\r"}));
    EXPECT_EQ(split_lines(""), V{});
}

TEST(SplitWhiteSpace, SplitsAtRunsOfUnicodeWhiteSpace) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(split_white_space("  a\u3000\u2028b\t\u00a0c  "), (V{"a", "b", "c"}));
    EXPECT_EQ(split_white_space("固件\u200bdata"), (V{"固件\u200bdata"}));  // ZWSP is no space
    EXPECT_EQ(split_white_space(" \u0085 "), V{});
    EXPECT_EQ(first_word("  boot (4096 bytes)"), "boot");
    EXPECT_EQ(first_word("   "), "");
}

// The parsers' trim and word splitting rest on core's White_Space table; it must be ICU's.
TEST(UnicodeBase, WhiteSpaceIsTheUnicodeProperty) {
    // Walks every code point, surrogates included. ASSERT stops at the first difference, which
    // keeps a wrong table from printing a flood of failures.
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        ASSERT_EQ(is_white_space(c), static_cast<bool>(u_isUWhiteSpace(static_cast<UChar32>(c))))
            << std::hex << static_cast<std::uint32_t>(c);
    }
}

// One U+FFFD per maximal invalid subpart, as ICU decodes.
TEST(UnicodeBase, LossyDecodingMatchesIcu) {
    auto icu_lossy = [](const std::string& bytes) {
        std::string out;
        icu::UnicodeString::fromUTF8(bytes).toUTF8String(out);
        return out;
    };
    // These cover sequences cut short, surrogates, overlong forms and values above U+10FFFF. For
    // example, "\xe4\xb8" is one cut sequence and gives one U+FFFD, while "\xed\xa0\x80" gives
    // three, because 0xA0 may not follow 0xED.
    std::vector<std::string> samples = {"plain",
                                        "\xff",
                                        "\xe4\xb8",
                                        "\xe4\xb8z",
                                        "\xf0\x9f\x98",
                                        "\xed\xa0\x80",
                                        "\xc0\xaf",
                                        "\xf4\x90\x80\x80",
                                        "\xe0\x80\x80",
                                        "a\x80\x80"
                                        "b",
                                        "\xf8\x88\x80\x80\x80"};
    // The fixed seed makes the random samples the same on every run, so a failure can be repeated.
    std::mt19937 rng(14);
    const char alphabet[] =
        "\x80\xbf\xc2\xdf\xe0\xe4\xed\xef\xf0\xf4\xf5\xff\xb8\x9f"
        "a\n";
    for (int n = 0; n < 20000; ++n) {
        std::string s;
        const int len = static_cast<int>(rng() % 8);
        // The - 1 leaves out the literal's closing NUL, so the bytes drawn are just those written
        // in the alphabet.
        for (int k = 0; k < len; ++k) s.push_back(alphabet[rng() % (sizeof alphabet - 1)]);
        samples.push_back(s);
    }
    for (const std::string& s : samples) ASSERT_EQ(lossy_utf8(s), icu_lossy(s));
}

}  // namespace
}  // namespace ostrel::flasher
