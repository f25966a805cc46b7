// Build step: turns the page's build output into the program's asset table.
//   make_asset_table <dist-dir> <output.cpp>
// Every file is Brotli-compressed into a C++ source with the perfect-hash map and the script
// hash of the bundle. The output is rewritten only when its inputs changed, so an unchanged
// page costs no recompilation.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <fmt/format.h>

#include "shell/asset_map_builder.hpp"

namespace fs = std::filesystem;

namespace {

// One per regular file under the dist folder. `content` is filled during the folder walk,
// `compressed` only once the stamp shows that the output is out of date.
struct File {
    std::string key;  // "/" + path inside dist, forward slashes
    std::string content;
    std::string compressed;
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Returns the 32 raw digest bytes, not text: hex() turns them into the stamp, base64() into the
// script hash.
std::string sha256(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(md), len);
}

std::string hex(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
    return out;
}

std::string base64(const std::string& bytes) {
    // EVP_EncodeBlock writes 4 characters per started group of 3 bytes and then a NUL, hence the +
    // 1. A 32-byte digest gets 4 * 11 + 1 = 45 bytes here; the call returns 44, and the resize
    // below drops the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

bool compress(File& f) {
    // These suffixes are formats that are compressed already, so they get the generic mode. The
    // mode only tunes the encoder; the stream decodes the same way with either.
    const bool text = !f.key.ends_with(".png") && !f.key.ends_with(".jpg") &&
                      !f.key.ends_with(".webp") && !f.key.ends_with(".woff2");
    std::size_t out_size = BrotliEncoderMaxCompressedSize(f.content.size());
    // Brotli returns 0 when its bound does not fit a size_t; the content size plus some slack then
    // serves as the buffer size.
    if (out_size == 0) out_size = f.content.size() + 1024;
    f.compressed.resize(out_size);
    // out_size goes in as the capacity of the buffer and comes back as the length of the stream,
    // which the resize below cuts it to.
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW,
                               text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC, f.content.size(),
                               reinterpret_cast<const uint8_t*>(f.content.data()), &out_size,
                               reinterpret_cast<uint8_t*>(f.compressed.data()))) {
        return false;
    }
    f.compressed.resize(out_size);
    return true;
}

// Bytes as a C++ string literal split over lines; octal escapes so no escape runs into the
// next character.
void write_literal(std::ostream& out, const std::string& bytes) {
    std::string line;
    auto flush = [&] {
        out << "    \"" << line << "\"\n";
        line.clear();
    };
    for (unsigned char c : bytes) {
        // The question mark is escaped too, so that two of them in a row can't start a trigraph.
        // Bytes from 0x80 up also take the other branch: 0xff becomes \377.
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
            line += static_cast<char>(c);
        } else {
            line += fmt::format("\\{:03o}", c);
        }
        // Checked after a whole byte was added, so an escape is never split between two literals.
        // A line holds at most 119 + 4 = 123 characters.
        if (line.size() >= 120) flush();
    }
    // Empty input still writes one empty literal, because the array declaration around it needs an
    // initializer.
    if (!line.empty() || bytes.empty()) flush();
}

