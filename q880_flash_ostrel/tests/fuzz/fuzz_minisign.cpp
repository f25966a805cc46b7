// Fuzz: minisign signatures and public keys, as files and in the Base64 form that the update
// manifest and the setting carry. Whatever parses is verified against the test key and payload:
// only the genuine signatures may pass.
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
    for (auto key :
         {ostrel_update::parse_public_key_file(text), ostrel_update::parse_public_key(text)}) {
        if (!key) continue;
        (void)ostrel_update::key_id_text(key->key_id);
        if (key->key_id == f.key.key_id && key->key != f.key.key) {
            // Another key under the test key's id must not pass the genuine signature.
            fuzz::require(!ostrel_update::verify_signature(*key, f.prehashed, f.payload_bytes()));
        }
    }
    return 0;
}
