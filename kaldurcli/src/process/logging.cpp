/*
 * Holds the one installed sink and the maximum level in two atomics, so log calls from several
 * threads read them without a lock.
 */
#include "process/logging.hpp"

#include <atomic>

namespace kaldur::logging {

namespace {

// Written once by set_logger and never released, so readers need no lock.
std::atomic<Sink*> g_sink{nullptr};
// Starts at Off, so records are dropped until set_max_level is called, even with a sink installed.
std::atomic<std::uint8_t> g_max_level{static_cast<std::uint8_t>(LevelFilter::Off)};

}  // namespace

tl::expected<void, SetLoggerError> set_logger(std::unique_ptr<Sink> sink) {
    Sink* expected = nullptr;
    // The exchange succeeds only while g_sink is null; a refused sink is destroyed with the
    // parameter.
    if (!sink || !g_sink.compare_exchange_strong(expected, sink.get()))
        return tl::unexpected(SetLoggerError{});
    (void)sink.release();  // lives until the process ends
    return {};
}

void set_max_level(LevelFilter filter) {
    g_max_level.store(static_cast<std::uint8_t>(filter));
}

LevelFilter max_level() {
    return static_cast<LevelFilter>(g_max_level.load());
}

bool would_log(Level level) {
    return static_cast<std::uint8_t>(level) <= g_max_level.load() && g_sink.load() != nullptr;
}

void log(Level level, std::string_view target, std::string_view message) {
    if (static_cast<std::uint8_t>(level) > g_max_level.load()) return;
    Sink* sink = g_sink.load();
    if (sink == nullptr) return;
    sink->log(Record{Metadata{level, target}, message});
}

}  // namespace kaldur::logging
