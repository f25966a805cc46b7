// Recording what the flasher parsers emit, and replaying a console byte stream through the
// line assembler the way the flash job's reader does.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/host.hpp"
#include "core/worker_pool.hpp"
#include "flasher/console_parser.hpp"
#include "test_support.hpp"

namespace ostrel::flasher::testing {

// One pool for every handle of the tests: a pool's workers outlive it by design.
WorkerPool& test_pool();

// An application handle whose events are recorded.
struct RecordingApp {
    std::shared_ptr<ostrel::testing::RecordingSink> sink =
        std::make_shared<ostrel::testing::RecordingSink>();
    AppHandle app{sink, AppInfo{}, std::nullopt, test_pool()};

    // Every event so far as one JSON line: {"event": name, "payload": {...}}.
    std::vector<std::string> event_lines() const;
    void clear() { sink->events.clear(); }
};

// The events of one console line, in order.
struct LineEvents {
    std::string line;
    std::vector<Json> events;  // {"event", "payload"}
    bool bar() const;          // a progress-bar line: one "flash:progress" and no log
};

// Feeds `stream` in chunks of `chunk` bytes through a terminal-mode assembler into
// handle_flash_line, starting from initial_flash_progress(firmware_bytes).
std::vector<LineEvents> replay_terminal_stream(std::string_view stream, std::size_t chunk,
                                               std::uint64_t firmware_bytes);
// The same, as JSON lines of the events only (the golden files' form).
std::vector<std::string> event_lines(const std::vector<LineEvents>& lines);

using ostrel::testing::read_text;
void write_text(const std::filesystem::path& path, std::string_view text);
std::vector<std::string> read_json_lines(const std::filesystem::path& path);

// Set OSTREL_UPDATE_GOLDENS=1 to rewrite the golden files from the current flasher.
bool updating_goldens();

}  // namespace ostrel::flasher::testing
