// Fuzz: minisign signatures and public keys, as files and in the Base64 form that the update
// manifest and the setting carry. Every signature that parses is verified against the test key
// and payload: only the genuine signatures may pass.
#include <cstdint>
#include <string_view>

#include "fuzz_text_checks.hpp"
#include "fuzz_update_fixtures.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ostrel;
    const fuzz::UpdateFixtures& f = fuzz::update_fixtures();
    const std::string_view text = fuzz::as_text(data, size);
    for (auto sig :
         {ostrel_update::parse_signature_file(text), ostrel_update::parse_signature(text)}) {
        if (!sig) continue;
        const bool verified =
            ostrel_update::verify_signature(f.key, *sig, f.payload_bytes()).has_value();
        fuzz::require(verified == f.genuine(*sig));
    }
    (void)ostrel_update::parse_public_key_file(text);
    (void)ostrel_update::parse_public_key(text);
    return 0;
}
