/*
 * Reads an update manifest from JSON, decides whether it offers this installation something newer,
 * and builds the URL used to ask for it. Reading checks versions, times and URLs up front and
 * ensures that a download can be named, either per platform or by one common address and
 * signature. The offer step depends on that guarantee when it takes the common fields without
 * testing them. Failures come back as text, while having nothing newer is an ordinary empty
 * result.
 */
#include "ostrel_update/update_manifest.hpp"

#include <curl/curl.h>

#include <array>
#include <functional>
#include <memory>

#include <fmt/format.h>

#include "json/json_read.hpp"

namespace ostrel::ostrel_update {

namespace {

using json_read::Field;
using json_read::Read;

// "v1.2.0" and "vv1.2.0" both become "1.2.0". A capital V stays and makes the version parser fail.
std::string strip_leading_vs(std::string_view s) {
    while (s.starts_with('v')) s.remove_prefix(1);
    return std::string(s);
}

// A string field stored into `slot`; with `is_url`, it must also be an absolute URL.
template <class Slot>
std::function<Read<void>(const Json&)> text_into(Slot& slot, bool is_url = false) {
    // The returned function holds a reference to `slot`, so the record must outlive it. A text
    // that fails a check leaves the slot unchanged.
    return [&slot, is_url](const Json& j) -> Read<void> {
        auto s = json_read::string(j);
        if (!s) return tl::unexpected(s.error());
        if (is_url) {
            if (auto ok = check_absolute_url(*s); !ok) return ok;
        }
        slot = std::move(*s);
        return {};
    };
}

Read<UpdatePlatformEntry> read_platform_entry(const Json& v) {
    UpdatePlatformEntry e;
    return json_read::read_record(v, "UpdatePlatformEntry", e,
                                  {
                                      {"url", true, text_into(e.url, true)},
                                      {"signature", true, text_into(e.signature)},
                                  });
}

// "name" is read as "version"; both at once is a repeated field.
Read<Json> with_version_alias(const Json& v) {
    // Something that is not an object passes through, leaving the type error to the struct reader.
    if (!v.is_object() || !v.contains("name")) return v;
    if (v.contains("version")) return tl::unexpected(std::string("duplicate field `version`"));
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
        // Keys cannot be renamed in place, so the object is rebuilt: {"name": "1.2.0"} becomes
        // {"version": "1.2.0"} and other keys are copied as they are.
        out[it.key() == "name" ? std::string("version") : it.key()] = it.value();
    }
    return out;
}

// Reads exactly `n` digits starting at `at`, checking the length before touching the text. `value`
// may hold a partial number after a failure, so it counts only when the answer is true.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& value) {
    if (at + n > s.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        value = value * 10 + (s[i] - '0');
    }
    return true;
}

int days_in_month(int year, int month) {
    static constexpr std::array<int, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 2000 and 2024 are leap years, 1900 is not.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // `month` must already be within 1 to 12, as it is used as an index.
    return month == 2 && leap ? 29 : days[static_cast<std::size_t>(month - 1)];
}

}  // namespace

tl::expected<void, std::string> check_absolute_url(std::string_view text) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    if (!url) return tl::unexpected(std::string("out of memory"));
    // curl needs a terminated string, which a string_view does not promise.
    const std::string s(text);
    const CURLUcode rc =
        curl_url_set(url.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
    // The flag admits schemes that libcurl cannot fetch, so this tests the form of the URL and not
    // whether it can be downloaded. A text without a scheme is refused, because curl was not told
    // to guess one.
    if (rc != CURLUE_OK) {
        return tl::unexpected(fmt::format("invalid URL `{}`: {}", s, curl_url_strerror(rc)));
    }
    return {};
}

