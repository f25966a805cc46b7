/*
 * Runs one scripted flash through a ProgressReporter and checks its two outlets: events handed to
 * a callback or channel, and tagged lines printed on a console. The reporter works over a shared
 * GlobalProgress that holds plan, stage and byte counts, and some tests read that state back to
 * see whether an event leaves before or after the change it reports. Time comes from a
 * VirtualClock, so percentages and rates are exact. Call order matters: the plan comes first, a
 * stage starts before its bytes are counted, and a byte total is stored in the partition stage
 * only.
 */
#include "process/progress_reporter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "console_capture.hpp"
#include "process/console_lines.hpp"

namespace kaldur {
namespace {

using namespace std::chrono_literals;
using testing::MemStream;
using testing::VirtualClock;
using E = ProgressEvent;

struct Recorder {
    std::mutex mutex;
    std::vector<ProgressEvent> events;
    // The lambda keeps a pointer to this Recorder, so the Recorder must outlive the calls made
    // through the reporter. The tests declare rec before the reporter, which gives that order.
    ProgressReporter::Callback callback() {
        return [this](ProgressEvent e) {
            std::lock_guard lock(mutex);
            events.push_back(std::move(e));
        };
    }
};

// Switches the process flag for one scope. The destructor turns it off instead of restoring the
// earlier value, so a nested VerboseFlag would also end the effect of the outer one.
struct VerboseFlag {
    explicit VerboseFlag(bool on) { set_verbose(on); }
    ~VerboseFlag() { set_verbose(false); }
};

// One flash of a device already in FES mode, partition mode, as the engine reports it.
void scripted_run(const ProgressReporter& r, VirtualClock& clock) {
    r.report_info("Device mode: Srv");
    r.set_plan(fes_stage_plan());
    // start_bar and finish_bar send no event of their own; they matter to the console alone. The
    // expected event list therefore goes straight from Plan to StageStart.
    r.start_bar();
    r.start_stage(FlashStage::Initializing);
    r.report_info("FES data loaded (1234 bytes)");
    // Sends two events: StageDone, then a Snapshot with the new percentage. The finished stages of
    // this run add 3, 9, 6 and 80, and the last two add nothing, so the run ends at 98 and not at
    // 100.
    r.finish_stage();
    r.start_stage(FlashStage::QueryDevice);
    r.report_debug("Storage type: 1");
    r.finish_stage();
    r.start_stage(FlashStage::WritingMbr);
    r.report_success("MBR verified successfully");
    r.finish_stage();
    r.start_stage(FlashStage::FlashingPartitions);
    // Has to follow the start of the partition stage, because a total set during another stage is
    // sent but not stored.
    r.set_total_bytes(1048576);
    r.set_stage_message("boot");
    r.report_info("Flashing partition: boot (1048576 bytes at sector 32800)");
    clock.advance(1s);
    // The argument is the number of bytes done so far in the stage, not an increment: 524288 here
    // and 1048576 below end exactly at the total. With 18 percent from earlier stages, half the
    // bytes give 18 + 80 x 0.5 = 58. The rate covers the time since the previous call: 524288
    // bytes in 1 s, then another 524288 in 0.5 s, which is 1048576 bytes per second.
    r.add_progress(524288);
    clock.advance(500ms);
    r.add_progress(1048576);
    r.report_warn("Boot1 verify status: 0x0001");
    r.finish_stage();
    r.start_stage(FlashStage::WritingBoot);
    r.report_error("Preboot not found");
    r.finish_stage();
    r.start_stage(FlashStage::SettingMode);
    r.finish_stage();
    r.report_success("Device will reboot");
    r.report_complete(PostAction::Reboot);
    r.finish_bar();
}

// The order of the members matters. The console is built from the two streams and the progress
// from the clock and the console, and destruction runs the other way, so the progress goes before
// what it uses.
struct ReporterFixture : ::testing::Test {
    VirtualClock clock;
    MemStream out, err;
    std::shared_ptr<term::ConsoleArea> console = std::make_shared<term::ConsoleArea>(
        term::ConsoleArea::Options{.out = out.file(), .err = err.file()});
    std::shared_ptr<GlobalProgress> progress = std::make_shared<GlobalProgress>(
        GlobalProgress::Options{.clock = clock.fn(), .console = console});
};

TEST_F(ReporterFixture, TerminalFlavourSendsTheExactEventsAndPrintsNothing) {
    Recorder rec;
    // This flavour is verbose without echo. The Debug event reaches the callback although the test
    // does not switch on the process flag, so that flag gates printing and not sending.
    const auto r = reporter_with_callback(rec.callback(), progress);
    EXPECT_TRUE(r.verbose());
    EXPECT_FALSE(r.echo());
    scripted_run(r, clock);

    const std::vector<ProgressEvent> expected = {
        E::Log{LogLevel::Info, "Device mode: Srv"},
        E::Plan{fes_stage_plan()},
        E::StageStart{FlashStage::Initializing},
        E::Log{LogLevel::Info, "FES data loaded (1234 bytes)"},
        E::StageDone{FlashStage::Initializing},
        E::Snapshot{3, 0, 0, 0},
        E::StageStart{FlashStage::QueryDevice},
        E::Log{LogLevel::Debug, "Storage type: 1"},
        E::StageDone{FlashStage::QueryDevice},
        E::Snapshot{12, 0, 0, 0},
        E::StageStart{FlashStage::WritingMbr},
        E::Log{LogLevel::Success, "MBR verified successfully"},
        E::StageDone{FlashStage::WritingMbr},
        E::Snapshot{18, 0, 0, 0},
        E::StageStart{FlashStage::FlashingPartitions},
        E::TotalBytes{1048576},
        E::Message{"boot"},
        E::Log{LogLevel::Info, "Flashing partition: boot (1048576 bytes at sector 32800)"},
        E::Snapshot{58, 524288, 1048576, 524288},
        E::Snapshot{98, 1048576, 1048576, 1048576},
        E::Log{LogLevel::Warning, "Boot1 verify status: 0x0001"},
        E::StageDone{FlashStage::FlashingPartitions},
        E::Snapshot{98, 1048576, 1048576, 1048576},
        E::StageStart{FlashStage::WritingBoot},
        E::Log{LogLevel::Error, "Preboot not found"},
        E::StageDone{FlashStage::WritingBoot},
        E::Snapshot{98, 1048576, 1048576, 1048576},
        E::StageStart{FlashStage::SettingMode},
        E::StageDone{FlashStage::SettingMode},
        E::Snapshot{98, 1048576, 1048576, 1048576},
        E::Log{LogLevel::Success, "Device will reboot"},
        E::Complete{PostAction::Reboot},
    };
    // Stops the test on a wrong count, since the loops below index both vectors.
    ASSERT_EQ(rec.events.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(rec.events[i], expected[i]) << "event " << i;
    // kind() must equal the index of the variant alternative. Reordering the Kind enum or the
    // variant without the other breaks this.
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(static_cast<std::size_t>(rec.events[i].kind()), rec.events[i].value.index());

    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(err.text(), "");
    EXPECT_FALSE(progress->active());
}

TEST_F(ReporterFixture, ConsoleFlavourPrintsTheExactLines) {
    // The arguments are callback, progress, verbose and echo. Without verbose the "Storage type"
    // line is missing from the text below. The bar leaves no trace either, although scripted_run
    // starts it, because a memory stream is no terminal.
    const ProgressReporter r(nullptr, progress, false, true);
    scripted_run(r, clock);
    EXPECT_EQ(out.text(),
              "[INFO] Device mode: Srv\n"
              "[INFO] FES data loaded (1234 bytes)\n"
              "[OKAY] MBR verified successfully\n"
              "[INFO] Flashing partition: boot (1048576 bytes at sector 32800)\n"
              "[WARN] Boot1 verify status: 0x0001\n"
              "[ERRO] Preboot not found\n"
              "[OKAY] Device will reboot\n");
    // Warnings and errors go to the same stream as the other lines, so their order is kept in one
    // text.
    EXPECT_EQ(err.text(), "");
}

TEST_F(ReporterFixture, DebugLinesNeedBothTheReporterAndTheProcessFlag) {
    struct Case {
        bool reporter_verbose;
        bool process_verbose;
        bool printed;
    };
    for (const Case c : {Case{false, false, false}, Case{false, true, false},
                         Case{true, false, false}, Case{true, true, true}}) {
        VerboseFlag flag(c.process_verbose);
        // New streams for each case, so that the text of one case cannot show up in the next.
        MemStream o, e;
        auto area = std::make_shared<term::ConsoleArea>(
            term::ConsoleArea::Options{.out = o.file(), .err = e.file()});
        auto gp = std::make_shared<GlobalProgress>(
            GlobalProgress::Options{.clock = clock.fn(), .console = area});
        const ProgressReporter r(nullptr, gp, c.reporter_verbose, true);
        r.report_debug("FES magic: eGON.BT0");
        EXPECT_EQ(o.text(), c.printed ? "[DEBG] FES magic: eGON.BT0\n" : "")
            << c.reporter_verbose << c.process_verbose;
    }
}

TEST_F(ReporterFixture, EdgeCases) {
    {  // console flavour: a warning prints and sends nothing
        const ProgressReporter r(nullptr, progress, false, true);
        r.report_warn("careful");
        // Compares the whole text of the fixture's stream, which works because nothing was printed
        // to it before.
        EXPECT_EQ(out.text(), "[WARN] careful\n");
    }
    {  // terminal flavour without verbose: info goes out, debug does not
        Recorder rec;
        const ProgressReporter r(std::make_shared<const ProgressReporter::Callback>(rec.callback()),
                                 progress, false, false);
        r.report_info("hello");
        r.report_debug("hidden");
        ASSERT_EQ(rec.events.size(), 1u);
        EXPECT_EQ(rec.events[0], ProgressEvent(E::Log{LogLevel::Info, "hello"}));
    }
    {  // finishing a stage with an empty plan sends only a snapshot
        Recorder rec;
        const auto r = reporter_with_callback(rec.callback(), progress);
        // Relies on the fixture's progress still having no plan. The blocks of this test share it,
        // so this one has to stay ahead of the block that calls set_plan.
        r.finish_stage();
        ASSERT_EQ(rec.events.size(), 1u);
        EXPECT_EQ(rec.events[0].kind(), ProgressEvent::Kind::Snapshot);
    }
    {  // 131072 of 1048576 bytes: completed weights plus 80 x 0.125
        Recorder rec;
        const auto r = reporter_with_callback(rec.callback(), progress);
        r.set_plan(full_stage_plan());
        // Stages 0 to 6 are the ones before the partition stage in the full plan; finishing them
        // adds up to 20 percent.
        for (int s = 0; s <= 6; ++s) {
            r.start_stage(static_cast<FlashStage>(s));
            r.finish_stage();
        }
        r.start_stage(FlashStage::FlashingPartitions);
        r.set_total_bytes(1048576);
        // Drops the events of the setup, so the size check below sees what add_progress alone
        // sends.
        rec.events.clear();
        r.add_progress(131072);
        ASSERT_EQ(rec.events.size(), 1u);
        const auto* snap = rec.events[0].get_if<E::Snapshot>();
        ASSERT_NE(snap, nullptr);
        // 131072 / 1048576 is 0.125, so the expected value is 20 + 10 = 30.
        EXPECT_DOUBLE_EQ(snap->percent, 20 + 80 * 0.125);
        EXPECT_EQ(snap->done, 131072u);
        EXPECT_EQ(snap->total, 1048576u);
        // report_complete changes nothing else
        const auto before = progress->snapshot();
        rec.events.clear();
        // Completion is an announcement: the percentage stays at 30 and is not pushed to 100.
        r.report_complete(PostAction::Poweroff);
        ASSERT_EQ(rec.events.size(), 1u);
        EXPECT_EQ(rec.events[0], ProgressEvent(E::Complete{PostAction::Poweroff}));
        EXPECT_DOUBLE_EQ(progress->snapshot().percent, before.percent);
        EXPECT_EQ(progress->snapshot().plan, before.plan);
    }
}

// Announcing events go out before the progress changes; StageDone and Snapshot after.
TEST_F(ReporterFixture, EventOrderAgainstTheProgressState) {
    struct Seen {
        ProgressEvent::Kind kind;
        ProgressSnapshot state;  // the progress as the callback saw it
    };
    std::vector<Seen> seen;
    const auto r = reporter_with_callback(
        [&](ProgressEvent e) {
            // The callback reads the progress while the reporter call is still running, so it must
            // not be invoked under a lock that snapshot() needs.
            seen.push_back({e.kind(), progress->snapshot()});
        },
        progress);
    r.set_plan(fes_stage_plan());
    // Starts with the second stage of the plan. The index would read 1 after the move, which is
    // how seen[1] tells before from after.
    r.start_stage(FlashStage::QueryDevice);
    r.set_total_bytes(10);  // not stage 7: sent, but nothing changes
    r.finish_stage();
    r.start_stage(FlashStage::FlashingPartitions);
    r.set_total_bytes(1000);
    r.add_progress(500);

    // Plan, StageStart, TotalBytes, StageDone, Snapshot, StageStart, TotalBytes, Snapshot:
    // finish_stage gives two events, the other calls one.
    ASSERT_EQ(seen.size(), 8u);
    EXPECT_EQ(seen[0].kind, ProgressEvent::Kind::Plan);
    EXPECT_TRUE(seen[0].state.plan.empty());  // sent before the plan is set
    EXPECT_EQ(seen[1].kind, ProgressEvent::Kind::StageStart);
    EXPECT_EQ(seen[1].state.index, 0u);  // sent before the index moves
    EXPECT_EQ(seen[3].kind, ProgressEvent::Kind::StageDone);
    EXPECT_TRUE(seen[3].state.plan[1].done);  // sent after the stage is marked done
    EXPECT_EQ(seen[4].kind, ProgressEvent::Kind::Snapshot);
    // 9 is the weight of QueryDevice alone. In scripted_run the same point reads 12, because the 3
    // of Initializing is in it.
    EXPECT_DOUBLE_EQ(seen[4].state.percent, 9);  // stage 0 was never finished
    EXPECT_EQ(seen[6].kind, ProgressEvent::Kind::TotalBytes);
    EXPECT_EQ(seen[6].state.stage_total, 0u);  // sent before the total is stored
    EXPECT_EQ(seen[7].kind, ProgressEvent::Kind::Snapshot);
    EXPECT_EQ(seen[7].state.stage_done, 500u);
}

TEST_F(ReporterFixture, ChannelFlavourDeliversInOrderAndSurvivesAGoneReceiver) {
    auto [tx, rx] = make_channel<ProgressEvent>();
    const auto r = reporter_for_channel(tx, progress);
    std::thread engine([&] {
        r.set_plan(full_stage_plan());
        for (int i = 0; i < 100; ++i) r.report_info(std::to_string(i));
    });
    // The engine thread may not have sent anything yet, so recv has to wait for the first event
    // instead of reporting an empty queue.
    auto first = rx.recv();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind(), ProgressEvent::Kind::Plan);
    for (int i = 0; i < 100; ++i) {
        auto e = rx.recv();
        ASSERT_TRUE(e);
        EXPECT_EQ(*e, ProgressEvent(E::Log{LogLevel::Info, std::to_string(i)}));
    }
    // The thread uses r by reference and must have ended before the receiver is given up below.
    engine.join();
    { auto gone = std::move(rx); }
    r.report_info("nobody listens");  // dropped, no failure
    // The progress is still updated when the event has nowhere to go, so the stage can be read
    // back.
    r.start_stage(FlashStage::Initializing);
    EXPECT_EQ(progress->current_plan_stage(), FlashStage::Initializing);
}

// Colour under a terminal: only the tag word is painted.
TEST(ReporterOnTerminal, TagsAreColouredOnAPseudoTerminal) {
    // The debug line needs this flag as well as the reporter's own verbose argument.
    VerboseFlag flag(true);
    VirtualClock clock;
    testing::Pty pty;
    auto console = term::ConsoleArea::on_streams(pty.out(), pty.err());
    // Without colour the escape sequences expected below could not appear, so the test stops here.
    ASSERT_TRUE(console->colour(term::Stream::Out));
    {
        // A tick of one hour is far longer than the test, so none falls inside the run. The block
        // ends the reporter and the progress before the terminal's output is collected.
        auto gp = std::make_shared<GlobalProgress>(GlobalProgress::Options{
            .clock = clock.fn(), .console = console, .tick = std::chrono::hours(1)});
        const ProgressReporter r(nullptr, gp, true, true);
        scripted_run(r, clock);
    }
    std::vector<std::string> lines;
    std::vector<std::string> bars;
    for (const auto& row : testing::split_rows(pty.close_and_collect())) {
        // Bar rows are told apart from log rows because they are redrawn in place. They lose their
        // escapes, while log rows keep them for the colour check.
        if (testing::is_bar_row(row.text)) {
            bars.push_back(testing::strip_ansi(row.text));
        } else {
            EXPECT_TRUE(row.newline) << row.text;
            lines.push_back(row.text);
        }
    }
    const std::vector<std::string> expected = {
        "[\x1b[36mINFO\x1b[0m] Device mode: Srv",
        "[\x1b[36mINFO\x1b[0m] FES data loaded (1234 bytes)",
        "[\x1b[34mDEBG\x1b[0m] Storage type: 1",
        "[\x1b[32mOKAY\x1b[0m] MBR verified successfully",
        "[\x1b[36mINFO\x1b[0m] Flashing partition: boot (1048576 bytes at sector 32800)",
        "[\x1b[33mWARN\x1b[0m] Boot1 verify status: 0x0001",
        "[\x1b[31mERRO\x1b[0m] Preboot not found",
        "[\x1b[32mOKAY\x1b[0m] Device will reboot",
    };
    EXPECT_EQ(lines, expected);
    ASSERT_FALSE(bars.empty());
    EXPECT_TRUE(bars.back().ends_with("]  98% Done")) << bars.back();
    // The bar below the partition line showed the bytes moving.
    bool saw_bytes = false;
    // The second add_progress gives this row: 1048576 bytes per second are 1024.00 KB/s, and
    // 1048576 of 1048576 bytes are 1.0/1.0 MB.
    for (const auto& b : bars) saw_bytes |= b.ends_with("]  98% [boot] 1024.00 KB/s 1.0/1.0 MB");
    EXPECT_TRUE(saw_bytes) << ::testing::PrintToString(bars);
}

}  // namespace
}  // namespace kaldur
