// The embedded asset table against the page's build output, and the perfect-hash builder.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>

#include "shell/asset_map_builder.hpp"
#include "shell/asset_table.hpp"
#include "test_support.hpp"

namespace ostrel::assets {
namespace {

namespace fs = std::filesystem;

using ostrel::testing::read_text;

// Checks the embedded asset table against the files under OSTREL_PAGE_DIR: the directory listing
// supplies the expected keys and bytes, and find_asset, get_asset and decompress have to agree
// with it. Keys are a slash plus the relative path with forward slashes, so they look the same on
// each platform. Other cases work out the script hash and the slot index on their own instead of
// trusting the table, and the builder cases feed the output of build_map into the same find_asset
// that serves the embedded map.
std::vector<std::pair<std::string, fs::path>> dist_files() {
    std::vector<std::pair<std::string, fs::path>> out;
    const fs::path dist = OSTREL_PAGE_DIR;
    for (const auto& e : fs::recursive_directory_iterator(dist)) {
        if (e.is_regular_file()) {
            out.emplace_back("/" + fs::relative(e.path(), dist).generic_string(), e.path());
        }
    }
    return out;
}

TEST(EmbeddedAssetsTest, EveryFileOfThePageRoundTrips) {
    const auto& table = embedded_assets();
    const auto files = dist_files();
    ASSERT_FALSE(files.empty());
    // The loop below only proves that no file is missing from the table; equal counts also rule
    // out entries left over from files that no longer exist.
    EXPECT_EQ(table.map.entries.size(), files.size());
    for (const auto& [key, path] : files) {
        auto got = get_asset(table.map, key);
        ASSERT_TRUE(got) << key;
        const std::string want = read_text(path);
        EXPECT_EQ(std::string(got->begin(), got->end()), want) << key;
        // The comparison above would still pass if both sides had changed the bytes in the same
        // way. The fixed signature, with its CR LF and lone LF, would not survive a newline
        // conversion.
        if (key.ends_with(".png")) {
            ASSERT_GE(got->size(), 8u);
            EXPECT_EQ(std::string(got->begin(), got->begin() + 8), "\x89PNG\r\n\x1a\n") << key;
        }
    }
    auto index = get_asset(table.map, "/index.html");
    ASSERT_TRUE(index);
    EXPECT_TRUE(std::string(index->begin(), index->end()).starts_with("<!doctype html>"));
}

TEST(EmbeddedAssetsTest, LookupIsExactBytes) {
    const auto& map = embedded_assets().map;
    for (const char* path : {"index.html", "/INDEX.HTML", "\\index.html", "/index.html/",
                             "/index.htm", "//index.html", "/./index.html", "", "/"}) {
        EXPECT_EQ(find_asset(map, path), nullptr) << path;
        EXPECT_FALSE(get_asset(map, path)) << path;
    }
    // A path the hash sends to an occupied slot is still not found.
    std::size_t collisions = 0;
    for (int i = 0; i < 2000; ++i) {
        const std::string probe = "/assets/missing-" + std::to_string(i) + ".js";
        EXPECT_EQ(find_asset(map, probe), nullptr);
        // Repeats the lookup by hand: g picks the displacement pair, and the pair turns the rest
        // of the hash into an index into entries. Each index holds a real entry, so a missing path
        // always lands on some other asset, and only the comparison of the stored path can reject
        // it.
        const auto parts = split_hash(hash_path(map.key0, map.key1, probe));
        const auto& d = map.disps[parts.g % map.disps.size()];
        collisions += map.entries[displaced_index(parts, d, map.entries.size())].path != probe;
    }
    EXPECT_EQ(collisions, 2000u);
}

TEST(EmbeddedAssetsTest, ScriptHashIsTheBundlesSha256) {
    const auto& table = embedded_assets();
    const std::string index = read_text(fs::path(OSTREL_PAGE_DIR) / "index.html");
    std::smatch m;
    // The optional slash stays outside the capture: on POSIX, appending a path that starts with a
    // slash would discard the page directory.
    ASSERT_TRUE(std::regex_search(
        index, m, std::regex(R"re(<script[^>]*type="module"[^>]*src="/?([^"]+)")re")));
    const std::string bundle = read_text(fs::path(OSTREL_PAGE_DIR) / m[1].str());
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(bundle.data(), bundle.size(), md, &len, EVP_sha256(), nullptr);
    unsigned char b64[64] = {};
    // 32 bytes encode to 44 characters plus a terminating NUL, which the 64-byte buffer holds.
    EVP_EncodeBlock(b64, md, 32);
    const std::string expected = "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
    // 8 characters of prefix, 44 of base64 and the closing quote make 53.
    EXPECT_EQ(expected.size(), 53u);
    auto hashes = csp_hashes(table, "/index.html");
    ASSERT_EQ(hashes.size(), 1u);
    EXPECT_EQ(hashes[0].kind, CspHash::Kind::Script);
    EXPECT_EQ(hashes[0].value, expected);
}

TEST(EmbeddedAssetsTest, TheBundleCarriesTheProgramsVersion) {
    if (std::string_view(OSTREL_PAGE_DIR).ends_with("placeholder")) {
        GTEST_SKIP() << "the stand-in page is not built";
    }
    const std::string index = read_text(fs::path(OSTREL_PAGE_DIR) / "index.html");
    std::smatch m;
    // Here the slash belongs to the capture, because the result is used as a table key.
    ASSERT_TRUE(std::regex_search(
        index, m, std::regex(R"re(<script[^>]*type="module"[^>]*src="(/[^"]+)")re")));
    auto bundle = get_asset(embedded_assets().map, m[1].str());
    ASSERT_TRUE(bundle);
    EXPECT_TRUE(std::string(bundle->begin(), bundle->end())
                    .starts_with("/*! Q880 Flash Ostrel " OSTREL_VERSION " */"));
}

TEST(EmbeddedAssetsTest, ABrokenStreamDoesNotDecompress) {
    const auto* entry = find_asset(embedded_assets().map, "/index.html");
    ASSERT_NE(entry, nullptr);
    // The copy shares the table's data pointer and only its size changes, so the embedded entry
    // stays intact for other tests.
    AssetEntry cut = *entry;
    cut.size -= 1;
    EXPECT_FALSE(decompress(cut));
    std::vector<unsigned char> garbage(entry->data, entry->data + entry->size);
    garbage.push_back(0);
    // The entry only points into the vector, so garbage has to outlive it. One surplus byte after
    // a complete stream must be refused just like a missing one.
    AssetEntry longer{entry->path, garbage.data(), garbage.size()};
    EXPECT_FALSE(decompress(longer));
}

TEST(AssetMapBuilderTest, EveryKeySetGetsAPerfectMap) {
    // The fixed seed gives the same key sets on each run, so a failure can be repeated.
    std::mt19937_64 rng(42);
    for (std::size_t n : {1u, 2u, 3u, 43u, 100u, 400u}) {
        std::set<std::string> unique;
        while (unique.size() < n) {
            unique.insert("/assets/app_" + std::to_string(rng() % 100000) + "-" +
                          std::to_string(rng() % 1000) + ".png");
        }
        std::vector<std::string> keys(unique.begin(), unique.end());
        auto built = build_map(keys);
        ASSERT_TRUE(built) << n;
        // One displacement pair per three keys, rounded up: 1 to 3 keys give 1, 43 give 15, 100
        // give 34 and 400 give 134.
        EXPECT_EQ(built->disps.size(), (n + 2) / 3);
        std::vector<AssetEntry> entries;
        // order[slot] is the index of the key that belongs in that slot, so the entries must be
        // laid out in this sequence. Null data will do, as only paths are looked up.
        for (auto k : built->order) entries.push_back(AssetEntry{keys[k], nullptr, 0});
        const AssetMap map{built->key0, built->key1, built->disps, entries};
        for (const auto& k : keys) {
            const auto* e = find_asset(map, k);
            ASSERT_NE(e, nullptr) << k;
            EXPECT_EQ(e->path, k);
        }
    }
    // Equal keys hash alike whatever the hash key, so no perfect map can exist for them.
    std::vector<std::string> dup{"/a", "/a"};
    EXPECT_FALSE(build_map(dup));
    EXPECT_FALSE(build_map(std::vector<std::string>{}));
}

TEST(AssetTableTest, ContentTypes) {
    EXPECT_EQ(content_type("/index.html"), "text/html; charset=utf-8");
    EXPECT_EQ(content_type("/assets/index-x.js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(content_type("/assets/a.css"), "text/css; charset=utf-8");
    EXPECT_EQ(content_type("/assets/a.png"), "image/png");
    EXPECT_EQ(content_type("/x"), "application/octet-stream");
}

}  // namespace
}  // namespace ostrel::assets
