// Snapshots and log lines: their JSON form, what they carry from the state, and that a failing
// host never stops the run.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "flasher/console_parser.hpp"
#include "flasher/flash_progress.hpp"
#include "flasher_test_support.hpp"

namespace ostrel::flasher {
namespace {

using testing::RecordingApp;

// Pins which fields of a snapshot come from the call and which from the state. Stage, label,
// percent, active, success and message are arguments, while firmware_bytes, the partition fields,
// transferred_bytes and elapsed_text are read from the state at the time of the call.
TEST(EmitFlashProgress, SnapshotTakesItsArgumentsAndTheCarriedFields) {
    RecordingApp rec;
    FlashProgressState state = initial_flash_progress(718848);
    EXPECT_EQ(state.stage, "prepare");
    EXPECT_EQ(state.percent, 2);
    emit_flash_progress(state, rec.app, "prepare", "准备中", 3, true, std::nullopt, "开始");
    state.percent = 76;
    state.partition_name = "boot";
    state.partition_bytes = 98404;
    state.transferred_bytes = 512;
    state.elapsed_text = "00:00:04";
    emit_flash_progress(state, rec.app, "error", "失败", 0, false, false, "a \"q\" \\ \x01 line");
    emit_flash_progress(state, rec.app, "done", "完成", 100, false, true, "");
    ASSERT_EQ(rec.sink->events.size(), 3u);
    for (const auto& e : rec.sink->events) EXPECT_EQ(e.first, "flash:progress");
    // Comparing the dumped text rather than single fields also fixes the key order, and shows that
    // values not yet known are written as null instead of being left out.
    EXPECT_EQ(rec.sink->events[0].second.dump(),
              R"({"stage":"prepare","stage_label":"准备中","percent":3,"active":true,)"
              R"("success":null,"message":"开始","firmware_bytes":718848,"partition_name":null,)"
              R"("partition_bytes":null,"transferred_bytes":null,"elapsed_text":null})");
    // The state's 76 never replaces the job's 0.
    EXPECT_EQ(rec.sink->events[1].second.dump(),
              R"({"stage":"error","stage_label":"失败","percent":0,"active":false,)"
              R"("success":false,"message":"a \"q\" \\ \u0001 line","firmware_bytes":718848,)"
              R"("partition_name":"boot","partition_bytes":98404,"transferred_bytes":512,)"
              R"("elapsed_text":"00:00:04"})");
    EXPECT_EQ(rec.sink->events[2].second["success"], true);
}

TEST(EmitFlashLog, WritesLevelThenLine) {
    RecordingApp rec;
    emit_flash_log(rec.app, "warn", "[WARN] x");
    ASSERT_EQ(rec.sink->events.size(), 1u);
    EXPECT_EQ(rec.sink->events[0].first, "flash:log");
    EXPECT_EQ(rec.sink->events[0].second.dump(), R"({"level":"warn","line":"[WARN] x"})");
}

// Fails in two ways: dump() throws by itself for a payload that is not valid UTF-8, and any other
// payload reaches the runtime_error. Both have to be swallowed by the emitting functions.
class RefusingSink final : public EventSink {
  public:
    void emit_event(std::string_view, const Json& payload) override {
        (void)payload.dump();  // a line that is no UTF-8 cannot be written either
        throw std::runtime_error("no window");
    }
    void send_channel(std::uint64_t, const Json&) override {}
};

TEST(EmitFlashProgress, EmissionErrorsAreDropped) {
    AppHandle app(std::make_shared<RefusingSink>(), AppInfo{}, std::nullopt, testing::test_pool());
    // A handle with a null sink stands for a host that has nowhere to deliver events.
    AppHandle no_window(nullptr, AppInfo{}, std::nullopt, testing::test_pool());
    FlashProgressState state = initial_flash_progress(1);
    for (const AppHandle* a : {&app, &no_window}) {
        EXPECT_NO_THROW(emit_flash_progress(state, *a, "x", "y", 1, true, std::nullopt, "z"));
        EXPECT_NO_THROW(emit_flash_log(*a, "info", "bad \xff utf-8"));
        EXPECT_NO_THROW(handle_flash_line(state, *a, "[INFO] Loading firmware: fw.img"));
    }
    // The state began at "prepare", so "load" can only come from handle_flash_line, which updated
    // the state although its events could not be delivered.
    EXPECT_EQ(state.stage, "load");  // the parser went on
}

// Two readers (the piped mode's standard output and standard error) feed one state: each
// line's events stay together and every snapshot is whole.
TEST(FlashConsoleFeed, TwoReadersNeverInterleaveTheEventsOfALine) {
    RecordingApp rec;
    auto cell = std::make_shared<FlashProgressCell>(initial_flash_progress(100));
    auto reader = [&](std::string name) {
        // Each reader owns its feed, so half-read lines of the two streams cannot mix; only the
        // cell and the application handle are shared.
        FlashConsoleFeed feed(LineAssembler::Split::Pipe, cell, rec.app);
        for (int i = 0; i < 200; ++i) {
            // One round gives three events: a log and a snapshot for the partition line, then a
            // lone snapshot for the bar line. Two readers of 200 rounds make the 1200 expected
            // below.
            feed.feed("[INFO] Flashing partition: " + name + " (100 bytes at sector 1)\n");
            feed.feed("[00:00:01] [#>-] 40% x\n");
        }
        feed.finish();
    };
    std::thread a(reader, "alpha");
    std::thread b(reader, "beta");
    // Both threads must have ended before the recorded events are read, since the checks below
    // take no lock.
    a.join();
    b.join();
    const auto& events = rec.sink->events;
    ASSERT_EQ(events.size(), 2u * 200u * 3u);
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i].first != "flash:log") continue;
        ASSERT_LT(i + 1, events.size());
        // The event right after a log must be the snapshot of the same line. Had the other reader
        // cut in, an "alpha" log could be followed by a "beta" snapshot, or by a bar's snapshot.
        const auto& stage = events[i + 1].second;
        EXPECT_EQ(stage["stage"], "write");
        EXPECT_EQ(stage["message"], events[i].second["line"]);
        // Rebuilding the line from partition_name catches a snapshot whose message comes from one
        // reader and whose partition comes from the other.
        EXPECT_EQ("[INFO] Flashing partition: " + stage["partition_name"].get<std::string>() +
                      " (100 bytes at sector 1)",
                  stage["message"]);
    }
}

}  // namespace
}  // namespace ostrel::flasher