// The date and time fields sit at fixed positions up to index 18, and only the fraction and the
// offset vary in length. The checks run from left to right, so the message names the first problem
// found.
tl::expected<void, std::string> check_rfc3339(std::string_view s) {
    int year, month, day, hour, minute, second;
    auto fail = [](std::string_view why) -> tl::expected<void, std::string> {
        return tl::unexpected(std::string(why));
    };
    // digits() runs first so that `year` is set before use, and the length test guards the access
    // to s[4]. The following fields repeat this pattern.
    if (!digits(s, 0, 4, year) || s.size() < 5 || s[4] != '-') {
        return fail("the year could not be parsed");
    }
    if (!digits(s, 5, 2, month) || s.size() < 8 || s[7] != '-') {
        return fail("the month could not be parsed");
    }
    // Has to precede the day check, which looks up the length of this month.
    if (month < 1 || month > 12) return fail("the month is out of range");
    if (!digits(s, 8, 2, day)) return fail("the day could not be parsed");
    if (day < 1 || day > days_in_month(year, month)) return fail("the day is out of range");
    // Both cases of the letter are accepted; a space in its place is not.
    if (s.size() < 11 || (s[10] != 'T' && s[10] != 't')) {
        return fail("expected 'T' between the date and the time");
    }
    if (!digits(s, 11, 2, hour) || s.size() < 14 || s[13] != ':') {
        return fail("the hour could not be parsed");
    }
    if (!digits(s, 14, 2, minute) || s.size() < 17 || s[16] != ':') {
        return fail("the minute could not be parsed");
    }
    if (!digits(s, 17, 2, second)) return fail("the second could not be parsed");
    if (hour > 23) return fail("the hour is out of range");
    if (minute > 59) return fail("the minute is out of range");
    // 60 is a leap second, which only the last minute of an hour can hold.
    if (second > 60 || (second == 60 && minute != 59)) return fail("the second is out of range");
    // Index 19 is the first position after the seconds. For a tail of ".5+01:00" the fraction
    // moves it to 21, the offset adds 6, and 27 is then the length of the whole text.
    std::size_t i = 19;
    if (i < s.size() && s[i] == '.') {
        const std::size_t start = ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        // A dot must be followed by at least one digit.
        if (i == start) return fail("the fraction of a second could not be parsed");
    }
    if (i >= s.size()) return fail("the offset is missing");
    if (s[i] == 'Z' || s[i] == 'z') {
        ++i;
    } else if (s[i] == '+' || s[i] == '-') {
        int oh, om;
        // The length test stands before s[i + 3], so an offset cut off after its hours fails
        // without reading past the end.
        if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
            !digits(s, i + 4, 2, om)) {
            return fail("the offset could not be parsed");
        }
        if (oh > 23 || om > 59) return fail("the offset is out of range");
        // Skips the sign, two digits, the colon and two more digits.
        i += 6;
    } else {
        return fail("the offset could not be parsed");
    }
    if (i != s.size()) return fail("unexpected trailing characters");
    return {};
}

tl::expected<UpdateManifest, std::string> read_update_manifest(const Json& input) {
    // The renaming comes first, so the field table needs to know only `version`.
    auto aliased = with_version_alias(input);
    if (!aliased) return tl::unexpected(aliased.error());
    UpdateManifest m;
    // Records that the map was present, even if empty. With an empty map the common `url` and
    // `signature` are not demanded, and offered_update later reports that no platform matched.
    bool have_platforms = false;
    const Field fields[] = {
        {"version", true,
         [&](const Json& j) -> Read<void> {
             auto s = json_read::string(j);
             if (!s) return tl::unexpected(s.error());
             auto v = SemVer::parse(strip_leading_vs(*s));
             if (!v) return tl::unexpected(v.error());
             m.version = std::move(*v);
             return {};
         }},
        {"notes", false, text_into(m.notes)},
        {"pub_date", false,
         [&](const Json& j) -> Read<void> {
             auto s = json_read::string(j);
             if (!s) return tl::unexpected(s.error());
             // The time is checked for form but kept as the text that was received.
             if (auto ok = check_rfc3339(*s); !ok) {
                 return tl::unexpected(fmt::format("invalid value for `pub_date`: {}", ok.error()));
             }
             m.pub_date = std::move(*s);
             return {};
         }},
        {"platforms", false,
         [&](const Json& j) -> Read<void> {
             if (!j.is_object()) return tl::unexpected(json_read::invalid_type(j, "a map"));
             // Filled separately and moved into the manifest at the end, so a bad entry leaves no
             // partial map behind.
             std::map<std::string, UpdatePlatformEntry> platforms;
             for (auto it = j.begin(); it != j.end(); ++it) {
                 auto e = read_platform_entry(it.value());
                 // One malformed entry rejects the whole manifest, even when it belongs to another
                 // platform.
                 if (!e) return tl::unexpected(e.error());
                 platforms.insert_or_assign(it.key(), std::move(*e));
             }
             m.platforms = std::move(platforms);
             have_platforms = true;
             return {};
         }},
        {"url", false, text_into(m.url, true)},
        {"signature", false, text_into(m.signature)},
    };
    if (auto r = json_read::read_struct(*aliased, "UpdateManifest", fields); !r) {
        return tl::unexpected(r.error());
    }
    // Establishes the rule that offered_update needs: without a platform map, both common fields
    // are set.
    if (!have_platforms) {
        if (!m.url) {
            return tl::unexpected(
                std::string("the `url` field was not set on the updater response"));
        }
        if (!m.signature) {
            return tl::unexpected(
                std::string("the `signature` field was not set on the updater response"));
        }
    }
    return m;
}

