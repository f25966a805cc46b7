/*
 * Checks which log records get through, which stream they land on and how their text looks. The
 * filter test only asks enabled(), while the fixture tests send records to a Logger over two
 * memory streams and compare the complete text of both. The format tests call the formatting
 * functions without a console, for log records and for tagged lines.
 */
#include "process/logger.hpp"

#include <gtest/gtest.h>

#include "console_capture.hpp"
#include "process/console_lines.hpp"

namespace kaldur {
namespace {

using logging::Level;
using testing::MemStream;

struct LoggerFixture : ::testing::Test {
    MemStream out, err;
    std::shared_ptr<term::ConsoleArea> console = std::make_shared<term::ConsoleArea>(
        term::ConsoleArea::Options{.out = out.file(), .err = err.file()});

    // Calls the logger directly, so the process-wide maximum level plays no part and only the
    // logger's own filter decides.
    void send(Logger& logger, Level level, std::string_view target, std::string_view message) {
        logger.log(logging::Record{logging::Metadata{level, target}, message});
    }
};

TEST(LoggerFilter, TargetsAndLevels) {
    // A null console is enough because the test only calls enabled() and never logs.
    const Logger logger(true, nullptr);
    struct Case {
        std::string_view target;
        Level level;
        bool enabled;
    };
    // With verbose on, targets that start with kaldurcli or libtrelk pass down to Trace; others
    // stop at Info. "libtrel" is one letter short of the prefix and so counts as foreign.
    const Case cases[] = {
        {"kaldurcli", Level::Trace, true},
        {"kaldurcli::convert::block", Level::Debug, true},
        {"kaldurcli_extra", Level::Debug, true},  // a prefix, not a path segment
        {"libtrelk", Level::Debug, true},
        {"libtrelk::usb", Level::Trace, true},
        {"hyper", Level::Error, true},
        {"hyper", Level::Warn, true},
        {"hyper", Level::Info, true},
        {"hyper", Level::Debug, false},
        {"hyper", Level::Trace, false},
        {"", Level::Debug, false},
        {"libtrel", Level::Debug, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(logger.enabled({c.level, c.target}), c.enabled)
            << c.target << " " << static_cast<int>(c.level);
    }
}

TEST_F(LoggerFixture, RoutesByLevelToTheRightStream) {
    Logger logger(false, console);
    send(logger, Level::Error, "kaldurcli::convert", "disk full");
    send(logger, Level::Warn, "kaldurcli::convert::block",
         "sys_partition was not found; converting boot components only");
    send(logger, Level::Info, "some_crate", "foreign info");
    send(logger, Level::Debug, "kaldurcli", "dropped without verbose");
    send(logger, Level::Debug, "some_crate", "never enabled");
    // Of the levels sent here only Error goes to the error stream; Warn shares the output stream
    // with Info. The target does not appear in the text.
    EXPECT_EQ(err.text(), "[ERROR] disk full\n");
    EXPECT_EQ(out.text(),
              "[WARN] sys_partition was not found; converting boot components only\n"
              "[INFO] foreign info\n");
}

TEST_F(LoggerFixture, VerboseLetsOwnDebugThroughButNotForeignDebug) {
    Logger logger(true, console);
    send(logger, Level::Debug, "kaldurcli", "mine");
    send(logger, Level::Debug, "libtrelk", "library");
    send(logger, Level::Debug, "some_crate", "foreign");
    // Trace gets through here, but not after init_logger(true), which sets the process-wide
    // maximum level to Debug.
    send(logger, Level::Trace, "kaldurcli", "traced");
    EXPECT_EQ(out.text(), "[DEBUG] mine\n[DEBUG] library\n[TRACE] traced\n");
    EXPECT_EQ(err.text(), "");
}

TEST(LoggerFormat, OnlyTheLevelNameIsColoured) {
    // The brackets and the message stay outside the colour codes, and the reset comes before the
    // closing bracket.
    const std::pair<Level, std::string_view> rows[] = {
        {Level::Error, "[\x1b[31mERROR\x1b[0m] m"}, {Level::Warn, "[\x1b[33mWARN\x1b[0m] m"},
        {Level::Info, "[\x1b[32mINFO\x1b[0m] m"},   {Level::Debug, "[\x1b[34mDEBUG\x1b[0m] m"},
        {Level::Trace, "[\x1b[37mTRACE\x1b[0m] m"},
    };
    for (const auto& [level, text] : rows) {
        const logging::Record rec{{level, "kaldurcli"}, "m"};
        EXPECT_EQ(Logger::format_record(rec, true), text);
        EXPECT_EQ(Logger::format_record(rec, false), fmt::format("[{}] m", level_name(level)));
    }
}

TEST(TaggedLines, OnlyTheTagIsColoured) {
    EXPECT_EQ(format_tagged(LogLevel::Success, "MBR verified successfully", true),
              "[\x1b[32mOKAY\x1b[0m] MBR verified successfully");
    EXPECT_EQ(format_tagged(LogLevel::Success, "MBR verified successfully", false),
              "[OKAY] MBR verified successfully");
    // These tags are four letters long, unlike the level names above: ERRO and DEBG. Only the
    // start of each line is compared; the full layout is covered by the OKAY lines.
    const std::pair<LogLevel, std::string_view> tags[] = {{LogLevel::Info, "\x1b[36mINFO"},
                                                          {LogLevel::Warning, "\x1b[33mWARN"},
                                                          {LogLevel::Error, "\x1b[31mERRO"},
                                                          {LogLevel::Debug, "\x1b[34mDEBG"}};
    for (const auto& [level, tag] : tags)
        EXPECT_TRUE(format_tagged(level, "x", true).starts_with("[" + std::string(tag)));
}

}  // namespace
}  // namespace kaldur
