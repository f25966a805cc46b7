// Writes the seed corpora of the flash engine's fuzz targets into <root>/<target>/: chunk
// streams made by the package builder in the sparse-stream target's input form, and option
// bytes with patches aimed at the package-check target's own package.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "fuzz_package_base.hpp"

namespace tb = q880::testsupport;

namespace {

void put(const std::filesystem::path& dir, const std::string& name, const tb::Bytes& bytes) {
    std::filesystem::create_directories(dir);
    std::ofstream f(dir / name, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// The sparse-stream input: piece size (2), block size selector with flags (1), then the image's
// total blocks and chunks and its chunk stream, the file header's other fields being fixed.
tb::Bytes stream_input(std::uint16_t piece, std::uint8_t selector_and_flags,
                       const tb::SparseSpec& spec) {
    const tb::Bytes image = tb::build_sparse_image(spec);
    tb::Bytes out{static_cast<std::uint8_t>(piece >> 8), static_cast<std::uint8_t>(piece),
                  selector_and_flags};
    out.insert(out.end(), image.begin() + 16, image.begin() + 24);
    out.insert(out.end(), image.begin() + 28, image.end());
    return out;
}

// Where `marker` first stands in the package.
std::size_t find(const tb::Bytes& package, std::string_view marker) {
    const auto at =
        std::search(package.begin(), package.end(), marker.begin(), marker.end(),
                    [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
    if (at == package.end()) {
        std::cerr << "marker not in the package: " << marker << "\n";
        std::exit(1);
    }
    return static_cast<std::size_t>(at - package.begin());
}

// Option byte, then one patch per (position, byte).
tb::Bytes patches(std::uint8_t options,
                  std::initializer_list<std::pair<std::size_t, std::uint8_t>> list) {
    tb::Bytes out{options};
    for (const auto& [at, value] : list) {
        out.push_back(static_cast<std::uint8_t>(at >> 16));
        out.push_back(static_cast<std::uint8_t>(at >> 8));
        out.push_back(static_cast<std::uint8_t>(at));
        out.push_back(value);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: kaldur_flash_fuzz_seed_gen <output root>\n";
        return 2;
    }
    const std::filesystem::path root = argv[1];

    const std::filesystem::path streams = root / "sparse_stream";
    tb::SparseSpec all;
    all.block_size = 512;
    all.chunks = {tb::SparseChunk::raw_data(tb::pattern_bytes(3, 1024)),
                  tb::SparseChunk::fill(0xA5A5A5A5, 3), tb::SparseChunk::dont_care(2),
                  tb::SparseChunk::crc32()};
    put(streams, "all_kinds_512", stream_input(100, 0x00, all));
    put(streams, "all_kinds_bytewise_verify", stream_input(0, 0x80, all));
    tb::SparseSpec wide;
    wide.block_size = 4096;
    wide.chunks = {tb::SparseChunk::dont_care(1),
                   tb::SparseChunk::raw_data(tb::pattern_bytes(4, 8192)),
                   tb::SparseChunk::fill(0, 16)};
    put(streams, "wide_limited", stream_input(0xFFFF, 0x43, wide));
    tb::SparseSpec wrong_crc = all;
    wrong_crc.chunks.back() = tb::SparseChunk::crc32(0x12345678);
    put(streams, "wrong_crc_1024", stream_input(7, 0x41, wrong_crc));
    tb::SparseSpec short_body = all;
    short_body.chunks[0].total_sz_override = 12 + 512;
    put(streams, "short_body", stream_input(3, 0xC0, short_body));

    const std::filesystem::path checks = root / "package_check";
    const tb::Bytes& package = kaldur::fuzz::base_package();
    for (std::uint8_t options : {0x00, 0x01, 0x02, 0x03, 0x04, 0x08, 0x18, 0x0F}) {
        put(checks, "options_" + std::to_string(options), patches(options, {}));
    }
    const std::size_t mbr = find(package, "softw411") - 8;  // the magic follows CRC and version
    const std::size_t sys_partition = find(package, "[partition]");
    const std::size_t sparse = find(package, "\x3A\xFF\x26\xED");
    put(checks, "mbr_crc", patches(0x00, {{mbr, 0x00}}));
    put(checks, "mbr_count", patches(0x08, {{mbr + 24, 0xFF}}));
    put(checks, "mbr_first_length", patches(0x04, {{mbr + 32 + 12 + 3, 0x80}}));
    put(checks, "sys_partition", patches(0x04, {{sys_partition + 1, 'x'}}));
    put(checks, "sparse_chunks", patches(0x01, {{sparse + 20, 0x7F}, {sparse + 12, 0x03}}));
    put(checks, "header", patches(0x02, {{0x18, 0xFF}, {0x0C, 0x00}}));
    return 0;
}
