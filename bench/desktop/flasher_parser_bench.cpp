// Console-output parser throughput on the kept stream of a real FEL-mode flash: the line
// assembler and handle_flash_line, the events built and handed to the host. The flasher
// redraws its bar at 10 Hz, so anything near a million lines a second never lags it.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "core/worker_pool.hpp"
#include "flasher/console_parser.hpp"

namespace {

using namespace ostrel;
using namespace ostrel::flasher;

std::string golden_stream() {
    std::ifstream in(std::string(OSTREL_FLASHER_GOLDEN_DIR) + "/flash_fel.pty", std::ios::binary);
    std::string s{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (s.empty()) throw std::runtime_error("golden stream missing");
    return s;
}

// What a window does with an event: writes it as JSON text.
class SerializingSink final : public EventSink {
  public:
    void emit_event(std::string_view, const Json& payload) override {
        bytes += payload.dump().size();
    }
    void send_channel(std::uint64_t, const Json&) override {}
    std::size_t bytes = 0;
};

void run(benchmark::State& state, std::shared_ptr<EventSink> sink) {
    const std::string stream = golden_stream();
    WorkerPool pool(1);
    AppHandle app(std::move(sink), AppInfo{}, std::nullopt, pool);
    std::size_t lines = 0;
    for (auto _ : state) {
        FlashProgressState progress = initial_flash_progress(718848);
        LineAssembler assembler(LineAssembler::Split::Terminal);
        auto on_line = [&](std::string_view line) {
            handle_flash_line(progress, app, line);
            ++lines;
        };
        // The reader's 2048-byte chunks.
        for (std::size_t at = 0; at < stream.size(); at += 2048) {
            assembler.feed(std::string_view(stream).substr(at, 2048), on_line);
        }
        assembler.finish(on_line);
        benchmark::DoNotOptimize(progress.percent);
    }
    state.counters["lines/s"] =
        benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<std::int64_t>(stream.size() * state.iterations()));
}

void BM_ParseFlashStream(benchmark::State& state) {
    run(state, nullptr);
}
BENCHMARK(BM_ParseFlashStream);

void BM_ParseFlashStreamSerialized(benchmark::State& state) {
    run(state, std::make_shared<SerializingSink>());
}
BENCHMARK(BM_ParseFlashStreamSerialized);

}  // namespace

BENCHMARK_MAIN();
