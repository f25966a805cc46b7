// Summarising a 200-item package, and reading a 256 MiB item in slices.
//
// The package files go to $KALDUR_BENCH_DIR (kept, so that compare_cat.sh can
// time `cat` on the same file) or to a temporary folder that is removed.
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "firmware/image_reader.hpp"
#include "package_builder.hpp"

namespace tb = q880::testsupport;

namespace {

// The folder is settled on the first call and kept in a static, so all packages of one run land in
// the same place. A variable that is set but empty counts as not set.
std::filesystem::path bench_dir() {
    static const std::filesystem::path dir = [] {
        if (const char* env = std::getenv("KALDUR_BENCH_DIR"); env != nullptr && *env != '\0') {
            std::filesystem::create_directories(env);
            return std::filesystem::path(env);
        }
        // The process id in the name keeps two runs at the same time from writing into, and later
        // deleting, each other's folder.
        auto d =
            std::filesystem::temp_directory_path() / ("kaldur-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        // atexit takes a plain function pointer, so the lambda can't capture d and has to build
        // the same path again. Change both expressions together. The error_code form keeps a
        // failed removal from throwing during exit.
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                            ("kaldur-bench-" + std::to_string(::getpid())),
                                        ec);
        });
        return d;
    }();
    return dir;
}

// Written on the first call, which the benchmark makes before its timed loop. The items are ITEM0
// to ITEM199 with 512 bytes each, seeded by their index.
const std::filesystem::path& many_items_package() {
    static const std::filesystem::path path = [] {
        tb::PackageSpec spec;
        spec.header_version = 0x300;
        for (int i = 0; i < 200; ++i) {
            spec.items.push_back(tb::PackageItem::bytes(
                "RFSFAT16", "ITEM" + std::to_string(i), "item" + std::to_string(i) + ".fex",
                tb::pattern_bytes(static_cast<std::uint64_t>(i), 512)));
        }
        auto p = bench_dir() / "items200.img";
        tb::write_package(spec, p);
        return p;
    }();
    return path;
}

// The name carries the size in whole MiB: 268435456 >> 20 is 256, giving big256m.img. A file of
// that name is taken as it is, so after changing the spec below a kept folder has to be emptied
// first.
std::filesystem::path big_item_package(std::uint64_t length) {
    auto p = bench_dir() / ("big" + std::to_string(length >> 20) + "m.img");
    if (!std::filesystem::exists(p)) {
        tb::PackageSpec spec;
        spec.header_version = 0x300;
        spec.items.push_back(tb::PackageItem::generated(
            "RFSFAT16", "ROOTFS_FEX000000", "rootfs.fex", length, tb::pattern_generator(5)));
        tb::write_package(spec, p);
    }
    return p;
}

// On Linux ru_maxrss is in KiB and is the high-water mark of the whole process. It doesn't fall
// when memory is freed, so a difference of two readings shows just what went beyond the earlier
// peak.
long max_rss_kib() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

void BM_SummarizePackage200Items(benchmark::State& state) {
    const std::string path = many_items_package().string();
    for (auto _ : state) {
        // A new reader in each iteration puts the opening of the package inside the measured time,
        // together with the summary.
        kaldur::ImageReader reader;
        if (!kaldur::open_image(reader, path)) state.SkipWithError("open failed");
        auto header = kaldur::summarize_header(reader);
        benchmark::DoNotOptimize(header);
        if (header.entries.size() != 200) state.SkipWithError("wrong entry count");
    }
}
BENCHMARK(BM_SummarizePackage200Items)->Unit(benchmark::kMicrosecond);

// Args: item size in MiB, slice size in KiB.
void BM_ReadItemInSlices(benchmark::State& state) {
    // The arguments {64, 256} become a length of 67108864 bytes and a slice of 262144 bytes, which
    // makes 256 reads in one pass over the item.
    const std::uint64_t length = static_cast<std::uint64_t>(state.range(0)) << 20;
    const std::size_t slice = static_cast<std::size_t>(state.range(1)) << 10;
    const std::string path = big_item_package(length).string();
    kaldur::ImageReader reader;
    if (!kaldur::open_image(reader, path)) {
        state.SkipWithError("open failed");
        return;
    }
    // The vector zero-fills its storage, so the buffer's pages are already resident when
    // rss_before is taken and don't show up as growth.
    std::vector<std::uint8_t> buf(slice);
    const long rss_before = max_rss_kib();
    for (auto _ : state) {
        for (std::uint64_t at = 0; at < length; at += slice) {
            // The last read is cut to what is left of the item, so a slice that doesn't divide the
            // length won't ask for bytes past its end.
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(slice, length - at));
            if (!kaldur::read_entry_range_into(reader, "RFSFAT16", "ROOTFS_FEX000000", at,
                                               {buf.data(), n})) {
                state.SkipWithError("read failed");
                return;
            }
        }
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * length));
    // Growth of the peak resident size while reading: independent of the item size.
    state.counters["rss_growth_KiB"] = static_cast<double>(max_rss_kib() - rss_before);
    state.counters["peak_rss_MiB"] = static_cast<double>(max_rss_kib()) / 1024.0;
}
// With real time the byte rate also covers time spent waiting for the disk, which CPU time would
// leave out.
BENCHMARK(BM_ReadItemInSlices)
    ->Args({64, 256})
    ->Args({256, 256})
    ->Args({256, 4096})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The allocating form, as the engine's 256 MiB raw pieces use it, one slice at a time.
void BM_ReadEntryRangeAllocating(benchmark::State& state) {
    const std::uint64_t length = 256ull << 20;
    const std::uint64_t slice = static_cast<std::uint64_t>(state.range(0)) << 10;
    const std::string path = big_item_package(length).string();
    kaldur::ImageReader reader;
    if (!kaldur::open_image(reader, path)) {
        state.SkipWithError("open failed");
        return;
    }
    for (auto _ : state) {
        for (std::uint64_t at = 0; at < length; at += slice) {
            // At 256 KiB slices this runs 1024 times per iteration. Each result is dropped before
            // the next call, so the cost of getting and freeing a buffer is part of the figure.
            auto bytes = kaldur::read_entry_range(reader, "RFSFAT16", "ROOTFS_FEX000000", at,
                                                  std::min(slice, length - at));
            if (!bytes) {
                state.SkipWithError("read failed");
                return;
            }
            benchmark::DoNotOptimize(bytes->data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * length));
}
BENCHMARK(BM_ReadEntryRangeAllocating)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
