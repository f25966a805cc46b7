// Fuzz: the flasher's console output as a flash run reads it. The bytes are cut into lines as a
// pseudo terminal and as a pipe deliver them, in chunks whose sizes come from the input; each
// line goes into the run's progress state and the page's events. The lines must not depend on
// where the chunks end, the percent never goes down nor above 100, and every event is valid JSON
// text.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/worker_pool.hpp"
#include "flasher/console_parser.hpp"
#include "fuzz_text_checks.hpp"

namespace {

using namespace ostrel;
using flasher::LineAssembler;

class CheckingSink final : public EventSink {
  public:
    void emit_event(std::string_view, const Json& payload) override {
        fuzz::require_clean_json(payload);
        if (payload.contains("percent")) fuzz::require(payload["percent"].get<unsigned>() <= 100);
    }
    void send_channel(std::uint64_t, const Json&) override {}
};

std::vector<std::string> lines_of(LineAssembler::Split split, std::string_view bytes,
                                  bool chunked) {
    LineAssembler assembler(split);
    std::vector<std::string> lines;
    auto keep = [&](std::string_view line) { lines.emplace_back(line); };
    if (!chunked) {
        assembler.feed(bytes, keep);
    } else {
        // Chunk sizes 1..61 from the bytes themselves, so the cuts move as the input does.
        std::size_t at = 0;
        for (std::size_t k = 0; at < bytes.size(); ++k) {
            const std::size_t n = 1 + static_cast<unsigned char>(bytes[k % bytes.size()]) % 61;
            assembler.feed(bytes.substr(at, n), keep);
            at += std::min(n, bytes.size() - at);
        }
    }
    assembler.finish(keep);
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static WorkerPool pool(1);
    static const AppHandle app(std::make_shared<CheckingSink>(), AppInfo{}, std::nullopt, pool);
    const std::string_view bytes = fuzz::as_text(data, size);
    for (const auto split : {LineAssembler::Split::Terminal, LineAssembler::Split::Pipe}) {
        const std::vector<std::string> lines = lines_of(split, bytes, false);
        fuzz::require(lines == lines_of(split, bytes, true));
        flasher::FlashProgressState state = flasher::initial_flash_progress(1 << 20);
        for (const std::string& line : lines) {
            const std::uint8_t before = state.percent;
            flasher::handle_flash_line(state, app, line);
            fuzz::require(state.percent >= before && state.percent <= 100);
        }
    }
    return 0;
}
