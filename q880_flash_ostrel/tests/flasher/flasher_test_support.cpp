/*
 * Turns console bytes into recorded events and moves them to and from golden files. A replay feeds
 * chunks to the assembler, which calls back for each finished line; the callback runs the parser
 * and files the events under that line. One progress state lives through the whole replay, so
 * later lines build on earlier ones.
 */
#include "flasher_test_support.hpp"

#include <cstdlib>
#include <fstream>

namespace ostrel::flasher::testing {

namespace {
Json event_json(const std::pair<std::string, Json>& e) {
    Json j = Json::object();
    j["event"] = e.first;
    j["payload"] = e.second;
    return j;
}
}  // namespace

WorkerPool& test_pool() {
    // Allocated once and never deleted, so no destructor runs at exit while workers may still
    // exist.
    static WorkerPool* pool = new WorkerPool(1);
    return *pool;
}

std::vector<std::string> RecordingApp::event_lines() const {
    std::vector<std::string> out;
    for (const auto& e : sink->events) out.push_back(event_json(e).dump());
    return out;
}

bool LineEvents::bar() const {
    // The size test comes first and guards events[0] for lines without events. The name test is
    // needed because a line that is only logged has one event too.
    return events.size() == 1 && events[0]["event"] == "flash:progress";
}

std::vector<LineEvents> replay_terminal_stream(std::string_view stream, std::size_t chunk,
                                               std::uint64_t firmware_bytes) {
    RecordingApp rec;
    FlashProgressState state = initial_flash_progress(firmware_bytes);
    LineAssembler assembler(LineAssembler::Split::Terminal);
    std::vector<LineEvents> out;
    auto on_line = [&](std::string_view line) {
        handle_flash_line(state, rec.app, line);
        LineEvents le{std::string(line), {}};
        for (const auto& e : rec.sink->events) le.events.push_back(event_json(e));
        // Emptying the sink after each line is what ties the next events to their own line.
        rec.clear();
        out.push_back(std::move(le));
    };
    // The chunk must not be zero, or the loop would not advance. substr shortens the last piece:
    // 10 bytes in chunks of 4 give 4, 4 and 2.
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        assembler.feed(stream.substr(at, chunk), on_line);
    }
    assembler.finish(on_line);
    return out;
}

std::vector<std::string> event_lines(const std::vector<LineEvents>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
        for (const auto& e : l.events) out.push_back(e.dump());
    }
    return out;
}

void write_text(const std::filesystem::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::vector<std::string> read_json_lines(const std::filesystem::path& path) {
    std::vector<std::string> out;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        // Blank lines are skipped, and a file that cannot be opened gives an empty vector, which
        // callers have to check for.
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

bool updating_goldens() {
    const char* v = std::getenv("OSTREL_UPDATE_GOLDENS");
    // Just the exact value "1" turns rewriting on; unset, empty or "true" leaves the golden files
    // alone.
    return v != nullptr && std::string_view(v) == "1";
}

}  // namespace ostrel::flasher::testing