// The bundle is the module script that the document loads.
std::optional<std::string> bundle_key(const std::string& index_html) {
    std::smatch m;
    // Finds the opening tags only; the first one that also has a double-quoted src wins, and an
    // inline module script is passed over.
    static const std::regex script(R"re(<script\b[^>]*\btype\s*=\s*"module"[^>]*>)re",
                                   std::regex::icase);
    static const std::regex src(R"re(\bsrc\s*=\s*"([^"]+)")re", std::regex::icase);
    auto begin = std::sregex_iterator(index_html.begin(), index_html.end(), script);
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        std::string tag = it->str();
        if (std::regex_search(tag, m, src)) {
            std::string path = m[1].str();
            // Brings the URL into the form of File::key: "./assets/a.js" and "assets/a.js" both
            // become "/assets/a.js".
            if (path.starts_with("./")) path = path.substr(1);
            if (!path.starts_with("/")) path = "/" + path;
            return path;
        }
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: make_asset_table <dist-dir> <output.cpp>\n";
        return 2;
    }
    const fs::path dist = argv[1];
    const fs::path output = argv[2];
    std::error_code ec;
    if (!fs::is_directory(dist, ec)) {
        std::cerr << "make_asset_table: not a folder: " << dist << "\n";
        return 1;
    }
    std::vector<File> files;
    // A failing step sets ec and ends the loop, so the check after it tells a complete walk from a
    // broken one. Without it a partial table could be written.
    for (auto it = fs::recursive_directory_iterator(dist, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        File f;
        f.key = "/" + fs::relative(it->path(), dist).generic_string();
        f.content = read_file(it->path());
        files.push_back(std::move(f));
    }
    if (ec) {
        std::cerr << "make_asset_table: cannot read " << dist << ": " << ec.message() << "\n";
        return 1;
    }
    // Directory order is unspecified. Sorting makes the stamp and the blob numbers depend on the
    // files alone. From here on `files` must not be reordered or resized: `index` points into it,
    // and the map refers to files by position.
    std::sort(files.begin(), files.end(), [](auto& a, auto& b) { return a.key < b.key; });
    auto index =
        std::find_if(files.begin(), files.end(), [](auto& f) { return f.key == "/index.html"; });
    if (index == files.end()) {
        std::cerr << "make_asset_table: " << dist << " has no index.html\n";
        return 1;
    }

    std::string inputs;
    for (const auto& f : files) {
        inputs += f.key;
        // The NUL ends the key, as no path can contain one, and the digest has a fixed length, so
        // two different sets of files can't run together into the same input string.
        inputs += '\0';
        inputs += sha256(f.content);
    }
    // The "v1" is hashed along with the files. The stamp knows nothing else of this generator, so
    // a change to the generated text needs a new value here, or outputs with unchanged inputs are
    // kept as they are.
    const std::string stamp = "// inputs " + hex(sha256(inputs + "v1"));
    {
        // The stamp is the first line of the output. A missing or different one falls through to
        // the full build; a match returns before the slow compression.
        std::ifstream old(output);
        std::string first;
        if (old && std::getline(old, first) && first == stamp) return 0;
    }

    for (auto& f : files) {
        if (!compress(f)) {
            std::cerr << "make_asset_table: cannot compress " << f.key << "\n";
            return 1;
        }
    }
    std::vector<std::string> keys;
    // Same order as `files`, so an index that the map gives for a key is also the index of its
    // file and its blob.
    for (const auto& f : files) keys.push_back(f.key);
    auto map = ostrel::assets::build_map(keys, 0x51880);
    if (!map) {
        std::cerr << "make_asset_table: no perfect hash found\n";
        return 1;
    }

    std::optional<std::string> script_hash;
    if (auto key = bundle_key(index->content)) {
        auto bundle =
            std::find_if(files.begin(), files.end(), [&](auto& f) { return f.key == *key; });
        if (bundle == files.end()) {
            std::cerr << "make_asset_table: index.html names " << *key << ", which is missing\n";
            return 1;
        }
        std::string text = bundle->content;
        std::string lf;
        for (std::size_t i = 0; i < text.size(); ++i) {
            // Drops the CR of each CR LF pair, so "a\r\nb" is hashed as "a\nb"; a CR on its own
            // stays. Only the hashed copy changes, and the embedded bundle keeps its bytes.
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
            lf += text[i];
        }
        // A Content-Security-Policy hash source includes the single quotes.
        script_hash = "'sha256-" + base64(sha256(lf)) + "'";
    }

    std::ostringstream out;
    out << stamp << "\n// Generated by make_asset_table from the page's build output.\n";
    out << "#include \"shell/asset_table.hpp\"\n\nnamespace ostrel::assets {\nnamespace {\n\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
        out << "// " << files[i].key << ": " << files[i].content.size() << " bytes\n";
        out << "const char kBlob" << i << "[] =\n";
        write_literal(out, files[i].compressed);
        out << ";\n";
    }
    out << "\nconstexpr Displacement kDisps[] = {\n";
    for (const auto& d : map->disps) out << "    {" << d.d1 << "u, " << d.d2 << "u},\n";
    out << "};\n\nconst AssetEntry kEntries[] = {\n";
    for (std::size_t slot = 0; slot < map->order.size(); ++slot) {
        // Entries are written in slot order, and order[slot] names the file that belongs there.
        // The length is written out because the literal adds a NUL, so sizeof of the blob would be
        // one too large.
        const auto i = map->order[slot];
        out << "    {\"" << files[i].key << "\", reinterpret_cast<const unsigned char*>(kBlob" << i
            << "), " << files[i].compressed.size() << "},\n";
    }
    out << "};\n\n";
    if (script_hash) {
        out << "constexpr CspHash kHashes[] = {{CspHash::Kind::Script, \"" << *script_hash
            << "\"}};\n";
    } else {
        // C++ has no zero-length arrays, so a page without a module script gets an empty span
        // under the same name.
        out << "constexpr std::span<const CspHash> kHashes{};\n";
    }
    out << "\n}  // namespace\n\nconst EmbeddedAssets& embedded_assets() {\n"
        << "    static const EmbeddedAssets assets{\n"
        << "        AssetMap{" << map->key0 << "ULL, " << map->key1 << "ULL, kDisps, kEntries},\n"
        << "        kHashes};\n    return assets;\n}\n\n}  // namespace ostrel::assets\n";

    // Written beside the output and then renamed over it. As the stamp comes first, a half-written
    // output would otherwise pass as up to date on the next run.
    const fs::path tmp = output.string() + ".tmp";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f << out.str();
        if (!f) {
            std::cerr << "make_asset_table: cannot write " << tmp << "\n";
            return 1;
        }
    }
    fs::rename(tmp, output, ec);
    if (ec) {
        std::cerr << "make_asset_table: cannot write " << output << ": " << ec.message() << "\n";
        return 1;
    }
    return 0;
}
