// Fuzz: the update check on the server's answer: the body decoded as JSON as the updater does,
// read as an update manifest, the version rule and the platform lookup against this build, then
// the offered signature verified against the test payload as before an install. An offer is
// always newer than the running version, and only a genuine signature passes.
#include <cstdint>
#include <string>

#include "fuzz_text_checks.hpp"
#include "fuzz_update_fixtures.hpp"
#include "ostrel_update/update_manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ostrel;
    using namespace ostrel::ostrel_update;
    const fuzz::UpdateFixtures& f = fuzz::update_fixtures();
    static const SemVer current = *SemVer::parse("1.1.0");
    static const PlatformWords words{"linux", "x86_64", "tgz"};

    Json body;
    try {
        body = Json::parse(fuzz::as_text(data, size));
    } catch (const Json::exception&) {
        return 0;  // the updater's "error decoding response body"
    }
    auto manifest = read_update_manifest(body);
    if (!manifest) return 0;
    // The canonical text reads back as the same version.
    auto again = SemVer::parse(manifest->version.to_string());
    fuzz::require(again && *again == manifest->version);

    auto offer = offered_update(*manifest, current, words);
    if (!offer || !*offer) return 0;
    const OfferedUpdate& o = **offer;
    fuzz::require(current < manifest->version && o.version == manifest->version.to_string());
    fuzz::require(check_absolute_url(o.download_url).has_value());
    // As before an install: the setting's key, the offered signature.
    auto sig = parse_signature(o.signature);
    fuzz::require(verify_package(f.pubkey_base64, o.signature, f.payload_bytes()).has_value() ==
                  (sig && f.genuine(*sig)));
    return 0;
}
