// The kept console streams of real flash runs, fed through the line assembler in chunks of
// 1, 7 and 4096 bytes, give exactly the kept events.
#include <gtest/gtest.h>

#include "flash_streams.hpp"

namespace ostrel::flasher::testing {
namespace {

class FlashStream : public ::testing::TestWithParam<FlashRun> {};

TEST_P(FlashStream, GivesTheKeptEventsWhateverTheChunking) {
    const FlashRun& run = GetParam();
    const std::string stream = read_text(stream_path(run));
    // An unreadable or empty golden file stops the test here, before a replay of nothing could be
    // compared with nothing.
    ASSERT_FALSE(stream.empty()) << stream_path(run);
    const std::vector<std::string> want = read_json_lines(events_path(run));
    ASSERT_FALSE(want.empty()) << events_path(run);
    // One byte at a time splits every multi-byte character and escape sequence, 7 puts the cuts at
    // shifting places, and 4096 delivers many lines in one piece.
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        const auto lines = replay_terminal_stream(stream, chunk, kFirmwareBytes);
        // The stream is fixed here, so percent, elapsed time and byte counts are compared too,
        // unlike in the comparison with a fresh run.
        EXPECT_EQ(event_lines(lines), want);
        expect_sound_progress(lines);
    }
}

// Reads only the kept event files and replays nothing, so it checks that the goldens themselves
// tell the right ending for each run's exit code.
TEST(FlashStream, EachRunEndsAsTheFlasherEnded) {
    auto last_progress = [](const std::vector<std::string>& events) {
        // Searches from the back, because log events may follow the last snapshot.
        for (auto it = events.rbegin(); it != events.rend(); ++it) {
            const Json e = Json::parse(*it);
            if (e["event"] == "flash:progress") return e["payload"];
        }
        return Json();
    };
    auto logged = [](const std::vector<std::string>& events, const std::string& level,
                     const std::string& line) {
        for (const auto& s : events) {
            const Json e = Json::parse(s);
            if (e["event"] == "flash:log" && e["payload"]["level"] == level &&
                e["payload"]["line"] == line) {
                return true;
            }
        }
        return false;
    };
    for (const FlashRun& run : flash_runs()) {
        SCOPED_TRACE(run.name);
        const auto events = read_json_lines(events_path(run));
        const Json last = last_progress(events);
        if (run.exit_code == 0) {
            EXPECT_EQ(last["stage"], "done");
            EXPECT_EQ(last["percent"], 100);
            EXPECT_TRUE(logged(events, "ok", "[OKAY] All partitions flashed successfully"));
        } else {
            // After the unplug the last snapshot still names "boot", the partition being written,
            // and its percent stays below 100. The failure itself shows in the log events.
            EXPECT_NE(last["stage"], "done");
            EXPECT_LT(last["percent"].get<int>(), 100);
            EXPECT_EQ(last["partition_name"], "boot");
            EXPECT_TRUE(logged(events, "error",
                               "[ERRO] Flash failed: USB transfer error: USB transfer failed"));
            EXPECT_TRUE(logged(events, "error", "Error: USB transfer error: USB transfer failed"));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, FlashStream, ::testing::ValuesIn(flash_runs()),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace ostrel::flasher::testing
