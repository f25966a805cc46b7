// Signatures of update packages in minisign's format: the public key is the Base64 text of a
// minisign ".pub" file, a signature the Base64 text of a ".minisig" file. Both the prehashed
// ("ED", Ed25519 over the package's BLAKE2b-512) and the legacy ("Ed", Ed25519 over the package
// itself) forms are accepted; the key id must match and the trusted comment's global signature
// must verify too, so a signature cannot be moved to another comment.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace ostrel::ostrel_update {

using KeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
    bool prehashed = true;  // "ED"; false for the legacy "Ed"
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

// From the Base64 text of a ".pub" file (the form of the updater setting).
tl::expected<MinisignPublicKey, std::string> parse_public_key(std::string_view base64_text);
// From the ".pub" file's own text.
tl::expected<MinisignPublicKey, std::string> parse_public_key_file(std::string_view text);
// From the Base64 text of a ".minisig" file (the form of the update manifest's "signature").
tl::expected<MinisignSignature, std::string> parse_signature(std::string_view base64_text);
// From the ".minisig" file's own text.
tl::expected<MinisignSignature, std::string> parse_signature_file(std::string_view text);

tl::expected<void, std::string> verify_signature(const MinisignPublicKey& key,
                                                 const MinisignSignature& signature,
                                                 std::span<const std::uint8_t> data);

// Parses both texts and verifies `data`: what the updater does before it hands a package on.
tl::expected<void, std::string> verify_package(std::string_view pubkey_base64,
                                               std::string_view signature_base64,
                                               std::span<const std::uint8_t> data);

// The key id as minisign prints it: the 8 bytes as a little-endian number in upper-case hex.
std::string key_id_text(const KeyId& id);

}  // namespace ostrel::ostrel_update