std::vector<std::string> platform_keys(const PlatformWords& w) {
    std::vector<std::string> keys;
    // The most specific key comes first: linux, x86_64 and deb give "linux-x86_64-deb" and then
    // "linux-x86_64". An unknown bundle type leaves only the second.
    if (w.bundle_type != "unknown") {
        keys.push_back(fmt::format("{}-{}-{}", w.target, w.arch, w.bundle_type));
    }
    keys.push_back(fmt::format("{}-{}", w.target, w.arch));
    return keys;
}

// There are three outcomes: an error, an empty optional when nothing newer exists, and a filled
// offer. Build metadata takes part in the comparison, so 1.1.0+2 is offered to 1.1.0.
tl::expected<std::optional<OfferedUpdate>, std::string> offered_update(
    const UpdateManifest& manifest, const SemVer& current, const PlatformWords& words) {
    // Only a strictly newer version is offered: never a downgrade.
    if (!(current < manifest.version)) return std::optional<OfferedUpdate>();
    OfferedUpdate offer;
    offer.version = manifest.version.to_string();
    offer.notes = manifest.notes;
    // Once a platform map exists it alone decides, and the common URL and signature are ignored
    // even if present.
    if (manifest.platforms) {
        const auto keys = platform_keys(words);
        const UpdatePlatformEntry* found = nullptr;
        for (const auto& k : keys) {
            if (auto it = manifest.platforms->find(k); it != manifest.platforms->end()) {
                found = &it->second;
                // Stopping at the first hit makes the specific key win over the general one.
                break;
            }
        }
        if (found == nullptr) {
            std::string list;
            // Lists the keys that were tried, quoted and separated by commas, so the message shows
            // what the manifest would have to contain.
            for (const auto& k : keys) list += fmt::format("{}\"{}\"", list.empty() ? "" : ", ", k);
            return tl::unexpected(fmt::format(
                "None of the fallback platforms `[{}]` were found in the response `platforms` "
                "object",
                list));
        }
        offer.download_url = found->url;
        offer.signature = found->signature;
    } else {
        // Dereferenced without a test, so a manifest assembled by other means than
        // read_update_manifest must set both fields.
        offer.download_url = *manifest.url;
        offer.signature = *manifest.signature;
    }
    return std::optional<OfferedUpdate>(std::move(offer));
}

std::string encode_version_for_url(std::string_view version) {
    std::string out;
    // Taken as unsigned, because a plain char may be negative for bytes from 0x80 up and would
    // then miss that test.
    for (unsigned char c : version) {
        // The plus matters most, since servers commonly read it as a space in a query: "1.1.0+2"
        // becomes "1.1.0%2B2". Other printable ASCII stays as it is.
        if (c < 0x20 || c == 0x7F || c == '+' || c >= 0x80) {
            out += fmt::format("%{:02X}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

tl::expected<std::string, std::string> update_request_url(std::string_view endpoint,
                                                          std::string_view current_version,
                                                          const PlatformWords& words) {
    std::string url(endpoint);
    const std::string version = encode_version_for_url(current_version);
    // Only the version is encoded; the platform words go into the URL exactly as given.
    const std::pair<std::string_view, const std::string*> vars[] = {
        {"current_version", &version},
        {"target", &words.target},
        {"arch", &words.arch},
        {"bundle_type", &words.bundle_type},
    };
    auto replace_all = [&](const std::string& from, const std::string& to) {
        // The search resumes after the inserted text, so a value that contains its own placeholder
        // cannot make this loop run forever.
        for (std::size_t at = url.find(from); at != std::string::npos;
             at = url.find(from, at + to.size())) {
            url.replace(at, from.size(), to);
        }
    };
    // An endpoint that has been through a URL encoder carries its braces as %7B and %7D, so that
    // spelling is replaced as well as the plain one.
    for (const auto& [name, value] : vars) replace_all(fmt::format("%7B%7B{}%7D%7D", name), *value);
    // In a format string a doubled brace prints one, so for `target` this pattern yields
    // {{target}}.
    for (const auto& [name, value] : vars) replace_all(fmt::format("{{{{{}}}}}", name), *value);
    // Checked after the replacement, so the test applies to the URL that is returned and not to
    // the template.
    if (auto ok = check_absolute_url(url); !ok) return tl::unexpected(ok.error());
    return url;
}

}  // namespace ostrel::ostrel_update
