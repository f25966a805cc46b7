// The update manifest: reading, the version rule, the platform lookup and the request address.
#include "ostrel_update/update_manifest.hpp"

#include <gtest/gtest.h>

namespace ostrel::ostrel_update {
namespace {

// Checks how an update manifest becomes an offer, no offer or an error. The manifest tests push a
// JSON text through outcome, which reads the fields, compares the version with a fixed running
// version and looks up the package for the given platform words, then flattens the result into one
// string that a table can compare. The remaining tests call the request address builder and the
// date check directly. The two constants are the platform words used for the lookups, and no test
// changes any shared state.
const PlatformWords kLinux{"linux", "x86_64", "tgz"};
const PlatformWords kWindows{"windows", "x86_64", "nsis"};

// The running version that the manifest cases are measured against. The dereference relies on the
// literal being a valid version.
SemVer current() {
    return *SemVer::parse("1.1.0");
}

// The check's outcome for one manifest text: "none", "offer <version> <url>" or "error: <text>".
std::string outcome(const std::string& text, const PlatformWords& words = kLinux) {
    // Reading comes before any version comparison, so a malformed manifest is an error even when
    // its version is old.
    auto m = read_update_manifest(Json::parse(text));
    if (!m) return "error: " + m.error();
    auto offer = offered_update(*m, current(), words);
    if (!offer) return "error: " + offer.error();
    // The result has two layers: the error was handled above, and an empty optional inside it
    // means that there is nothing newer.
    if (!*offer) return "none";
    return "offer " + (*offer)->version + " " + (*offer)->download_url;
}

// Leading small v letters are dropped, so vvv1.2.0 is offered as 1.2.0, but a capital V is an
// error. A pre-release ranks below its release, so 1.1.0-rc.1 is older than the running 1.1.0.
// Build metadata does count here: 1.1.0+2 is offered to a copy of 1.1.0.
TEST(UpdateManifestTest, VersionRule) {
    const std::string tail = R"(, "url": "https://h/p.tgz", "signature": "c2ln"})";
    const std::pair<const char*, const char*> cases[] = {
        {"1.1.0", "none"},
        {"v1.1.0", "none"},
        {"1.0.9", "none"},
        {"vvv1.2.0", "offer 1.2.0 https://h/p.tgz"},
        {"1.2.0-beta.1", "offer 1.2.0-beta.1 https://h/p.tgz"},
        {"1.1.0-rc.1", "none"},
        {"1.1.0+2", "offer 1.1.0+2 https://h/p.tgz"},
        {"V1.2.0", "error: unexpected character in major version number"},
        {"1.2", "error: unexpected end of input while parsing patch version number"},
    };
    for (const auto& [version, expected] : cases) {
        EXPECT_EQ(outcome(std::string(R"({"version": ")") + version + "\"" + tail), expected)
            << version;
    }
}

// The version may come under `name` instead of `version`, but giving both is refused even when
// they agree. Optional fields set to null read as if they were absent.
TEST(UpdateManifestTest, NotesAndNameAlias) {
    auto m = read_update_manifest(Json::parse(
        R"({"name": "v1.2.0", "notes": "修复 \n 问题", "pub_date": "2024-12-17T10:00:00Z",
            "url": "https://h/p", "signature": "s"})"));
    ASSERT_TRUE(m) << m.error();
    auto offer = offered_update(*m, current(), kLinux);
    // Both layers must hold a value before the offer is dereferenced below.
    ASSERT_TRUE(offer && *offer);
    EXPECT_EQ((*offer)->version, "1.2.0");
    EXPECT_EQ((*offer)->notes, "修复 \n 问题");
    EXPECT_EQ((*offer)->signature, "s");
    EXPECT_EQ(outcome(R"({"name": "1.2.0", "version": "1.2.0", "url": "https://h", "signature":
                      "s"})"),
              "error: duplicate field `version`");
    EXPECT_EQ(outcome(R"({"notes": null, "pub_date": null, "platforms": null, "version": "1.2.0",
                      "url": "https://h/x", "signature": "s"})"),
              "offer 1.2.0 https://h/x");
}

// The 1.0.0 rows would give "none" if the version were compared first; they show that the missing
// url or signature is reported anyway.
TEST(UpdateManifestTest, ReadingErrors) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"url": "https://h", "signature": "s"})", "error: missing field `version`"},
        {R"({"version": 1, "url": "https://h", "signature": "s"})",
         "error: invalid type: integer `1`, expected a string"},
        {R"({"version": "1.0.0"})", "error: the `url` field was not set on the updater response"},
        {R"({"version": "1.0.0", "url": "https://h"})",
         "error: the `signature` field was not set on the updater response"},
        {R"({"version": "1.2.0", "url": "/relative", "signature": "s"})", "error: invalid URL"},
        // A top-level url is checked even when platforms make it unused.
        {R"({"version": "1.2.0", "url": "no url", "platforms": {}})", "error: invalid URL"},
        {R"({"version": "1.2.0", "pub_date": "2024-13-01T00:00:00Z", "url": "https://h",
            "signature": "s"})",
         "error: invalid value for `pub_date`: the month is out of range"},
        {R"({"version": "1.2.0", "notes": 5, "url": "https://h", "signature": "s"})",
         "error: invalid type: integer `5`, expected a string"},
        {"[]", "error: invalid length 0, expected struct UpdateManifest with 6 elements"},
        {R"("text")", "error: invalid type: string \"text\", expected struct UpdateManifest"},
    };
    for (const auto& [text, expected] : cases) {
        // Only the start is compared, because a message such as "invalid URL" may go on with a
        // detail. substr cuts at the end of a shorter text, so that simply fails to match.
        const auto got = outcome(text);
        EXPECT_EQ(got.substr(0, std::string(expected).size()), expected) << text << "\n" << got;
    }
}

