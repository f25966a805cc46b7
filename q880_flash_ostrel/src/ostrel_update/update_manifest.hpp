// The update manifest `latest.json` that the update server serves, the version rule that
// decides whether it offers anything, the platform lookup, and the request address with its
// variables.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "json/json.hpp"
#include "ostrel_update/semver.hpp"

namespace ostrel::ostrel_update {

// The words that name this build's platform in the manifest's "platforms" keys and the address
// variables: system, architecture and the kind of package the running copy was installed from.
struct PlatformWords {
    std::string target;       // "linux" ("windows" on Windows)
    std::string arch;         // "x86_64"
    std::string bundle_type;  // "tgz", "deb" ("nsis" on Windows); "unknown" when it cannot tell
};

struct UpdatePlatformEntry {
    std::string url;
    std::string signature;
};

struct UpdateManifest {
    SemVer version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::optional<std::map<std::string, UpdatePlatformEntry>> platforms;
    std::optional<std::string> url;
    std::optional<std::string> signature;
};

// What the check yields when the manifest's version is newer than the running one.
struct OfferedUpdate {
    std::string version;  // canonical form, without leading "v"s
    std::optional<std::string> notes;
    std::string download_url;
    std::string signature;  // Base64 of a minisign signature file
};

tl::expected<UpdateManifest, std::string> read_update_manifest(const Json& v);

// None when the manifest's version does not rank above `current` (the platforms are then not
// looked at); else the offer with the first platform entry found, or the lookup's failure.
tl::expected<std::optional<OfferedUpdate>, std::string> offered_update(
    const UpdateManifest& manifest, const SemVer& current, const PlatformWords& words);

// "<target>-<arch>-<bundle>" (left out when the bundle is unknown), then "<target>-<arch>".
std::vector<std::string> platform_keys(const PlatformWords& words);

// The endpoint with its variables filled in (both the percent-encoded and the plain spelling),
// checked as a URL again.
tl::expected<std::string, std::string> update_request_url(std::string_view endpoint,
                                                          std::string_view current_version,
                                                          const PlatformWords& words);
// The version as it goes into an address: control characters, "+" and non-ASCII bytes
// percent-encoded.
std::string encode_version_for_url(std::string_view version);

// An absolute URL (any scheme); the error is the URL parser's text.
tl::expected<void, std::string> check_absolute_url(std::string_view text);
// An RFC 3339 date and time, "2024-12-17T10:00:00Z" or with an offset and fractions.
tl::expected<void, std::string> check_rfc3339(std::string_view text);

}  // namespace ostrel::ostrel_update
