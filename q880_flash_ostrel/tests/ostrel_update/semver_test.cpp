// Semantic versions: the grammar, the canonical text and the precedence the update check uses.
#include "ostrel_update/semver.hpp"

#include <gtest/gtest.h>

namespace ostrel::ostrel_update {
namespace {

// A text that does not parse is recorded as a failure and becomes a default SemVer, so the calling
// test carries on instead of reading an empty result.
SemVer v(std::string_view text) {
    auto r = SemVer::parse(text);
    EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error());
    return r ? *r : SemVer{};
}

// Comparing the written text with the input shows that nothing is normalised away: the build part
// "01" keeps its zero. The last entry has the largest u64 as its major number; the refusal list
// below holds the next higher one.
TEST(SemVerTest, ParsesTheGrammarAndWritesItBack) {
    for (const char* text : {"1.1.0", "0.0.0", "10.20.30", "1.2.0-beta.1", "1.0.0-alpha-a.b-c",
                             "1.1.0+2", "1.0.0-rc.1+build.1.01", "18446744073709551615.0.0"}) {
        EXPECT_EQ(v(text).to_string(), text);
    }
}

TEST(SemVerTest, RefusesWhatTheGrammarDoesNot) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "empty string"},
        {"1.2", "unexpected end of input while parsing patch version number"},
        {"1", "unexpected end of input while parsing minor version number"},
        {"1.2.3.4", "after patch"},
        {"01.2.3", "leading zero in major"},
        {"1.2.3-01", "leading zero in pre-release"},
        {"1.2.3-", "empty identifier segment in pre-release"},
        {"1.2.3-a..b", "empty identifier segment in pre-release"},
        {"1.2.3+", "empty identifier segment in build metadata"},
        {"1.2.3-é", "unexpected character in pre-release"},
        {"v1.2.3", "unexpected character in major"},
        {" 1.2.3", "unexpected character in major"},
        {"1.2.x", "unexpected character in patch"},
        {"18446744073709551616.0.0", "exceeds u64"},
    };
    // Each error is matched on a fragment, so the wording around it may change. ASSERT stops the
    // test if a text is accepted, because reading the error needs a failed result.
    for (const auto& [text, fragment] : cases) {
        auto r = SemVer::parse(text);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_NE(r.error().find(fragment), std::string::npos) << text << ": " << r.error();
    }
    // Build metadata may have leading zeros; pre-release numbers may not.
    EXPECT_TRUE(SemVer::parse("1.2.3+001").has_value());
}

// Numeric identifiers compare as numbers, so beta.2 ranks below beta.11 although the text order is
// the reverse. Build metadata takes part in the order too, unlike in the SemVer standard: 1.0.0 is
// below 1.0.0+2, which is below 1.0.0+10.
TEST(SemVerTest, PrecedenceAscends) {
    // Each ranks strictly above the one before.
    const char* order[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                           "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                           "1.0.0-rc.1",  "1.0.0",         "1.0.0+2",
                           "1.0.0+10",    "1.0.0+b",       "1.0.0+b.1",
                           "1.0.1",       "1.1.0-rc.1",    "1.1.0",
                           "1.1.0+2",     "1.2.0-beta.1",  "1.10.0",
                           "2.0.0"};
    // Neighbours are compared in both directions, so two versions that ranked as equal would fail
    // as well.
    for (std::size_t i = 1; i < std::size(order); ++i) {
        EXPECT_TRUE(v(order[i - 1]) < v(order[i])) << order[i - 1] << " < " << order[i];
        EXPECT_FALSE(v(order[i]) < v(order[i - 1])) << order[i] << " !< " << order[i - 1];
    }
    EXPECT_TRUE(v("1.1.0") == v("1.1.0"));
    EXPECT_TRUE(v("1.1.0+01") < v("1.1.0+1"));  // same value: the texts decide, consistently
}

}  // namespace
}  // namespace ostrel::ostrel_update
