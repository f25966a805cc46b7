// Makes benchmark packages and converts them, for compare.sh:
//   kaldur_convert_bench_tool package <out.img> <MiB of partitions> <sparse dir> [sparse-only]
//     half of the partition bytes are raw images, half Android sparse images
//     (RAW, DONT_CARE and FILL runs like an ext4 image); each sparse image is
//     also written to <sparse dir>/<name>.simg for simg2img.
//   kaldur_convert_bench_tool convert <package> <output>
//     one eMMC conversion, as `kaldurcli convert -t emmc` runs it.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

#include "convert/convert.hpp"
#include "package_builder.hpp"

namespace tsup = q880::testsupport;

namespace {

// Builds repeatable test packages and runs single conversions from the command line. For a
// package, each partition with an image gets a quarter of the requested size; the sparse ones are
// laid out by a seeded generator, and the same layout goes both into the package and into a
// standalone file. For a conversion, the library's result becomes one line on stdout and an exit
// code, so a script can use both.
constexpr std::uint32_t kBlock = 4096;

tsup::SparseSpec ext4_like(std::uint64_t bytes, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    tsup::SparseSpec spec;
    spec.block_size = kBlock;
    std::uint64_t left = bytes / kBlock;
    // Each raw run takes the next pattern number: seed 3 counts from 3000, seed 4 from 4000.
    std::uint64_t content = seed * 1000;
    while (left > 0) {
        // Plain remainders of mt19937_64, whose sequence the C++ standard fixes, give a seed the
        // same layout on any standard library; the std distributions do not promise that. Picks 0
        // to 54 make data, 55 to 89 a hole and 90 to 99 a fill.
        const unsigned pick = static_cast<unsigned>(rng() % 100);
        std::uint32_t blocks = 0;
        if (pick < 55) {
            blocks = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, 1 + rng() % 512));
            spec.chunks.push_back(
                tsup::SparseChunk::raw_data(tsup::pattern_bytes(content++, blocks * kBlock)));
        } else if (pick < 90) {
            blocks = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, 1 + rng() % 1024));
            spec.chunks.push_back(tsup::SparseChunk::dont_care(blocks));
        } else {
            blocks = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, 1 + rng() % 64));
            spec.chunks.push_back(
                tsup::SparseChunk::fill(static_cast<std::uint32_t>(rng()), blocks));
        }
        // A run is at least 1 block and at most what is left, so the loop ends at exactly zero and
        // this unsigned subtraction cannot wrap.
        left -= blocks;
    }
    return spec;
}

int make_package(const std::filesystem::path& out, std::uint64_t mib,
                 const std::filesystem::path& sparse_dir, bool sparse_only) {
    std::filesystem::create_directories(sparse_dir);
    // For 512 MiB this is 134217728 bytes: 262144 sectors or 32768 sparse blocks. With sparse_only
    // just two quarters are added, so that package carries half of the MiB asked for.
    const std::uint64_t quarter = mib * 1048576 / 4;
    tsup::TypicalPackageOptions o;
    o.partitions.clear();
    const auto add_raw = [&](const std::string& name, std::uint64_t seed) {
        tsup::PartitionPlan p;
        p.name = name;
        p.downloadfile = name + ".fex";
        p.size_sectors = quarter / 512;
        p.generated_length = quarter;
        p.generator = tsup::pattern_generator(seed);
        o.partitions.push_back(std::move(p));
    };
    const auto add_sparse = [&](const std::string& name, std::uint64_t seed) {
        tsup::PartitionPlan p;
        p.name = name;
        p.downloadfile = name + ".fex";
        p.size_sectors = quarter / 512;
        p.sparse = ext4_like(quarter, seed);
        // Built while p still owns the spec; p is moved into the options below.
        const tsup::Bytes image = tsup::build_sparse_image(*p.sparse);
        std::ofstream f(sparse_dir / (name + ".simg"), std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(image.data()),
                static_cast<std::streamsize>(image.size()));
        o.partitions.push_back(std::move(p));
    };
    if (!sparse_only) {
        add_raw("system", 1);
        add_raw("vendor", 2);
    }
    add_sparse("rootfs", 3);
    add_sparse("data", 4);
    tsup::PartitionPlan udisk;
    udisk.name = "UDISK";
    o.partitions.push_back(udisk);
    tsup::typical_package(o).write(out);
    return 0;
}

int convert(const std::filesystem::path& package, const std::filesystem::path& output) {
    kaldur::ConvertOptions o;
    o.firmware = package;
    o.output = output;
    o.target = kaldur::ConvertTarget::Emmc;
    auto r = kaldur::convert_firmware(o);
    if (!r) {
        std::cerr << "Error: " << r.error() << "\n";
        return 1;
    }
    std::cout << r->size << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "package" && (argc == 5 || argc == 6)) {
        // The argc test comes first because argv[5] is null when argc is 5, and a std::string
        // cannot be made from null.
        return make_package(argv[2], std::stoull(argv[3]), argv[4],
                            argc == 6 && std::string(argv[5]) == "sparse-only");
    }
    if (cmd == "convert" && argc == 4) return convert(argv[2], argv[3]);
    std::cerr
        << "usage: kaldur_convert_bench_tool package <out.img> <MiB> <sparse dir> [sparse-only]\n"
           "       kaldur_convert_bench_tool convert <package> <output>\n";
    return 2;
}
