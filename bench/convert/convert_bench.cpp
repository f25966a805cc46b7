// Conversion throughput for the block layout and SPI NOR (Google Benchmark),
// on packages the test builder writes once per run. compare.sh sets the same
// conversion next to cp and simg2img on a 512 MiB package.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "convert/convert.hpp"
#include "package_builder.hpp"

namespace tsup = q880::testsupport;

namespace {

// Times kaldur::convert_firmware on one 64 MiB package for two targets, eMMC and SPI NOR. Both
// benchmarks go through one helper, which names the input, the output and the target and then
// converts in the timed loop. The folder and the package are function-local statics, made at first
// use and kept for the process, so the repeated calls Google Benchmark makes to settle an
// iteration count do not write the package again.
std::filesystem::path bench_dir() {
    static const std::filesystem::path dir = [] {
        const char* env = std::getenv("KALDUR_BENCH_DIR");
        auto d = env != nullptr ? std::filesystem::path(env)
                                : std::filesystem::temp_directory_path() / "kaldur-convert-bench";
        std::filesystem::create_directories(d);
        return d;
    }();
    return dir;
}

// 32 MiB raw and 32 MiB (expanded) sparse in 1 MiB RAW / DONT_CARE runs.
const std::filesystem::path& package_64m() {
    static const std::filesystem::path path = [] {
        tsup::TypicalPackageOptions o;
        o.partitions.clear();
        tsup::PartitionPlan raw;
        raw.name = "system";
        raw.downloadfile = "system.fex";
        raw.size_sectors = 65536;
        raw.generated_length = 32u << 20;
        raw.generator = tsup::pattern_generator(1);
        tsup::PartitionPlan sparse;
        sparse.name = "rootfs";
        sparse.downloadfile = "rootfs.fex";
        sparse.size_sectors = 65536;
        tsup::SparseSpec s;
        s.block_size = 4096;
        // Each pass adds 1 MiB of data and a hole of 256 blocks of 4096 bytes, another 1 MiB: 16
        // passes x 2 MiB = 32 MiB, which matches the 65536 sectors of 512 bytes in size_sectors.
        for (int i = 0; i < 16; ++i) {
            s.chunks.push_back(tsup::SparseChunk::raw_data(
                tsup::pattern_bytes(10 + static_cast<unsigned>(i), 1 << 20)));
            s.chunks.push_back(tsup::SparseChunk::dont_care(256));
        }
        sparse.sparse = s;
        o.partitions = {raw, sparse};
        auto p = bench_dir() / "bench64m.img";
        tsup::typical_package(o).write(p);
        return p;
    }();
    return path;
}

void convert_once(benchmark::State& state, kaldur::ConvertTarget target, std::uint64_t nor_size) {
    kaldur::ConvertOptions o;
    // Asked for before the loop, so building the package is not timed.
    o.firmware = package_64m();
    o.output = bench_dir() / "out.bin";
    o.target = target;
    o.nor_size = nor_size;
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        auto r = kaldur::convert_firmware(o);
        if (!r) {
            state.SkipWithError(r.error().c_str());
            return;
        }
        // The rate rests on the size each conversion reports, not on the 64 MiB that went in.
        bytes += r->size;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_ConvertEmmc64M(benchmark::State& state) {
    convert_once(state, kaldur::ConvertTarget::Emmc, 16);
}
void BM_ConvertSpinor64M(benchmark::State& state) {
    convert_once(state, kaldur::ConvertTarget::Spinor, 128);
}

}  // namespace

BENCHMARK(BM_ConvertEmmc64M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertSpinor64M)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