TEST(UpdateManifestTest, PlatformLookup) {
    const std::string both = R"({"version": "1.2.0", "platforms": {
        "linux-x86_64": {"url": "https://h/plain", "signature": "a"},
        "linux-x86_64-tgz": {"url": "https://h/tgz", "signature": "b"},
        "windows-x86_64-nsis": {"url": "https://h/setup.exe", "signature": "c"}}})";
    // The key with the bundle type is tried first, so the tgz entry wins over the plain
    // linux-x86_64 one.
    EXPECT_EQ(outcome(both), "offer 1.2.0 https://h/tgz");
    // There is no linux-x86_64-deb entry, so the lookup falls back to the key without the bundle
    // type.
    EXPECT_EQ(outcome(both, {"linux", "x86_64", "deb"}), "offer 1.2.0 https://h/plain");
    EXPECT_EQ(outcome(both, {"linux", "x86_64", "unknown"}), "offer 1.2.0 https://h/plain");
    EXPECT_EQ(outcome(both, kWindows), "offer 1.2.0 https://h/setup.exe");
    EXPECT_EQ(outcome(R"({"version": "1.2.0", "platforms": {}})", kWindows),
              "error: None of the fallback platforms `[\"windows-x86_64-nsis\", "
              "\"windows-x86_64\"]` were found in the response `platforms` object");
    // With the bundle type "unknown" just the plain key is tried, so the error lists one name
    // where the Windows case above lists two.
    EXPECT_EQ(outcome(R"({"version": "1.2.0", "platforms": {"darwin-aarch64": {"url": "https://h",
                       "signature": "s"}}})",
                      {"linux", "x86_64", "unknown"}),
              "error: None of the fallback platforms `[\"linux-x86_64\"]` were found in the "
              "response `platforms` object");
    // No lookup for a version that is not newer.
    EXPECT_EQ(outcome(R"({"version": "1.1.0", "platforms": {}})"), "none");
    // Every entry is read: one without a signature fails the check whatever the version.
    for (const char* version : {"1.2.0", "1.0.0"}) {
        EXPECT_EQ(outcome(std::string(R"({"version": ")") + version + R"(", "platforms": {
                    "linux-x86_64-tgz": {"url": "https://h/tgz", "signature": "b"},
                    "darwin-aarch64": {"url": "https://h/mac"}}})"),
                  "error: missing field `signature`");
    }
}

TEST(UpdateManifestTest, RequestAddress) {
    EXPECT_EQ(*update_request_url("https://u.example/q880/ostrel/latest.json", "1.1.0", kLinux),
              "https://u.example/q880/ostrel/latest.json");
    // Placeholders are filled both as written and with their braces percent-encoded, in the path
    // and in the query. The plus of 1.1.0+b1 becomes %2B, since a bare plus in a query is often
    // read as a space.
    EXPECT_EQ(*update_request_url("https://u.example/{{target}}/{{arch}}/%7B%7Bbundle_type%7D%7D/"
                                  "{{current_version}}?v=%7B%7Bcurrent_version%7D%7D",
                                  "1.1.0+b1", kLinux),
              "https://u.example/linux/x86_64/tgz/1.1.0%2Bb1?v=1.1.0%2Bb1");
    // Eight bytes go in: digits and the dot pass unchanged, while the control bytes, both bytes of
    // the two-byte UTF-8 character and the plus are each percent-encoded.
    EXPECT_EQ(encode_version_for_url(std::string("1.0\x01\x7f\xc3\xa9+", 8)), "1.0%01%7F%C3%A9%2B");
    EXPECT_FALSE(update_request_url("{{target}}://", "1.1.0", kLinux).has_value());
}

TEST(UpdateManifestTest, Rfc3339) {
    // Accepted edge cases: a leap day in a leap year, second 60, small t and z, fractions of a
    // second, and an offset as large as 23:59.
    for (const char* ok : {"2024-12-17T10:00:00Z", "2024-02-29T23:59:60z",
                           "2024-12-17t10:00:00.5+08:00", "1999-01-01T00:00:00.123456789-23:59"}) {
        EXPECT_TRUE(check_rfc3339(ok).has_value()) << ok;
    }
    // Each text breaks one rule, among them a missing time or offset, a space for the T, 29
    // February in a common year, hour 24, a one-digit offset hour, a dot without digits and
    // trailing text.
    for (const char* bad :
         {"2024-12-17", "2024-12-17 10:00:00Z", "2023-02-29T00:00:00Z", "2024-12-17T24:00:00Z",
          "2024-12-17T10:00:00", "2024-12-17T10:00:00+8:00", "2024-12-17T10:00:00.Z",
          "2024-12-17T10:00:00Zx", "17 Dec 2024"}) {
        EXPECT_FALSE(check_rfc3339(bad).has_value()) << bad;
    }
}

}  // namespace
}  // namespace ostrel::ostrel_update
