// The flash job against the real kaldurcli and an emulated device: how long from the command to
// the flasher's first console line, and what the desktop side costs in CPU while the flasher
// writes a 64 MiB partition, as a share of the flasher's own CPU time.
//
// Runs under usb-emulator, which its children inherit, with one device per run (a flashed device
// reboots and leaves the bus); flash_job_bench.sh starts it so:
//   usb-emulator --devices RUNS --reenum-delay 100 --dram-polls 1 -- bench_flash_job KALDURCLI RUNS
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/app_state.hpp"
#include "core/host.hpp"
#include "core/worker_pool.hpp"
#include "flasher/flash_job.hpp"
#include "package_builder.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace tsup = q880::testsupport;

double cpu_seconds(int who) {
    rusage u{};
    ::getrusage(who, &u);
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return secs(u.ru_utime) + secs(u.ru_stime);
}

// Serialises every event as a host would, and notes when the flasher starts and first speaks.
class TimingSink final : public ostrel::EventSink {
  public:
    void emit_event(std::string_view event, const ostrel::Json& payload) override {
        const std::string text = payload.dump();  // what a host sends to the page
        std::lock_guard lock(mutex_);
        bytes += text.size();
        ++events;
        if (event == "flash:progress" && payload["stage"] == "start") {
            flasher_start = Clock::now();
            self_at_start = cpu_seconds(RUSAGE_SELF);
            children_at_start = cpu_seconds(RUSAGE_CHILDREN);
        } else if (event == "flash:log" && flasher_start && !first_line) {
            first_line = Clock::now();
        }
    }
    void send_channel(std::uint64_t, const ostrel::Json&) override {}

    std::mutex mutex_;
    std::optional<Clock::time_point> flasher_start, first_line;
    double self_at_start = 0, children_at_start = 0;
    std::size_t bytes = 0, events = 0;
};

struct Run {
    double to_first_line_ms;  // from the command
    double spawn_to_first_line_ms;
    double desktop_cpu_s;
    double flasher_cpu_s;
    double wall_s;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s KALDURCLI [RUNS]\n", argv[0]);
        return 2;
    }
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const fs::path dir =
        fs::temp_directory_path() / ("bench-flash-job-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    tsup::TypicalPackageOptions options;
    tsup::PartitionPlan bulk;
    bulk.name = "bulk";
    bulk.downloadfile = "bulk.fex";
    bulk.generated_length = 64ull << 20;
    bulk.size_sectors = bulk.generated_length / 512 + 2048;
    bulk.generator = tsup::pattern_generator(64);
    options.partitions.insert(options.partitions.end() - 1, bulk);
    tsup::typical_package(options).write(dir / "fw.img");

    ostrel::WorkerPool pool(2);
    std::vector<Run> results;
    for (int i = 0; i < runs; ++i) {
        auto sink = std::make_shared<TimingSink>();
        ostrel::AppHandle app(sink, ostrel::AppInfo{}, std::nullopt, pool);
        ostrel::AppState state;
        ostrel::flasher::FlashRequest request;
        request.firmware_path = (dir / "fw.img").string();
        request.mode = "full_erase";
        request.verify = true;
        request.auto_enter_efex = false;
        request.backend = "auto";
        // No adb listing: the real client would start a server of its own.
        const ostrel::ToolSettings settings{argv[1], "/bin/true", {}};
        ostrel::flasher::FlasherEnvironment env;
        const auto began = Clock::now();
        auto result = ostrel::flasher::run_flash_job(request, app, settings, state, env);
        const auto ended = Clock::now();
        if (!result || !result->ok) {
            std::fprintf(stderr, "run %d failed: %s\n", i + 1,
                         result ? result->summary.c_str() : result.error().c_str());
            return 1;
        }
        std::lock_guard lock(sink->mutex_);
        if (!sink->first_line) {
            std::fprintf(stderr, "run %d: no flasher line seen\n", i + 1);
            return 1;
        }
        auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
        results.push_back(Run{ms(*sink->first_line - began),
                              ms(*sink->first_line - *sink->flasher_start),
                              cpu_seconds(RUSAGE_SELF) - sink->self_at_start,
                              cpu_seconds(RUSAGE_CHILDREN) - sink->children_at_start,
                              std::chrono::duration<double>(ended - began).count()});
        std::printf("run %d: %zu events (%zu bytes of JSON)\n", i + 1, sink->events, sink->bytes);
    }
    fs::remove_all(dir);

    auto median = [&](auto field) {
        std::vector<double> v;
        for (const Run& r : results) v.push_back(field(r));
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double desktop = median([](const Run& r) { return r.desktop_cpu_s; });
    const double flasher = median([](const Run& r) { return r.flasher_cpu_s; });
    std::printf("median of %d runs (64 MiB partition, pseudo terminal):\n", runs);
    std::printf("  command to the flasher's first line: %.1f ms (spawn to first line %.1f ms)\n",
                median([](const Run& r) { return r.to_first_line_ms; }),
                median([](const Run& r) { return r.spawn_to_first_line_ms; }));
    std::printf("  whole job: %.2f s\n", median([](const Run& r) { return r.wall_s; }));
    std::printf("  CPU while the flasher runs: desktop %.3f s, flasher %.3f s, share %.2f %%\n",
                desktop, flasher, flasher > 0 ? 100.0 * desktop / flasher : 0.0);
    return 0;
}
