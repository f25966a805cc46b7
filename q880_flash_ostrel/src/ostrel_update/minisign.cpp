/*
 * Reads minisign public keys and signatures and checks data against them with libsodium.
 * verify_package runs the whole path: each outer Base64 text is decoded to a file's text, which is
 * cut into lines, and the Base64 inside those lines is unpacked into fixed-size arrays.
 * verify_signature then tests the key id, the signature over the data and the global signature, in
 * that order; the first failure ends the work with one message. The parsers copy what they keep,
 * so results do not refer to the input text.
 */
#include "ostrel_update/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace ostrel::ostrel_update {

namespace {

// Only the trusted prefix ends in a space: the text after it is kept as the signed comment, and
// that space is not part of it.
constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

bool sodium_ready() {
    // Runs sodium_init once and remembers the answer, a failure included. It gives 0 on first
    // success and 1 when the library was already set up, hence >= 0.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Strict standard Base64 (padding required, no white space, nothing after the text).
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    // Four characters give at most three bytes, plus 3 of headroom: the 56 characters of a 42-byte
    // key get a buffer of 45, cut to 42 by the resize below.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t len = 0;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        return std::nullopt;
    }
    out.resize(len);
    return out;
}

// The file's lines without their line ends ("\n" or "\r\n").
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into the caller's text, which must outlive them. Empty text gives no lines,
    // and a final line end adds no empty line.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto lf = text.find('\n');
        auto line = text.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        // Without this break npos + 1 would wrap to 0, nothing would be removed and the loop would
        // never end.
        if (lf == std::string_view::npos) break;
        text.remove_prefix(lf + 1);
    }
    return lines;
}

}  // namespace

// Walks the bytes from last to first: 01 02 03 04 05 06 07 08 prints as 0807060504030201.
std::string key_id_text(const KeyId& id) {
    std::string s;
    for (auto it = id.rbegin(); it != id.rend(); ++it) s += fmt::format("{:02X}", *it);
    return s;
}

tl::expected<MinisignPublicKey, std::string> parse_public_key_file(std::string_view text) {
    const auto lines = lines_of(text);
    if (lines.size() < 2 || !lines[0].starts_with(kUntrustedPrefix)) {
        return tl::unexpected(std::string("the public key is not a minisign public key file"));
    }
    auto raw = base64_decode(lines[1]);
    if (!raw) return tl::unexpected(std::string("the public key is not valid Base64"));
    // Two algorithm bytes, the key id at offset 2 and the key at offset 10 make 42 bytes. The size
    // is tested first because the index reads and both copies depend on it.
    if (raw->size() != 2 + 8 + 32 || (*raw)[0] != 'E' || (*raw)[1] != 'd') {
        return tl::unexpected(std::string("the public key is not an Ed25519 minisign key"));
    }
    MinisignPublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

tl::expected<MinisignPublicKey, std::string> parse_public_key(std::string_view base64_text) {
    auto file = base64_decode(base64_text);
    if (!file) return tl::unexpected(std::string("the public key is not valid Base64"));
    return parse_public_key_file(
        std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

tl::expected<MinisignSignature, std::string> parse_signature_file(std::string_view text) {
    const auto lines = lines_of(text);
    if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) ||
        !lines[2].starts_with(kTrustedPrefix)) {
        return tl::unexpected(std::string("the signature is not a minisign signature file"));
    }
    auto raw = base64_decode(lines[1]);
    if (!raw) return tl::unexpected(std::string("the signature is not valid Base64"));
    if (raw->size() != 2 + 8 + 64) {
        return tl::unexpected(std::string("the signature is not a minisign signature"));
    }
    MinisignSignature sig;
    if ((*raw)[0] == 'E' && (*raw)[1] == 'D') {
        sig.prehashed = true;
    } else if ((*raw)[0] == 'E' && (*raw)[1] == 'd') {
        sig.prehashed = false;
    } else {
        return tl::unexpected(std::string("the signature uses an unsupported algorithm"));
    }
    std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
    std::memcpy(sig.signature.data(), raw->data() + 10, 64);
    // Kept byte for byte, since the global signature is computed over these bytes; trimming them
    // would make verify_signature refuse a genuine file.
    sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    auto global = base64_decode(lines[3]);
    if (!global || global->size() != 64) {
        return tl::unexpected(std::string("the trusted comment's signature is not valid Base64"));
    }
    std::memcpy(sig.global_signature.data(), global->data(), 64);
    return sig;
}

tl::expected<MinisignSignature, std::string> parse_signature(std::string_view base64_text) {
    auto file = base64_decode(base64_text);
    if (!file) return tl::unexpected(std::string("the signature is not valid Base64"));
    return parse_signature_file(
        std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

tl::expected<void, std::string> verify_signature(const MinisignPublicKey& key,
                                                 const MinisignSignature& signature,
                                                 std::span<const std::uint8_t> data) {
    if (!sodium_ready()) return tl::unexpected(std::string("libsodium cannot be initialised"));
    if (signature.key_id != key.key_id) {
        return tl::unexpected(
            fmt::format("the signature was made with another key (key id {}, expected {})",
                        key_id_text(signature.key_id), key_id_text(key.key_id)));
    }
    int ok;
    if (signature.prehashed) {
        // BYTES_MAX is 64, which makes this BLAKE2b-512. The length is a parameter of the hash, so
        // a shorter digest would be a different hash, not a prefix, and would not verify.
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
        ok = crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(),
                                         key.key.data());
    } else {
        ok = crypto_sign_verify_detached(signature.signature.data(), data.data(), data.size(),
                                         key.key.data());
    }
    if (ok != 0) {
        return tl::unexpected(std::string("the signature does not match the update package"));
    }
    // The global signature covers the signature and the trusted comment together.
    std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
    // The comment follows the 64 signature bytes with no separator: a 20-byte comment gives 84
    // signed bytes.
    global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                    key.key.data()) != 0) {
        return tl::unexpected(std::string("the signature's trusted comment has been altered"));
    }
    return {};
}

tl::expected<void, std::string> verify_package(std::string_view pubkey_base64,
                                               std::string_view signature_base64,
                                               std::span<const std::uint8_t> data) {
    auto key = parse_public_key(pubkey_base64);
    if (!key) return tl::unexpected(key.error());
    auto sig = parse_signature(signature_base64);
    if (!sig) return tl::unexpected(sig.error());
    return verify_signature(*key, *sig, data);
}

}  // namespace ostrel::ostrel_update
