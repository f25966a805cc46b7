// minisign signatures: fixtures made by Debian's minisign with the committed test keys.
#include "ostrel_update/minisign.hpp"

#include <sodium.h>

#include <vector>

#include <gtest/gtest.h>

#include "update_test_support.hpp"

namespace ostrel::ostrel_update {
namespace {

using testing::base64;
using testing::fixture;

// Checks minisign verification against fixture keys and signatures. The verify helper wraps the
// key file and the signature file in Base64, the form verify_package takes them in, and turns the
// result into "ok" or the error text. Tests then alter one input at a time, and the exact message
// shows which check refused it. The bytes helper returns a view without a copy, so the string
// given to it must outlive the span.
std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string verify(const std::string& pub_file, const std::string& sig_file,
                   const std::string& data) {
    auto r = verify_package(base64(pub_file), base64(sig_file), bytes(data));
    return r ? "ok" : r.error();
}

TEST(MinisignTest, TheSettingFormOfTheKey) {
    const auto pub = fixture("test.pub");
    // The setting is the whole key file in Base64, comment line included. 152 characters are 38
    // groups of four, which fits a file of 112 to 114 bytes.
    EXPECT_EQ(base64(pub).size(), 152u);
    auto key = parse_public_key(base64(pub));
    ASSERT_TRUE(key) << key.error();
    // What minisign printed for the key pair.
    EXPECT_EQ(key_id_text(key->key_id), "5B55E9290BE2E562");
    // The id is also found in the text of the key file, so the byte order used by key_id_text
    // agrees with what minisign writes.
    EXPECT_NE(pub.find(key_id_text(key->key_id)), std::string::npos);
}

TEST(MinisignTest, PrehashedAndLegacySignaturesVerify) {
    const auto pub = fixture("test.pub");
    const auto data = fixture("payload.bin");
    EXPECT_EQ(verify(pub, fixture("payload.bin.minisig"), data), "ok");
    // Both signature kinds go through the same call; the parsed prehashed flag tells them apart.
    EXPECT_EQ(verify(pub, fixture("payload.bin.legacy.minisig"), data), "ok");
    auto prehashed = parse_signature_file(fixture("payload.bin.minisig"));
    auto legacy = parse_signature_file(fixture("payload.bin.legacy.minisig"));
    ASSERT_TRUE(prehashed && legacy);
    EXPECT_TRUE(prehashed->prehashed);
    EXPECT_FALSE(legacy->prehashed);
    EXPECT_EQ(legacy->trusted_comment, "timestamp:1734400000\tfile:payload.bin");
}

TEST(MinisignTest, EveryTamperingIsRefused) {
    const auto pub = fixture("test.pub");
    const auto data = fixture("payload.bin");
    for (const char* sig_name : {"payload.bin.minisig", "payload.bin.legacy.minisig"}) {
        SCOPED_TRACE(sig_name);
        const auto sig = fixture(sig_name);
        std::string changed = data;
        // Flips the lowest bit of the fourth byte, so the length stays the same; the next case
        // changes the length instead.
        changed[3] ^= 0x01;
        EXPECT_EQ(verify(pub, sig, changed), "the signature does not match the update package");
        EXPECT_EQ(verify(pub, sig, data + "x"), "the signature does not match the update package");
        // The key ids are compared first, so a wrong key gets a message of its own: first the id
        // in the signature, then the id of the configured key.
        EXPECT_EQ(verify(fixture("other.pub"), sig, data),
                  "the signature was made with another key (key id 5B55E9290BE2E562, expected "
                  "21FB0581538EF78C)");
        std::string comment = sig;
        // The replaced text is 20 characters long, and just its last digit changes. Package and
        // key still match, so the refusal comes from the check on the trusted comment.
        comment.replace(comment.find("timestamp:1734400000"), 20, "timestamp:1734400001");
        EXPECT_EQ(verify(pub, comment, data), "the signature's trusted comment has been altered");
        // The same signature lines under another key id: the signature itself no longer fits.
        auto other = parse_public_key_file(fixture("other.pub"));
        auto parsed = parse_signature_file(sig);
        ASSERT_TRUE(other && parsed);
        // Without this the id comparison would refuse first, as in the other.pub case above, and
        // the signature check would not be reached.
        parsed->key_id = other->key_id;
        auto r = verify_signature(*other, *parsed, bytes(data));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "the signature does not match the update package");
    }
}

TEST(MinisignTest, MalformedTextsAreRefused) {
    const auto pub = fixture("test.pub");
    const auto sig = fixture("payload.bin.minisig");
    const auto payload = fixture("payload.bin");
    // The span points into payload, which is why the fixture is kept in a named variable.
    const auto data = bytes(payload);
    auto with_sig = [&](const std::string& sig_b64) {
        auto r = verify_package(base64(pub), sig_b64, data);
        return r ? std::string("ok") : r.error();
    };
    EXPECT_EQ(with_sig("not base64!"), "the signature is not valid Base64");
    // Surrounding white space is not trimmed: one newline after valid Base64 is enough for a
    // refusal.
    EXPECT_EQ(with_sig(base64(sig) + "\n"), "the signature is not valid Base64");
    EXPECT_EQ(with_sig(base64(sig).substr(1)), "the signature is not valid Base64");
    EXPECT_EQ(with_sig(base64("untrusted comment: x\n")),
              "the signature is not a minisign signature file");
    // Drops the first line, the untrusted comment. Its content does not matter, but the line has
    // to be there.
    EXPECT_EQ(with_sig(base64(sig.substr(sig.find('\n') + 1))),
              "the signature is not a minisign signature file");
    // The algorithm bytes: "Ed" and "ED" only.
    std::string lines = sig;
    // The second line holds the signature in Base64; it is decoded, changed and put back while the
    // other lines stay as they were.
    const auto second = lines.find('\n') + 1;
    const std::string raw_b64 = lines.substr(second, lines.find('\n', second) - second);
    std::vector<unsigned char> raw(74);
    std::size_t len = 0;
    // With no end pointer given, sodium refuses input that it cannot consume to the end, so a zero
    // result means the whole line was decoded.
    ASSERT_EQ(sodium_base642bin(raw.data(), raw.size(), raw_b64.data(), raw_b64.size(), nullptr,
                                &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    // The second algorithm byte changes, so the pair is neither of the two accepted ones.
    raw[1] = 'X';
    lines.replace(second, raw_b64.size(), base64(std::string(raw.begin(), raw.end())));
    EXPECT_EQ(with_sig(base64(lines)), "the signature uses an unsupported algorithm");
    // Windows line ends are accepted.
    std::string crlf;
    // Both branches build a std::string, so the conditional has one type.
    for (char c : sig) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(with_sig(base64(crlf)), "ok");

    auto key = [&](const std::string& text) {
        auto r = parse_public_key(text);
        return r ? std::string("ok") : r.error();
    };
    EXPECT_EQ(key("%%%"), "the public key is not valid Base64");
    EXPECT_EQ(key(base64(pub.substr(pub.find('\n') + 1))),
              "the public key is not a minisign public key file");
    // The two-line form is right, but four Base64 characters hold at most three bytes, far fewer
    // than the 32 of an Ed25519 key.
    EXPECT_EQ(key(base64("untrusted comment: k\nRWQ=\n")),
              "the public key is not an Ed25519 minisign key");
}

}  // namespace
}  // namespace ostrel::ostrel_update
