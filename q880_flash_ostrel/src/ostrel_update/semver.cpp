/*
 * Turns version texts into SemVer values, prints them back and puts them in order. Parsing cuts
 * off build metadata and pre-release first, then reads the three numbers and splits each suffix
 * into identifiers, stopping with a message at the first violation. Identifiers stay text, so
 * their length has no numeric limit and a parsed version prints exactly as it was written.
 * Comparison goes from the numbers to the pre-release and then the build, and the first difference
 * decides.
 */
#include "ostrel_update/semver.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace ostrel::ostrel_update {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_ident_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
// An empty text is not numeric, although all_of alone would answer true for it.
bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

tl::expected<std::uint64_t, std::string> parse_number(std::string_view s, std::string_view what) {
    if (s.empty()) return tl::unexpected(fmt::format("empty {} version number", what));
    if (!all_digits(s)) {
        return tl::unexpected(fmt::format("unexpected character in {} version number", what));
    }
    // "0" is accepted, while "01" is refused.
    if (s.size() > 1 && s.front() == '0') {
        return tl::unexpected(fmt::format("invalid leading zero in {} version number", what));
    }
    std::uint64_t v = 0;
    for (char c : s) {
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, since unsigned overflow would wrap silently. With v at
        // 1844674407370955161, a next digit of 5 gives exactly UINT64_MAX and passes; for 6 the
        // limit drops to 1844674407370955160 and the number is refused.
        if (v > (UINT64_MAX - d) / 10) {
            return tl::unexpected(fmt::format("value of {} version number exceeds u64", what));
        }
        v = v * 10 + d;
    }
    return v;
}

tl::expected<std::vector<std::string>, std::string> parse_identifiers(std::string_view s,
                                                                      bool pre_release) {
    const std::string_view what = pre_release ? "pre-release" : "build metadata";
    std::vector<std::string> ids;
    for (;;) {
        const auto dot = s.find('.');
        const auto id = s.substr(0, dot);
        // Covers a suffix with nothing in it as well as leading, doubled and trailing dots, so
        // "1.0.0-" and "1.0.0-a..b" both fail.
        if (id.empty()) return tl::unexpected(fmt::format("empty identifier segment in {}", what));
        if (!std::all_of(id.begin(), id.end(), is_ident_char)) {
            return tl::unexpected(fmt::format("unexpected character in {}", what));
        }
        // Only purely numeric pre-release identifiers are bound by this: "01" fails, "0" and "0a"
        // pass, and build metadata may hold "01".
        if (pre_release && id.size() > 1 && id.front() == '0' && all_digits(id)) {
            return tl::unexpected(std::string("invalid leading zero in pre-release identifier"));
        }
        ids.emplace_back(id);
        if (dot == std::string_view::npos) break;
        s.remove_prefix(dot + 1);
    }
    return ids;
}

// Numeric identifiers compare by value (a longer run of significant digits is larger).
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
    while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
    while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
    // Without leading zeros the longer number is the larger one, so 10 ranks above 9 although its
    // text sorts first.
    if (a.size() != b.size()) return a.size() <=> b.size();
    // At equal length text order is number order, so nothing is converted and nothing can
    // overflow.
    return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
    const auto n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const bool an = all_digits(a[i]);
        const bool bn = all_digits(b[i]);
        std::strong_ordering c = std::strong_ordering::equal;
        if (an && bn) {
            c = compare_numeric(a[i], b[i]);
            // Equal values written differently (build metadata allows "01"): order the texts.
            if (c == 0) c = a[i].compare(b[i]) <=> 0;
        } else if (an != bn) {
            // A numeric identifier ranks below one with letters: 1.0.0-1 comes before 1.0.0-alpha.
            c = an ? std::strong_ordering::less : std::strong_ordering::greater;
        } else {
            // Compared by character code, so "Beta" precedes "alpha" and "rc10" precedes "rc2";
            // digits count as a number only when they fill the whole identifier.
            c = a[i].compare(b[i]) <=> 0;
        }
        if (c != 0) return c;
    }
    // When the shared part is equal, the longer list is larger: alpha comes before alpha.1.
    return a.size() <=> b.size();
}

}  // namespace

tl::expected<SemVer, std::string> SemVer::parse(std::string_view text) {
    if (text.empty()) return tl::unexpected(std::string("empty string, expected a semver version"));
    SemVer v;
    std::string_view core = text;
    std::string_view pre;
    std::string_view build;
    // The flags tell "1.0.0-", whose empty suffix is an error, from "1.0.0", which has no suffix.
    bool has_pre = false;
    bool has_build = false;
    // The plus must be cut first because build metadata may contain dashes: "1.0.0+a-b" has no
    // pre-release. "1.2.0-beta.1+7" gives build "7", then pre-release "beta.1" and core "1.2.0".
    if (const auto plus = core.find('+'); plus != std::string_view::npos) {
        build = core.substr(plus + 1);
        core = core.substr(0, plus);
        has_build = true;
    }
    if (const auto dash = core.find('-'); dash != std::string_view::npos) {
        pre = core.substr(dash + 1);
        core = core.substr(0, dash);
        has_pre = true;
    }
    const std::string_view names[3] = {"major", "minor", "patch"};
    std::uint64_t* fields[3] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        const auto dot = core.find('.');
        // A missing dot means that the next number is absent, so "1.2" is reported as ending
        // before the patch number. The index i + 1 stays within the names because i is at most 1
        // here.
        if (i < 2 && dot == std::string_view::npos) {
            return tl::unexpected(fmt::format(
                "unexpected end of input while parsing {} version number", names[i + 1]));
        }
        if (i == 2 && dot != std::string_view::npos) {
            return tl::unexpected(
                std::string("unexpected character '.' after patch version number"));
        }
        // On the last round `dot` is npos, and substr then takes the rest of the text.
        auto n = parse_number(core.substr(0, dot), names[i]);
        if (!n) return tl::unexpected(n.error());
        *fields[i] = *n;
        if (dot != std::string_view::npos) core.remove_prefix(dot + 1);
    }
    if (has_pre) {
        auto ids = parse_identifiers(pre, true);
        if (!ids) return tl::unexpected(ids.error());
        v.pre = std::move(*ids);
    }
    if (has_build) {
        auto ids = parse_identifiers(build, false);
        if (!ids) return tl::unexpected(ids.error());
        v.build = std::move(*ids);
    }
    return v;
}

// Since parse admits no leading zeros or empty identifiers, a parsed version returns its original
// text. The installer's version check relies on this when it compares texts.
std::string SemVer::to_string() const {
    std::string s = fmt::format("{}.{}.{}", major, minor, patch);
    if (!pre.empty()) s += "-" + fmt::format("{}", fmt::join(pre, "."));
    if (!build.empty()) s += "+" + fmt::format("{}", fmt::join(build, "."));
    return s;
}

// The result is equal only when every part has the same text, because "01" and "1" in build
// metadata are still ordered. That keeps == and < consistent with each other.
std::strong_ordering compare(const SemVer& a, const SemVer& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A pre-release ranks below the release itself.
    if (a.pre.empty() != b.pre.empty()) {
        // So 1.2.0-beta.1 comes before 1.2.0.
        return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    if (auto c = compare_identifiers(a.pre, b.pre); c != 0) return c;
    // Build metadata: none ranks below some; then identifier by identifier.
    if (a.build.empty() != b.build.empty()) {
        return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    return compare_identifiers(a.build, b.build);
}

}  // namespace ostrel::ostrel_update
