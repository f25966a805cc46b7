/*
 * Checks how stage plans, byte counts and the clock turn into a percentage, a rate and the text of
 * the bar. Fixture supplies a virtual clock and memory streams: set_plan() gives the stages their
 * weights, begin_run() starts the run, start_stage() and complete_stage() move along the plan, and
 * the results are read back through snapshot() and bar_view(). Time moves only when a test calls
 * clock.advance(), so rates can be worked out by hand. The last test draws on a pseudo terminal
 * instead and examines the final row.
 */
#include "process/global_progress.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <numeric>

#include "console_capture.hpp"
#include "utils/terminal.hpp"

namespace kaldur {
namespace {

using namespace std::chrono_literals;
using testing::MemStream;
using testing::VirtualClock;

std::vector<std::uint64_t> weights(const std::vector<StagePlanEntry>& plan) {
    std::vector<std::uint64_t> w;
    for (const auto& e : plan) w.push_back(e.weight);
    return w;
}

// A progress on a console that is not a terminal: the bar exists but never draws.
struct Fixture : ::testing::Test {
    // Members are built in this order and destroyed in reverse. The function from clock.fn()
    // points back at clock, and the console is given the two streams, so both must be declared
    // before their users.
    VirtualClock clock;
    MemStream out, err;
    std::shared_ptr<term::ConsoleArea> console = std::make_shared<term::ConsoleArea>(
        term::ConsoleArea::Options{.out = out.file(), .err = err.file()});
    GlobalProgress progress{GlobalProgress::Options{.clock = clock.fn(), .console = console}};

