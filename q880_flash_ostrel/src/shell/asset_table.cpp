/*
 * Serves files from the compiled-in table. A path is hashed, the hash picks a displacement pair,
 * the pair picks one entry, and that entry's Brotli stream is unpacked into a fresh vector.
 * Nothing is cached and no state is shared, so repeated requests decompress again.
 */
#include "shell/asset_table.hpp"

#include <brotli/decode.h>

namespace ostrel::assets {

namespace {
constexpr std::uint64_t rotl(std::uint64_t x, int b) {
    return (x << b) | (x >> (64 - b));
}

// The four state words of SipHash with its standard round; the order of the steps is part of the
// hash.
struct Sip {
    std::uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
};
}  // namespace

// Absorbs the path in 8-byte little-endian blocks, assembled byte by byte so that the result does
// not depend on the machine's byte order. Each block gets one round and the end gets three.
std::uint64_t hash_path(std::uint64_t k0, std::uint64_t k1, std::string_view path) {
    Sip s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
    const std::size_t n = path.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t m = 0;
        for (int k = 0; k < 8; ++k) {
            m |= static_cast<std::uint64_t>(static_cast<unsigned char>(path[i + k])) << (8 * k);
        }
        s.v3 ^= m;
        s.round();
        s.v0 ^= m;
    }
    // The last block holds the 0 to 7 leftover bytes, with the length in its top byte.
    // "/index.html" has 11 bytes: "/index.h" is a full block, then "tml" fills the low three bytes
    // and 11 the top one.
    std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
    for (std::size_t k = 0; i + k < n; ++k) {
        last |= static_cast<std::uint64_t>(static_cast<unsigned char>(path[i + k])) << (8 * k);
    }
    s.v3 ^= last;
    s.round();
    s.v0 ^= last;
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// g is the high half of the hash and selects the bucket; f1 is the low half, and f2 comes from
// mixing the whole hash again. f1 and f2 select the slot within the table.
HashParts split_hash(std::uint64_t h) {
    std::uint64_t m = h * 0x9E3779B97F4A7C15ULL;
    m ^= m >> 29;
    m *= 0xBF58476D1CE4E5B9ULL;
    m ^= m >> 32;
    return HashParts{static_cast<std::uint32_t>(h >> 32), static_cast<std::uint32_t>(h),
                     static_cast<std::uint32_t>(m)};
}

const AssetEntry* find_asset(const AssetMap& map, std::string_view path) {
    // Both sizes are used as divisors below.
    if (map.entries.empty() || map.disps.empty()) return nullptr;
    const auto parts = split_hash(hash_path(map.key0, map.key1, path));
    const auto& d = map.disps[parts.g % map.disps.size()];
    const auto& entry = map.entries[displaced_index(parts, d, map.entries.size())];
    // An unknown path also lands on some entry, so only this comparison tells a hit from a miss.
    // The pointer refers into the map's own entries.
    return entry.path == path ? &entry : nullptr;
}

std::optional<std::vector<std::uint8_t>> decompress(const AssetEntry& entry) {
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (st == nullptr) return std::nullopt;
    std::vector<std::uint8_t> out;
    // The floor of 64 also keeps the doubling below from sticking at zero.
    out.resize(entry.size < 64 ? 64 : entry.size);
    std::size_t avail_in = entry.size;
    const std::uint8_t* next_in = entry.data;
    std::size_t written = 0;
    BrotliDecoderResult r;
    for (;;) {
        std::size_t avail_out = out.size() - written;
        // Recomputed on every pass, because a resize may move the buffer.
        std::uint8_t* next_out = out.data() + written;
        r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        written = out.size() - avail_out;
        if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
            // A 100-byte entry that unpacks to 450 bytes grows the buffer through 200 and 400 to
            // 800; the final resize trims it to 450.
            out.resize(out.size() * 2);
            continue;
        }
        break;
    }
    BrotliDecoderDestroyInstance(st);
    // The stream must end exactly at the end of the entry.
    if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
    out.resize(written);
    return out;
}

std::optional<std::vector<std::uint8_t>> get_asset(const AssetMap& map, std::string_view path) {
    const AssetEntry* e = find_asset(map, path);
    if (e == nullptr) return std::nullopt;
    return decompress(*e);
}

std::vector<CspHash> csp_hashes(const EmbeddedAssets& assets, std::string_view) {
    return {assets.global_hashes.begin(), assets.global_hashes.end()};
}

// Suffixes are compared case-sensitively, and an extension not listed falls through to the generic
// binary type. "app.js.map" counts as a map, not as a script.
std::string_view content_type(std::string_view path) {
    auto ends = [&](std::string_view ext) { return path.ends_with(ext); };
    if (ends(".html") || ends(".htm")) return "text/html; charset=utf-8";
    if (ends(".js") || ends(".mjs")) return "text/javascript; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".json") || ends(".map")) return "application/json";
    if (ends(".png")) return "image/png";
    if (ends(".jpg") || ends(".jpeg")) return "image/jpeg";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".ico")) return "image/x-icon";
    if (ends(".webp")) return "image/webp";
    if (ends(".woff2")) return "font/woff2";
    if (ends(".woff")) return "font/woff";
    if (ends(".txt")) return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

}  // namespace ostrel::assets
