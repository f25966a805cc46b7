// A package of half raw, half sparse partition data flashed from FEL mode to the
// emulated device over the in-process libusb table: no transport latency, waits
// in virtual time. Reports host-side throughput over the partition bytes and the
// host's peak heap (allocations made inside the emulated device's transfers are
// the device's storage and are counted apart).
//
//   bench_flash                          # 64 MiB package
//   bench_flash --benchmark_filter=/256  # the same layout at 256 MiB
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <new>

#include <trelk/usb_seam.h>

#include "firmware/image_reader.hpp"
#include "flash/flash_run.hpp"
#include "package_builder.hpp"
#include "process/global_progress.hpp"
#include "process/progress_reporter.hpp"
#include "q880/emu/clock.h"
#include "q880/emu/emulated_bus.h"
#include "q880/emu/emulated_device.h"
#include "q880/emu/fake_libusb.h"

// --- heap accounting ----------------------------------------------------------------

namespace {

// Bytes allocated less bytes freed outside device transfers since the last reset, in usable block
// sizes. Atomic because operator new may be called on any thread.
std::atomic<std::int64_t> g_host_live{0};
// Highest value g_host_live has reached since the last reset. BM_FlashPackage zeroes both together
// before each measured run.
std::atomic<std::int64_t> g_host_peak{0};
std::atomic<std::int64_t> g_device_live{0};
// Per thread, so that a transfer running on one thread doesn't redirect what other threads
// allocate meanwhile.
thread_local bool t_in_device = false;

// Charges or credits one block by the size malloc reports for it, so no size has to be stored
// beside the block and both directions use the same amount. The block must still be allocated at
// the time of the call. Null changes nothing, which covers deleting null and a failed nothrow new.
void account(void* p, bool add) {
    if (p == nullptr) return;
    const auto size = static_cast<std::int64_t>(malloc_usable_size(p));
    // A block is charged to whoever allocated it; the flag travels in nothing,
    // so a device block freed outside a transfer is rare enough to ignore.
    if (t_in_device) {
        g_device_live += add ? size : -size;
        return;
    }
    // += on an atomic returns the value after this thread's own change, so now is exact even when
    // other threads allocate at the same moment.
    const std::int64_t now = g_host_live += add ? size : -size;
    std::int64_t peak = g_host_peak.load();
    // A failed exchange loads the current peak into peak, and the condition is tested again. With
    // now at 100 and peak read as 80, another thread storing 120 makes the exchange fail, peak
    // becomes 120 and the loop ends without lowering it. Frees skip the loop because they can't
    // raise the peak.
    while (add && now > peak && !g_host_peak.compare_exchange_weak(peak, now)) {
    }
}

void* allocate(std::size_t n) {
    // malloc(0) may return null, which would be taken for a failure here, while operator new has
    // to return a real pointer for size zero. Hence at least one byte.
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    account(p, true);
    return p;
}

void* allocate_aligned(std::size_t n, std::align_val_t a) {
    // The size is rounded up to a multiple of the alignment, as aligned_alloc asks for. For n =
    // 100 and an alignment of 64, (100 + 63) & ~63 gives 128. The mask works because alignments
    // are powers of two.
    void* p =
        std::aligned_alloc(static_cast<std::size_t>(a), (n + static_cast<std::size_t>(a) - 1) &
                                                            ~(static_cast<std::size_t>(a) - 1));
    if (p == nullptr) throw std::bad_alloc();
    account(p, true);
    return p;
}

// The size has to be read before free gives the block back. free accepts blocks from malloc and
// aligned_alloc alike, so one function serves all the delete operators below.
void release(void* p) {
    account(p, false);
    std::free(p);
}

}  // namespace