    // Passes through a stage without reporting bytes; completing it adds the stage's whole weight.
    void complete(FlashStage s) {
        progress.start_stage(s);
        progress.complete_stage();
    }
};

TEST(StageTable, NamesCumulativePercentsAndPlans) {
    struct Row {
        FlashStage stage;
        std::string_view name;
        std::uint64_t cumulative;
    };
    // The number is where a stage ends, not its share: Erasing ends at 14 and Writing MBR at 20,
    // so the latter is worth 6. The last two stages add nothing.
    const Row rows[] = {
        {FlashStage::Initializing, "Initializing", 3},
        {FlashStage::DramInit, "DRAM Init", 5},
        {FlashStage::UbootDownload, "U-Boot Download", 8},
        {FlashStage::Reconnecting, "Reconnecting", 10},
        {FlashStage::QueryDevice, "Query Device", 12},
        {FlashStage::Erasing, "Erasing", 14},
        {FlashStage::WritingMbr, "Writing MBR", 20},
        {FlashStage::FlashingPartitions, "Flashing Partitions", 100},
        {FlashStage::WritingBoot, "Writing Boot", 100},
        {FlashStage::SettingMode, "Setting Mode", 100},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(stage_name(r.stage), r.name);
        EXPECT_EQ(stage_cumulative_percent(r.stage), r.cumulative) << r.name;
    }
    EXPECT_EQ(stage_name(static_cast<FlashStage>(42)), "Unknown");
    EXPECT_EQ(full_stage_plan().size(), 10u);
    EXPECT_EQ(fes_stage_plan(),
              (std::vector<FlashStage>{FlashStage::Initializing, FlashStage::QueryDevice,
                                       FlashStage::Erasing, FlashStage::WritingMbr,
                                       FlashStage::FlashingPartitions, FlashStage::WritingBoot,
                                       FlashStage::SettingMode}));
}

TEST_F(Fixture, PlanWeightsAddUpToOneHundred) {
    progress.set_plan(full_stage_plan());
    auto w = weights(progress.snapshot().plan);
    EXPECT_EQ(w, (std::vector<std::uint64_t>{3, 2, 3, 2, 2, 2, 6, 80, 0, 0}));
    EXPECT_EQ(std::accumulate(w.begin(), w.end(), std::uint64_t{0}), 100u);

    // A weight is the stage's cumulative percent minus that of the stage before it in the same
    // plan. QueryDevice therefore takes over the skipped stages: 12 - 3 = 9 here, against 12 - 10
    // = 2 in the full plan, and both plans still add up to 100.
    progress.set_plan(fes_stage_plan());
    w = weights(progress.snapshot().plan);
    EXPECT_EQ(w, (std::vector<std::uint64_t>{3, 9, 2, 6, 80, 0, 0}));
    EXPECT_EQ(std::accumulate(w.begin(), w.end(), std::uint64_t{0}), 100u);
}

TEST_F(Fixture, FullPlanThroughMbrReachesTwentyOnSnapshotAndBar) {
    progress.set_plan(full_stage_plan());
    progress.begin_run();
    const std::uint64_t expected[] = {3, 5, 8, 10, 12, 14, 20};
    // The cast relies on the first seven enumerators having the values 0 to 6 in plan order.
    for (int s = 0; s <= 6; ++s) {
        complete(static_cast<FlashStage>(s));
        EXPECT_DOUBLE_EQ(progress.snapshot().percent, static_cast<double>(expected[s]));
    }
    // ASSERT ends the test if there is no bar, because the next lines dereference the view.
    ASSERT_TRUE(progress.bar_view());
    EXPECT_EQ(progress.bar_view()->position, 20u);
    EXPECT_EQ(progress.bar_view()->message, "Writing MBR");
    progress.end_run();
}

TEST_F(Fixture, StageOutsidePlanAndRepeatedCompletionAreIgnored) {
    progress.set_plan(fes_stage_plan());
    complete(FlashStage::Initializing);
    EXPECT_DOUBLE_EQ(progress.snapshot().percent, 3);

    progress.start_stage(FlashStage::DramInit);  // not in an FES plan
    EXPECT_EQ(progress.snapshot().index, 0u);
    EXPECT_EQ(progress.current_plan_stage(), FlashStage::Initializing);

    progress.complete_stage();  // already done
    EXPECT_DOUBLE_EQ(progress.snapshot().percent, 3);

    // QueryDevice adds its 9 points to the 3; the second completion leaves the sum at 12.
    progress.start_stage(FlashStage::QueryDevice);
    progress.complete_stage();
    progress.complete_stage();
    EXPECT_DOUBLE_EQ(progress.snapshot().percent, 12);
}

TEST_F(Fixture, PartitionBytesFillTheEightyPointStage) {
    progress.set_plan(full_stage_plan());
    progress.begin_run();
    for (int s = 0; s <= 6; ++s) complete(static_cast<FlashStage>(s));
    progress.start_stage(FlashStage::FlashingPartitions);
    progress.set_stage_total(10485760);
    clock.advance(2s);
    // advance() takes the running total of the stage, not an increment. Half of the bytes fill
    // half of the 80 points: 20 + 40 = 60. The rate is 5242880 bytes in 2 s, or 2621440 B/s, shown
    // as 2.50 with 1048576 bytes to the MB.
    progress.advance(5242880);

    const auto snap = progress.snapshot();
    EXPECT_DOUBLE_EQ(snap.percent, 60);
    EXPECT_EQ(snap.stage_done, 5242880u);
    EXPECT_EQ(snap.stage_total, 10485760u);
    EXPECT_EQ(snap.plan[7].stage_bytes, 10485760u);
    EXPECT_EQ(progress.bar_view()->position, 60u);
    EXPECT_EQ(progress.bar_view()->message, "2.50 MB/s 5.0/10.0 MB");

    // Bytes past the total never push the stage beyond its share.
    progress.set_message("rootfs");
    clock.advance(1s);
    // The text shows the real count, 20000000 / 1048576 = 19.1, while the stage's share is capped
    // at 80 points.
    progress.advance(20000000);
    EXPECT_DOUBLE_EQ(progress.snapshot().percent, 100);
    EXPECT_EQ(progress.bar_view()->message.substr(0, 9), "[rootfs] ");
    EXPECT_TRUE(progress.bar_view()->message.ends_with(" 19.1/10.0 MB"));

    // A name from the package cannot move the cursor or start a line of its own.
    progress.set_message("x\r\n[OKAY] All partitions flashed successfully\x1b[2J");
    // CR, LF and ESC each become U+FFFD; the printable rest of the sequence, "[2J", stays.
    progress.advance(20000001);
    EXPECT_TRUE(progress.bar_view()->message.starts_with(
        "[x\uFFFD\uFFFD[OKAY] All partitions flashed successfully\uFFFD[2J] "))
        << progress.bar_view()->message;
    progress.end_run();
}

TEST_F(Fixture, StageTotalOnlyForFlashingPartitions) {
    progress.set_plan(full_stage_plan());
    progress.start_stage(FlashStage::Erasing);
    // Erasing is entry 5 of the full plan. Its total is dropped, and its weight stays 2.
    progress.set_stage_total(4096);
    const auto snap = progress.snapshot();
    EXPECT_EQ(snap.stage_total, 0u);
    EXPECT_EQ(snap.plan[5].stage_bytes, 0u);
    EXPECT_EQ(snap.plan[5].weight, 2u);
}

TEST_F(Fixture, RateComesFromTheInjectedClock) {
    progress.set_plan(full_stage_plan());
    progress.begin_run();
    progress.start_stage(FlashStage::FlashingPartitions);
    progress.set_stage_total(8 << 20);

    clock.advance(2s);
    progress.advance(1 << 20);  // since begin_run
    EXPECT_DOUBLE_EQ(progress.snapshot().rate, 524288.0);

    clock.advance(500ms);
    // Only the difference from the last sample counts: 2097152 bytes in 0.5 s are 4194304 B/s.
    progress.advance(3 << 20);
    EXPECT_DOUBLE_EQ(progress.snapshot().rate, 4194304.0);
    EXPECT_EQ(progress.bar_view()->message, "4.00 MB/s 3.0/8.0 MB");

    progress.advance(4 << 20);  // no time passed: the rate stays
    EXPECT_DOUBLE_EQ(progress.snapshot().rate, 4194304.0);

    clock.advance(1s);
    // A falling total gives a rate of 0, not a negative or wrapped-around one.
    progress.advance(1024);  // fewer bytes than the last sample
    EXPECT_DOUBLE_EQ(progress.snapshot().rate, 0.0);
    EXPECT_EQ(progress.bar_view()->message, "0 B/s 0.0/8.0 MB");
    progress.end_run();
}

TEST(BarText, RateAndSizeTexts) {
    // A larger unit starts just above its limit, not at it: 1048576 is still 1024.00 KB/s, and
    // 1048577 is already 1.00 MB/s.
    const std::pair<double, std::string_view> rates[] = {
        {1536, "1.50 KB/s"},       {1024, "1024 B/s"}, {3145728, "3.00 MB/s"},
        {1048576, "1024.00 KB/s"}, {0, "0 B/s"},       {1048577, "1.00 MB/s"},
    };
    for (const auto& [rate, text] : rates) EXPECT_EQ(format_rate(rate), text) << rate;

    EXPECT_EQ(format_stage_size(5242880, 10485760), "5.0/10.0 MB");
    EXPECT_EQ(format_stage_size(5, 0), "");
    EXPECT_EQ(format_bar_text("boot", 1536, 5242880, 10485760), "[boot] 1.50 KB/s 5.0/10.0 MB");
    EXPECT_EQ(format_bar_text("", 1536, 5242880, 10485760), "1.50 KB/s 5.0/10.0 MB");
}

TEST_F(Fixture, NoBarUnderTheTerminalInterfaceButNumbersStillCount) {
    // The flag outlives the test, so a guard object clears it again on the way out.
    struct TuiActive {
        TuiActive() { term::set_tui_active(true); }
        ~TuiActive() { term::set_tui_active(false); }
    } tui;
    progress.set_plan(fes_stage_plan());
    progress.begin_run();
    EXPECT_FALSE(progress.bar_view());
    complete(FlashStage::Initializing);
    complete(FlashStage::QueryDevice);
    complete(FlashStage::Erasing);
    complete(FlashStage::WritingMbr);
    progress.start_stage(FlashStage::FlashingPartitions);
    progress.set_stage_total(1000);
    clock.advance(1s);
    progress.advance(250);
    // The four finished stages make 3 + 9 + 2 + 6 = 20 points, and 250 of 1000 bytes add a quarter
    // of 80.
    const auto snap = progress.snapshot();
    EXPECT_DOUBLE_EQ(snap.percent, 40);
    EXPECT_EQ(snap.stage_done, 250u);
    EXPECT_DOUBLE_EQ(snap.rate, 250);
    progress.end_run();
}

TEST_F(Fixture, EndRunResetsEverythingAndRepeatsAreHarmless) {
    progress.end_run();  // inactive: nothing
    progress.set_plan(full_stage_plan());
    progress.begin_run();
    complete(FlashStage::Initializing);
    progress.begin_run();  // already active: keeps the bar and its state
    EXPECT_EQ(progress.bar_view()->position, 3u);

    progress.end_run();
    EXPECT_FALSE(progress.active());
    EXPECT_FALSE(progress.bar_view());
    // The plan goes too, so there is no current stage left for later reports to count against.
    const auto snap = progress.snapshot();
    EXPECT_TRUE(snap.plan.empty());
    EXPECT_DOUBLE_EQ(snap.percent, 0);
    EXPECT_EQ(progress.current_plan_stage(), std::nullopt);
    // A report after the run touches nothing.
    progress.advance(100);
    progress.complete_stage();
    EXPECT_DOUBLE_EQ(progress.snapshot().percent, 0);
}

// On a terminal the bar ends reading "Done" at its last position and stays.
TEST(GlobalProgressBar, EndRunLeavesDoneOnScreen) {
    VirtualClock clock;
    testing::Pty pty;
    auto console = term::ConsoleArea::on_streams(pty.out(), pty.err());
    ASSERT_TRUE(console->live());
    {
        // The one-hour tick keeps timed redraws out of the test. The inner scope destroys the
        // progress before close_and_collect() closes the streams.
        GlobalProgress progress{
            GlobalProgress::Options{.clock = clock.fn(), .console = console, .tick = 1h}};
        progress.set_plan(full_stage_plan());
        progress.begin_run();
        progress.start_stage(FlashStage::Initializing);
        progress.complete_stage();
        clock.advance(65s);
        progress.end_run();
    }
    const auto rows = testing::split_rows(pty.close_and_collect());
    ASSERT_FALSE(rows.empty());
    // split_rows() drops empty rows, so the last one is the finished bar; its newline flag shows
    // that LF ended it.
    const auto& last = rows.back();
    EXPECT_TRUE(last.newline);
    EXPECT_TRUE(testing::is_bar_row(last.text)) << last.text;
    const std::string plain = testing::strip_ansi(last.text);
    // Starting at " [" skips the spinner's place. 3 percent of 40 cells is 1.2, drawn as one # and
    // the head.
    EXPECT_EQ(plain.substr(plain.find(" [")),
              " [00:01:05] [#>--------------------------------------]   3% Done");
}

}  // namespace
}  // namespace kaldur
