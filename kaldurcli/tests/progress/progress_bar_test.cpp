/*
 * Checks the text a progress bar renders, the bytes it puts on a console, and the channel type.
 * The rendering tests use a hidden area and read render() directly, with elapsed time taken from a
 * virtual clock. One test uses a live area to pin down the exact order of erasing, writing and
 * redrawing. The channel tests cover order, and what each side sees once the other has gone.
 */
#include "utils/progress_bar.hpp"

#include <gtest/gtest.h>

#include "console_capture.hpp"
#include "utils/channel.hpp"

namespace kaldur::term {
namespace {

using namespace std::chrono_literals;
using kaldur::testing::MemStream;
using kaldur::testing::VirtualClock;

struct BarFixture : ::testing::Test {
    VirtualClock clock;
    MemStream out, err;
    // Without the live option the area never draws a bar, though lines written to it still come
    // out.
    std::shared_ptr<ConsoleArea> hidden =
        std::make_shared<ConsoleArea>(ConsoleArea::Options{.out = out.file(), .err = err.file()});
};

TEST_F(BarFixture, CellsElapsedAndPercent) {
    ProgressBar bar(hidden, clock.fn());
    struct Row {
        std::uint64_t position;
        std::string_view cells;
        std::string_view percent;
    };
    // The filled cells are position * 40 / 100 rounded down, followed by a head while there is
    // room: 99 gives 39 and the head. At 0 there is no head.
    const Row rows[] = {
        {0, "----------------------------------------", "  0%"},
        {3, "#>--------------------------------------", "  3%"},
        {60, "########################>---------------", " 60%"},
        {99, "#######################################>", " 99%"},
        {100, "########################################", "100%"},
        {250, "########################################", "100%"},  // clamped to the length
    };
    // 3725 s are 1 h, 2 min and 5 s.
    clock.advance(3725s);
    for (const auto& r : rows) {
        bar.set_position(r.position);
        bar.set_message("Writing MBR");
        const std::string line = bar.render(false);
        EXPECT_EQ(line.substr(line.find(" [")), std::string(" [01:02:05] [") +
                                                    std::string(r.cells) + "] " +
                                                    std::string(r.percent) + " Writing MBR")
            << r.position;
    }
    EXPECT_TRUE(kaldur::testing::is_bar_row(bar.render(false)));
}

TEST_F(BarFixture, ColoursSpinnerGreenAndBarCyanOverBlue) {
    ProgressBar bar(hidden, clock.fn());
    bar.set_position(50);
    const std::string line = bar.render(true);
    EXPECT_TRUE(
        line.starts_with("\x1b[32m⠋\x1b[0m [00:00:00] [\x1b[36m####################>\x1b[0m\x1b[34m"
                         "-------------------\x1b[0m]  50% "))
        << line;
    EXPECT_EQ(testing::strip_ansi(line), bar.render(false));
}

TEST_F(BarFixture, SpinnerTurnsOnTickAndStopsWhenFinished) {
    ProgressBar bar(hidden, clock.fn());
    EXPECT_TRUE(bar.render(false).starts_with("⠋ "));
    bar.tick();
    EXPECT_TRUE(bar.render(false).starts_with("⠙ "));
    // With the tick above this makes ten, which brings the spinner back to its first frame.
    for (int i = 0; i < 9; ++i) bar.tick();
    EXPECT_TRUE(bar.render(false).starts_with("⠋ "));
    bar.finish_with_message("Done");
    EXPECT_TRUE(bar.render(false).starts_with("  ["));
    EXPECT_TRUE(bar.render(false).ends_with("% Done"));
    bar.set_message("late");  // state still changes, but nothing draws any more
    EXPECT_TRUE(bar.finished());
}

TEST_F(BarFixture, CutToTerminalWidthOnCharacterBoundaries) {
    ProgressBar bar(hidden, clock.fn());
    bar.set_message("[rootfs] 3.00 MB/s 120.0/512.0 MB");
    const std::string full = bar.render(false);
    const std::string cut = bar.render(false, 70);
    // The fixed part takes 61 columns, so a width of 70 keeps nine characters of the message,
    // "[rootfs] ".
    EXPECT_EQ(cut, full.substr(0, 70 + 2));  // the spinner frame is 3 bytes, one column
    // Colour codes take up no columns, so the one column left goes to the whole spinner character.
    const std::string tiny = bar.render(true, 1);
    EXPECT_EQ(testing::strip_ansi(tiny), "⠋");
}

TEST_F(BarFixture, HiddenAreaDrawsNothing) {
    {
        ProgressBar bar(hidden, clock.fn());
        hidden->write_line(Stream::Out, "[INFO] one");
        bar.finish_with_message("Done");
    }
    EXPECT_EQ(out.text(), "[INFO] one\n");
    EXPECT_EQ(err.text(), "");
}

// A live area draws the bar around every line: erase, line, redraw.
TEST_F(BarFixture, LiveAreaRedrawsBelowEachLine) {
    MemStream lout, lerr;
    auto live = std::make_shared<ConsoleArea>(
        ConsoleArea::Options{.out = lout.file(), .err = lerr.file(), .live = true});
    {
        // With a one-hour tick no timed redraw disturbs the bytes. Setting the position does not
        // draw either; the new value shows up at the next line or at the finish.
        ProgressBar bar(live, clock.fn(), 100, 1h);
        bar.set_position(10);
        live->write_line(Stream::Out, "[INFO] one");
        bar.set_position(20);
        bar.finish_with_message("Done");
        bar.finish_with_message("again");  // no second draw
    }
    EXPECT_EQ(lout.text(), "[INFO] one\n");
    const std::string b0 = "⠋ [00:00:00] [----------------------------------------]   0% ";
    const std::string b10 = "⠋ [00:00:00] [####>-----------------------------------]  10% ";
    const std::string done = "  [00:00:00] [########>-------------------------------]  20% Done";
    // In order: the first drawing at 0, the erase before the line, the redraw at 10 after it, and
    // the final row at 20 with LF. The line itself went to the other stream.
    EXPECT_EQ(lerr.text(),
              "\r\x1b[2K" + b0 + "\r\x1b[2K" + "\r\x1b[2K" + b10 + "\r\x1b[2K" + done + "\n");
}

TEST(Channel, KeepsOrderAndEndsWhenSendersAreGone) {
    auto [tx, rx] = make_channel<int>();
    {
        auto tx2 = tx;
        std::thread t([tx2] {
            // All 1000 values are sent before the first recv(), so send() has to queue them
            // without waiting for the receiver.
            for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx2.send(i));
        });
        t.join();
    }
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(rx.recv(), i);
    // Empty is not closed: tx still exists although the copies are gone.
    EXPECT_EQ(rx.try_recv(), std::nullopt);
    EXPECT_FALSE(rx.closed());
    { auto gone = std::move(tx); }
    // The last sender has been destroyed, so recv() returns nullopt instead of waiting.
    EXPECT_EQ(rx.recv(), std::nullopt);
    EXPECT_TRUE(rx.closed());
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
    auto [tx, rx] = make_channel<std::string>();
    EXPECT_TRUE(tx.send("a"));
    { auto gone = std::move(rx); }
    // send() reports the missing receiver through its result, even though "a" was accepted earlier
    // and never read.
    EXPECT_FALSE(tx.send("b"));
}

}  // namespace
}  // namespace kaldur::term
