// Writes the seed corpora of the conversion fuzz targets into <root>/<target>/.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "convert_support.hpp"

namespace {

using kaldur::test::Bytes;

// Creates the directory on demand and truncates the file, so running the generator again over the
// same root replaces each seed with exactly these bytes.
void put(const std::filesystem::path& dir, const std::string& name, const Bytes& bytes) {
    std::filesystem::create_directories(dir);
    std::ofstream f(dir / name, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Copies the target in native byte order, the way the GPT fuzz target reads it back with memcpy,
// so the table starts at byte 8 of the seed.
Bytes with_target(std::uint64_t target, const Bytes& table) {
    Bytes out(8);
    std::memcpy(out.data(), &target, 8);
    out.insert(out.end(), table.begin(), table.end());
    return out;
}

// The flash-map fuzz target branches on the parity of the tag: 0 hands the body straight to the
// tree reader, 1 packs it as the U-Boot item and searches that.
Bytes tagged(std::uint8_t tag, const Bytes& body) {
    Bytes out{tag};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: kaldur_convert_fuzz_seed_gen <root>\n";
        return 2;
    }
    namespace t = kaldur::test;
    const std::filesystem::path root = argv[1];
    put(root / "gpt_header", "8gib", with_target(8ULL << 30, t::hand_made_gpt(1 << 24)));
    put(root / "gpt_header", "fits", with_target(64ULL << 30, t::hand_made_gpt(1000)));
    // Three 200-byte entries take 600 bytes, which round up to 2 sectors. The 1 MiB target has
    // 2048 sectors, fewer than the 4096 the table was made for.
    put(root / "gpt_header", "few-entries", with_target(1 << 20, t::hand_made_gpt(4096, 3, 200)));

    const Bytes map =
        t::flashmap_dtb({{"sdmmc_map", {{"logic_offset", 0x8000}}},
                         {"nor_map", {{"logic_offset", 0x400}, {"uboot_start", 0x30}}}});
    put(root / "flashmap", "dtb", tagged(0, map));
    put(root / "flashmap", "no-node", tagged(0, t::flashmap_dtb({}, false)));
    // The 2048 pattern bytes put the tree at a non-zero offset, so it has to be searched for.
    Bytes uboot = kaldur::test::tsup::pattern_bytes(2, 2048);
    uboot.insert(uboot.end(), map.begin(), map.end());
    put(root / "flashmap", "uboot", tagged(1, uboot));
    // Version 2 headers: the installed libfdt crashed on these inside fdt_check_full.
    const Bytes old = t::with_header_word(t::with_header_word(map, 20, 2), 24, 2);
    put(root / "flashmap", "old-header", tagged(0, old));
    Bytes old_uboot = kaldur::test::tsup::pattern_bytes(2, 2048);
    old_uboot.insert(old_uboot.end(), old.begin(), old.end());
    put(root / "flashmap", "uboot-old-header", tagged(1, old_uboot));
    return 0;
}