// Replacing the global operators covers the whole program, the emulator and the libraries linked
// into it included. Memory taken directly with malloc is not counted.
void* operator new(std::size_t n) {
    return allocate(n);
}
void* operator new[](std::size_t n) {
    return allocate(n);
}
// Reports failure by returning null instead of throwing, so it can't go through allocate.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    void* p = std::malloc(n == 0 ? 1 : n);
    account(p, true);
    return p;
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept {
    return operator new(n, t);
}
void* operator new(std::size_t n, std::align_val_t a) {
    return allocate_aligned(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a) {
    return allocate_aligned(n, a);
}
void operator delete(void* p) noexcept {
    release(p);
}
void operator delete[](void* p) noexcept {
    release(p);
}
// The size passed by the compiler is not needed, since release asks malloc for it. That keeps the
// sized and unsized forms in step.
void operator delete(void* p, std::size_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    release(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    release(p);
}

namespace {

namespace emu = q880::emu;
namespace tsup = q880::testsupport;

// --- the libusb table with device-side transfers marked ------------------------------

const TrelkUsbSeam* g_inner = nullptr;
// Sum over the bulk transfers of the current iteration. It is a plain variable, so transfers have
// to come one at a time.
std::chrono::steady_clock::duration g_device_time{};

// Everything the emulated device does (storing, checksums) happens inside a bulk
// transfer; its time and allocations are the device's, not the host's.
int marked_bulk_transfer(libusb_device_handle* h, unsigned char ep, unsigned char* data, int length,
                         int* transferred, unsigned int timeout) {
    // The flag goes up before the clock is read and comes down after the time is added, so
    // whatever the inner call allocates on this thread is booked to the device.
    t_in_device = true;
    const auto start = std::chrono::steady_clock::now();
    const int rc = g_inner->bulk_transfer(h, ep, data, length, transferred, timeout);
    g_device_time += std::chrono::steady_clock::now() - start;
    t_in_device = false;
    return rc;
}

// --- the package ----------------------------------------------------------------------

struct BenchPackage {
    std::filesystem::path path;
    std::uint64_t partition_bytes = 0;  // raw image bytes plus expanded sparse data
};

// Half of `total` as one raw image, half as a sparse image of 1 MiB RAW chunks with
// a FILL and a DONT_CARE after every eighth.
BenchPackage build_package(std::uint64_t total, const std::filesystem::path& dir) {
    // For a 64 MiB package half is 33554432 bytes, so the raw partition gets 65536 sectors of 512
    // bytes, just enough for its image.
    const std::uint64_t half = total / 2;
    tsup::TypicalPackageOptions o;
    tsup::PartitionPlan raw;
    raw.name = "system";
    raw.downloadfile = "system.fex";
    raw.size_sectors = half / 512;
    raw.generated_length = half;
    raw.generator = tsup::pattern_generator(1);

    tsup::PartitionPlan sparse;
    sparse.name = "rootfs";
    sparse.downloadfile = "rootfs.fex";
    // Twice the sectors of the raw half, because the fill and skipped blocks make the expanded
    // image larger than what is stored.
    sparse.size_sectors = half / 512 * 2;
    tsup::SparseSpec s;
    s.block_size = 4096;
    std::uint64_t stored = 0;
    // Each raw chunk counts 1 MiB plus 12 bytes for its chunk header. With half at 32 MiB the loop
    // stops after 31 chunks, as a 32nd would pass the limit by the headers' bytes. Fill and
    // DONT_CARE chunks are not counted in stored.
    for (int i = 0; stored + (1 << 20) <= half; ++i) {
        s.chunks.push_back(tsup::SparseChunk::raw_data(tsup::pattern_bytes(100 + i, 1 << 20)));
        stored += (1 << 20) + 12;
        // True for i = 7, 15, 23 and so on. 64 blocks of 4096 bytes make a 256 KiB fill, and 256
        // blocks make a 1 MiB gap.
        if (i % 8 == 7) {
            s.chunks.push_back(tsup::SparseChunk::fill(0xA5A5A5A5, 64));
            s.chunks.push_back(tsup::SparseChunk::dont_care(256));
        }
    }
    sparse.sparse = s;
    o.partitions = {raw, sparse};
    const auto pkg = tsup::typical_package(o);
    BenchPackage b;
    b.path = dir / ("bench-" + std::to_string(total >> 20) + ".img");
    pkg.write(b.path);
    b.partition_bytes = half;
    // DONT_CARE blocks are left out because no data is written for them. The 64 MiB package thus
    // has 32 MiB raw, 31 MiB of raw chunks and three fills of 256 KiB, 63.75 MiB in all.
    for (const auto& c : s.chunks) {
        if (c.kind == tsup::SparseChunk::Kind::Raw) b.partition_bytes += c.raw.size();
        if (c.kind == tsup::SparseChunk::Kind::Fill)
            b.partition_bytes += std::uint64_t{c.blocks} * s.block_size;
    }
    return b;
}

// Builds a package on the first request for its size and shares it afterwards, so the runs with
// and without verify read the same file. The returned reference stays good because std::map
// doesn't move its nodes when others are added.
const BenchPackage& package_of(std::uint64_t mib) {
    static std::map<std::uint64_t, BenchPackage> built;
    static const std::filesystem::path dir = [] {
        auto d = std::filesystem::temp_directory_path() /
                 ("kaldur-bench-flash-" + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                            ("kaldur-bench-flash-" + std::to_string(::getpid())),
                                        ec);
        });
        return d;
    }();
    auto it = built.find(mib);
    if (it == built.end()) it = built.emplace(mib, build_package(mib << 20, dir)).first;
    return it->second;
}

void BM_FlashPackage(benchmark::State& state) {
    const BenchPackage& package = package_of(static_cast<std::uint64_t>(state.range(0)));
    const bool verify = state.range(1) != 0;
    std::int64_t peak = 0;
    std::chrono::steady_clock::duration total{};
    std::chrono::steady_clock::duration device_time{};
    for (auto _ : state) {
        // Everything up to ResumeTiming is set-up: each iteration gets its own clock, bus and
        // device, so no state of an earlier flash carries over.
        state.PauseTiming();
        auto clock = std::make_shared<emu::VirtualClock>();
        auto bus = std::make_shared<emu::EmulatedBus>(clock);
        auto usb = std::make_unique<emu::FakeLibusb>(bus);
        // g_inner has to point at the fake's table before the flash starts, since
        // marked_bulk_transfer forwards through it. The table installed is a copy that differs in
        // this one entry.
        g_inner = usb->table();
        TrelkUsbSeam marked = *g_inner;
        marked.bulk_transfer = marked_bulk_transfer;
        trelk_usb_seam_install(&marked);
        (void)trelk::set_usb_backend(1);
        emu::DeviceConfig cfg;
        cfg.transcript = emu::TranscriptMode::off();
        auto device = std::make_shared<emu::EmulatedDevice>(cfg);
        bus->plug(device, 1, 3);

        kaldur::GlobalProgress::Options po;
        po.clock = [clock] { return clock->now(); };
        po.console =
            std::make_shared<kaldur::term::ConsoleArea>(kaldur::term::ConsoleArea::Options{});
        auto progress = std::make_shared<kaldur::GlobalProgress>(std::move(po));
        // Reset last, after the device, bus and progress objects exist, so their memory is not
        // part of the peak.
        g_host_live = 0;
        g_host_peak = 0;
        g_device_time = {};
        state.ResumeTiming();
        // A separate stopwatch beside the library's timer, because host_MBps needs a total from
        // which the device's time can be taken off.
        const auto started = std::chrono::steady_clock::now();

        kaldur::ImageReader reader;
        if (!kaldur::open_image(reader, package.path.string()))
            state.SkipWithError("open_image failed");
        kaldur::FlashOptions options;
        options.verify = verify;
        kaldur::FlashContext ctx(std::move(reader), options,
                                 kaldur::ProgressReporter(nullptr, progress, false, false));
        // The second callback moves the same clock that the first one reads, so code that waits
        // for a moment to come sees it arrive without real time passing.
        ctx.clock = kaldur::FlashClock{[clock] { return clock->now(); },
                                       [clock](kaldur::FlashDuration d) { clock->advance(d); }};
        auto result = kaldur::run_flash(ctx);
        total += std::chrono::steady_clock::now() - started;
        device_time += g_device_time;

        state.PauseTiming();
        if (!result) state.SkipWithError(result.error().message().c_str());
        // Keeps the worst iteration, not the last one.
        peak = std::max(peak, g_host_peak.load());
        // The fake's own table goes back in while usb still exists. The device, the fake and the
        // bus are then released outside the measured time.
        trelk_usb_seam_install(usb->table());
        device.reset();
        usb.reset();
        bus.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(package.partition_bytes) *
                            state.iterations());
    state.counters["host_peak_MiB"] = static_cast<double>(peak) / (1 << 20);
    // Throughput of the host side alone: the run's time less the device's time.
    const double host_seconds = std::chrono::duration<double>(total - device_time).count();
    // Counted in units of 1e6 bytes, unlike the MiB counters around it, which divide by 1 << 20.
    state.counters["host_MBps"] = static_cast<double>(package.partition_bytes) *
                                  static_cast<double>(state.iterations()) / 1e6 / host_seconds;
    state.counters["device_share"] = std::chrono::duration<double>(device_time).count() /
                                     std::chrono::duration<double>(total).count();
    state.counters["partition_MiB"] = static_cast<double>(package.partition_bytes) / (1 << 20);
}

// The order of the names is the order of range(0) and range(1). Comparing {64, 1} with {64, 0}
// shows what verification costs on the same package.
BENCHMARK(BM_FlashPackage)
    ->ArgNames({"package_MiB", "verify"})
    ->Args({64, 1})
    ->Args({64, 0})
    ->Args({256, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
