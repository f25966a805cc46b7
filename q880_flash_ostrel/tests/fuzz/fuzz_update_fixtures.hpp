// The signed test fixtures (Debian's minisign with the committed test key) that the update fuzz
// targets verify against: the key, the payload and its two genuine signatures.
#pragma once

#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>

#include "ostrel_update/minisign.hpp"

namespace ostrel::fuzz {

struct UpdateFixtures {
    ostrel_update::MinisignPublicKey key;
    std::string pubkey_base64;  // the setting's form
    std::string payload;
    ostrel_update::MinisignSignature prehashed;
    ostrel_update::MinisignSignature legacy;

    std::span<const std::uint8_t> payload_bytes() const {
        return {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()};
    }
    // Whether `s` is one of the genuine signatures (the untrusted comment aside): nothing else
    // may verify.
    bool genuine(const ostrel_update::MinisignSignature& s) const {
        auto same = [&](const ostrel_update::MinisignSignature& g) {
            return s.prehashed == g.prehashed && s.key_id == g.key_id &&
                   s.signature == g.signature && s.trusted_comment == g.trusted_comment &&
                   s.global_signature == g.global_signature;
        };
        return same(prehashed) || same(legacy);
    }
};

inline const UpdateFixtures& update_fixtures() {
    static const UpdateFixtures f = [] {
        auto read = [](const char* name) {
            std::ifstream in(std::filesystem::path(OSTREL_UPDATE_FIXTURES) / name,
                             std::ios::binary);
            if (!in) std::abort();
            return std::string(std::istreambuf_iterator<char>(in), {});
        };
        auto key = ostrel_update::parse_public_key_file(read("test.pub"));
        auto prehashed = ostrel_update::parse_signature_file(read("payload.bin.minisig"));
        auto legacy = ostrel_update::parse_signature_file(read("payload.bin.legacy.minisig"));
        if (!key || !prehashed || !legacy || sodium_init() < 0) std::abort();
        const std::string pub = read("test.pub");
        std::string b64(sodium_base64_ENCODED_LEN(pub.size(), sodium_base64_VARIANT_ORIGINAL),
                        '\0');
        sodium_bin2base64(b64.data(), b64.size(),
                          reinterpret_cast<const unsigned char*>(pub.data()), pub.size(),
                          sodium_base64_VARIANT_ORIGINAL);
        b64.pop_back();  // the terminating NUL
        return UpdateFixtures{*key, b64, read("payload.bin"), *prehashed, *legacy};
    }();
    return f;
}

}  // namespace ostrel::fuzz
