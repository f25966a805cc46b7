// The embedded page: Brotli-compressed files in a static perfect-hash map (compress, hash and
// displace) generated at build time, plus the script hash of the bundle. Nothing is read from
// disk at run time; a file is decompressed when it is asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace ostrel::assets {

struct AssetEntry {
    std::string_view path;  // absolute: "/index.html"
    const unsigned char* data;
    std::size_t size;  // compressed bytes: one complete Brotli stream of the whole file
};

struct Displacement {
    std::uint32_t d1;
    std::uint32_t d2;
};

struct AssetMap {
    std::uint64_t key0;
    std::uint64_t key1;
    std::span<const Displacement> disps;
    std::span<const AssetEntry> entries;
};

struct CspHash {
    enum class Kind { Script, Style };
    Kind kind;
    std::string_view value;  // "'sha256-<base64>'"
};

struct EmbeddedAssets {
    AssetMap map;
    std::span<const CspHash> global_hashes;
    // Per-page inline-script hashes: the document holds no inline script, so there are none.
};

// The hash both the generator and the lookup use: SipHash-1-3 with the map's key.
std::uint64_t hash_path(std::uint64_t key0, std::uint64_t key1, std::string_view path);

struct HashParts {
    std::uint32_t g, f1, f2;
};
HashParts split_hash(std::uint64_t h);
inline std::size_t displaced_index(const HashParts& p, Displacement d, std::size_t n) {
    return static_cast<std::size_t>((d.d2 + p.f1 * d.d1 + p.f2) % static_cast<std::uint32_t>(n));
}

// One hash and one comparison; no allocation. Null when the path is not in the table.
const AssetEntry* find_asset(const AssetMap& map, std::string_view path);
// The decompressed file, or none when it is missing or its stream does not decompress.
std::optional<std::vector<std::uint8_t>> get_asset(const AssetMap& map, std::string_view path);
std::optional<std::vector<std::uint8_t>> decompress(const AssetEntry& entry);
// The global hashes followed by the page's own (none).
std::vector<CspHash> csp_hashes(const EmbeddedAssets& assets, std::string_view page_path);
// Content type by file extension, for the hosts' responses.
std::string_view content_type(std::string_view path);

// The table compiled into the program.
const EmbeddedAssets& embedded_assets();

}  // namespace ostrel::assets
