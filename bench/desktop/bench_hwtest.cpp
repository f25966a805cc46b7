// Wall time of a whole hardware self-test with both options on, through Debian's real adb client
// against a scripted healthy device (its screen switches 100 ms after each standby command), the
// standby item's 250 ms polls included. Target: under 10 s.
#include <benchmark/benchmark.h>

#include "adb_test_server/client.hpp"
#include "adb_test_server/q880_device.hpp"
#include "core/worker_pool.hpp"
#include "hwtest/suite.hpp"

namespace {

using namespace ostrel;

void BM_SelfTestHealthyDevice(benchmark::State& state) {
    adbtest::Script script;
    script.devices = {adbtest::q880_running_device("20080411")};
    auto harness = adbtest::Harness::start(std::move(script));
    if (!harness) {
        state.SkipWithError(harness.error().c_str());
        return;
    }
    WorkerPool pool;
    AppHandle app(nullptr, AppInfo{}, std::nullopt, pool);
    const ToolSettings settings{"", (*harness)->adb().string(), {}};
    const hwtest::HardwareTestOptions options{std::nullopt, true, true};
    std::uint64_t passed = 0, commands = 0;
    for (auto _ : state) {
        (*harness)->server().clear_log();
        auto report = hwtest::run_test_suite(app, settings, options);
        if (!report || report->passed != 7) {
            state.SkipWithError(report ? "an item did not pass" : report.error().c_str());
            break;
        }
        passed = report->passed;
        commands = (*harness)->server().shell_requests().size();
    }
    state.counters["items_passed"] = static_cast<double>(passed);
    state.counters["adb_runs"] = static_cast<double>(commands + 1);  // + the device listing
}
BENCHMARK(BM_SelfTestHealthyDevice)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
