// Under a pseudo terminal with a live, fast-ticking bar, lines from two threads
// (tagged lines and logger records on both streams) must arrive whole, each on
// its own row, never torn by a bar redraw.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <thread>

#include "console_capture.hpp"
#include "process/logger.hpp"
#include "process/progress_reporter.hpp"

namespace kaldur {
namespace {

using namespace std::chrono_literals;

TEST(ConsoleBurst, NoLineIsTornOrInterleavedWithTheBar) {
    constexpr int kLines = 300;
    testing::VirtualClock clock;
    testing::Pty pty;
    auto console = term::ConsoleArea::on_streams(pty.out(), pty.err());
    ASSERT_TRUE(console->live());
    {
        // The inner block destroys the logger, reporter and bar before the terminal output is
        // collected below.
        auto progress = std::make_shared<GlobalProgress>(
            GlobalProgress::Options{.clock = clock.fn(), .console = console, .tick = 1ms});
        const ProgressReporter reporter(nullptr, progress, false, true);
        Logger logger(false, console);

        reporter.set_plan(full_stage_plan());
        reporter.start_bar();
        reporter.start_stage(FlashStage::FlashingPartitions);
        reporter.set_total_bytes(std::uint64_t{kLines} << 20);
        reporter.set_stage_message("rootfs");

        std::thread a([&] {
            for (int i = 0; i < kLines; ++i)
                reporter.report_info(fmt::format("A {} Flashing partition: rootfs", i));
        });
        std::thread b([&] {
            for (int i = 0; i < kLines; ++i) {
                // Even records are warnings and odd ones errors, so B 0 is WARN and B 1 is ERROR;
                // the check below derives the level from the same parity.
                const auto level = i % 2 == 0 ? logging::Level::Warn : logging::Level::Error;
                const std::string msg = fmt::format("B {} converter record", i);
                logger.log(logging::Record{{level, "kaldurcli::convert"}, msg});
            }
        });
        std::thread bytes([&] {
            for (int i = 1; i <= kLines; ++i) {
                clock.advance(10ms);
                // The value passed grows by 1 MiB a step, up to 300 MiB at i = 300, which equals
                // the total set above. The virtual clock moves 3 s in all over the loop.
                reporter.add_progress(std::uint64_t(i) << 20);
                if (i % 50 == 0) std::this_thread::sleep_for(2ms);  // let the tick thread in
            }
        });
        // All three threads must be done before finish_bar, or a late line could land after the
        // finished bar.
        a.join();
        b.join();
        bytes.join();
        reporter.finish_bar();
    }

    const auto rows = testing::split_rows(pty.close_and_collect());
    int next_a = 0, next_b = 0, bar_rows = 0, kept_bars = 0;
    for (const auto& row : rows) {
        if (testing::is_bar_row(row.text)) {
            ++bar_rows;
            // A bar row that ends in a newline was left on screen instead of being redrawn in
            // place, which only the finished bar may do.
            if (row.newline) {
                ++kept_bars;
                EXPECT_TRUE(testing::strip_ansi(row.text).ends_with("% Done")) << row.text;
            }
            continue;
        }
        ASSERT_TRUE(row.newline) << "row cut short: " << testing::strip_ansi(row.text);
        const std::string plain = testing::strip_ansi(row.text);
        // The two threads may mix in any order, but each one's own lines must count up from 0. A
        // lost line makes every later line of that thread fail too, since the counter moves by one
        // per row seen.
        if (plain.starts_with("[INFO] A ")) {
            EXPECT_EQ(plain, fmt::format("[INFO] A {} Flashing partition: rootfs", next_a))
                << "torn or out of order";
            ++next_a;
        } else if (plain.starts_with("[WARN] B ") || plain.starts_with("[ERROR] B ")) {
            const std::string_view level = next_b % 2 == 0 ? "WARN" : "ERROR";
            EXPECT_EQ(plain, fmt::format("[{}] B {} converter record", level, next_b))
                << "torn or out of order";
            ++next_b;
        } else {
            ADD_FAILURE() << "unexpected row: " << plain;
        }
    }
    // The loop compares only rows that arrived, so lines missing from the end show up only in
    // these totals.
    EXPECT_EQ(next_a, kLines);
    EXPECT_EQ(next_b, kLines);
    EXPECT_EQ(kept_bars, 1);          // only the finished bar stays on screen
    // Two threads with 300 lines each give 600 text rows, so more than 600 bar rows are required.
    EXPECT_GT(bar_rows, 2 * kLines);  // redrawn below every line
}

}  // namespace
}  // namespace kaldur
