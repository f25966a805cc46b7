// Asset lookups and decompression (every page request) and a quick command's round trip
// through the dispatcher and the worker pool.
#include <benchmark/benchmark.h>

#include "core/commands.hpp"
#include "core/inline_commands.hpp"
#include "core/worker_pool.hpp"
#include "dispatch_wait.hpp"
#include "shell/asset_table.hpp"

namespace {

using namespace ostrel;

// Measures three costs of the desktop program: finding an embedded asset by path, unpacking the
// largest one, and a command's trip to the worker pool and back. Each benchmark prepares its
// inputs before the timed loop, so the path copies, the search for the largest asset and the start
// of the pool stay out of the figures. The two asset benchmarks need at least one embedded entry,
// as they divide by the count or read the first.
void BM_FindAsset(benchmark::State& state) {
    const auto& map = assets::embedded_assets().map;
    std::vector<std::string> paths;
    for (const auto& e : map.entries) paths.emplace_back(e.path);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(assets::find_asset(map, paths[i++ % paths.size()]));
    }
}
BENCHMARK(BM_FindAsset);

void BM_GetLargestAsset(benchmark::State& state) {
    const auto& map = assets::embedded_assets().map;
    const assets::AssetEntry* largest = &map.entries[0];
    for (const auto& e : map.entries) {
        if (e.size > largest->size) largest = &e;
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto body = assets::get_asset(map, largest->path);
        bytes += body ? body->size() : 0;
        benchmark::DoNotOptimize(body);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.SetLabel(std::string(largest->path));
}
BENCHMARK(BM_GetLargestAsset);

void BM_DispatchGetSettings(benchmark::State& state) {
    // Declared first so that it is destroyed last, after the app handle that was given it.
    WorkerPool pool;
    AppHandle app(nullptr, AppInfo{}, std::nullopt, pool);
    AppState app_state;
    app_state.tool_settings.replace(ToolSettings{"/opt/kaldurcli", "/opt/adb", {"/fw/a", "/fw/b"}});
    Dispatcher dispatcher(app, app_state, core_command_registry());
    for (auto _ : state) {
        CommandResult out = bench::dispatch_and_wait(dispatcher, "get_settings", Json::object());
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_DispatchGetSettings);

}  // namespace

BENCHMARK_MAIN();
