// handle_flash_line line by line, and the line assembler in front of it.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "flasher/console_parser.hpp"
#include "flasher_test_support.hpp"

namespace ostrel::flasher {
namespace {

using testing::RecordingApp;

// One event in short form: "log <level> <line>" or
// "progress <stage> <percent> <label> | <message>".
std::string brief(const std::pair<std::string, Json>& e) {
    // The reference avoids copying the payload. The short form leaves out the byte counts, the
    // elapsed text and the other state fields, so a case that cares about those checks them on the
    // state in its after step.
    const Json& p = e.second;
    // Every event whose name is not flash:log is read as a progress event, so an event of a third
    // kind would need its own branch here before a case could expect it.
    if (e.first == "flash:log") {
        return "log " + p["level"].get<std::string>() + " " + p["line"].get<std::string>();
    }
    return "progress " + p["stage"].get<std::string>() + " " +
           std::to_string(p["percent"].get<int>()) + " " + p["stage_label"].get<std::string>() +
           " | " + p["message"].get<std::string>();
}

// One row of the table: a state to start from, one console line, and what must come out of it.
// Rows do not build on each other, because the loop makes a new state and a new recorder for each.
struct LineCase {
    const char* what;
    // Changes the fresh state before the line is handled, for instance raising percent to 90 to
    // show that a later line cannot lower it.
    std::function<void(FlashProgressState&)> before;
    std::string line;
    // The complete list in order, not a selection: an extra event, or a progress event ahead of
    // its log event, fails the row. An empty list means the line must be swallowed silently.
    std::vector<std::string> events;
    // Checks state that the short event form does not show, such as elapsed_text, partition_bytes
    // and transferred_bytes.
    std::function<void(const FlashProgressState&)> after;
};

// Each row sends one line through handle_flash_line and compares both outputs, the recorded events
// and the changed state. A bar line gives a progress event alone, an ordinary line gives a log
// event, and an ordinary line that marks a stage gives the log event first and the progress event
// after it.
TEST(HandleFlashLine, TurnsEachLineIntoItsEventsAndRaisesTheState) {
    auto none = [](FlashProgressState&) {};
    auto nothing = [](const FlashProgressState&) {};
    // The parts that matter are the elapsed field in brackets, the digits touching the percent
    // sign and the message after them. The spinner and the drawn bar are optional, as the row with
    // "[00:01:05] 150% Done" shows. Without an elapsed field the row above it, made of decoration
    // alone, yields no event.
    const std::string bar45 = "⠋ [00:01:05] [########>-------] 45% Flashing Partitions";
    // The item named in a bar's label comes from words in the message, except in stage dram, where
    // U-Boot wins even over "Flashing boot verify". A message that matches nothing becomes the
    // label itself, as with "something (45%)". The number in the label is the bar's own percent,
    // while the event's percent is the overall one: 45% of "something" is 51 overall.
    const LineCase cases[] = {
        {"empty line", none, "", {}, nothing},
        {"blanks and a tab", none, "   \t \u3000", {}, nothing},
        {"decoration only, no elapsed field", none, "⠙ [=====>    ] 45%", {}, nothing},
        {"escape sequences only", none, "\x1b[2K\x1b[1A\r", {}, nothing},
        {"bar line while writing",
         [](FlashProgressState& s) { s.percent = 20; },
         bar45,
         {"progress prepare 61 正在写入 固件数据 (45%)... | Flashing Partitions"},
         [](const FlashProgressState& s) {
             EXPECT_EQ(s.elapsed_text, "00:01:05");
             // The bar's 45% is mapped into the overall range and raises 20 to 61. The mapped
             // value counts only when it is higher than the current one: in the row that starts at
             // 90, a 10% bar leaves 90 in place although its label says 10%.
             EXPECT_EQ(s.percent, 61);
             // The fresh state has no partition_bytes, so there is nothing to scale the 45% by and
             // the field must stay unset instead of becoming 0.
             EXPECT_FALSE(s.transferred_bytes);
         }},
        {"bar percent above 255 is an ordinary line",
         [](FlashProgressState& s) { s.percent = 20; },
         "⠋ [00:01:05] [########>-------] 300% Flashing Partitions",
         {"log info ⠋ [00:01:05] [########>-------] 300% Flashing Partitions"},
         [](const FlashProgressState& s) {
             // Values from 101 to 255 are capped at 100, but 300 is rejected as a bar altogether.
             // The line then goes down the ordinary path, is logged whole with its decoration, and
             // leaves percent and elapsed_text alone.
             EXPECT_EQ(s.percent, 20);
             EXPECT_FALSE(s.elapsed_text);
         }},
        {"bar percent 101..255 counts as 100",
         [](FlashProgressState& s) { s.stage = "boot_ok"; },
         "[00:01:05] 150% Done",
         {"progress boot_ok 95 Done (100%) | Done"},
         nothing},
        {"bar with empty message names the item",
         [](FlashProgressState& s) {
             s.stage = "load";
             // With no message after the percent, the label falls back on the current item, which
             // gives "boot (45%)". The event's own message stays empty.
             s.partition_name = "boot";
         },
         "[00:01:05] 45%",
         {"progress load 51 正在传输 boot (45%)... | "},
         nothing},
        {"stage dram takes the U-Boot row whatever the message",
         [](FlashProgressState& s) { s.stage = "dram"; },
         "[00:00:02] [###>----] 50% Flashing boot verify",
         {"progress dram 30 正在传输 U-Boot (50%)... | Flashing boot verify"},
         nothing},
        {"bar never lowers the percent",
         [](FlashProgressState& s) { s.percent = 90; },
         "[00:00:09] 10% U-Boot",
         {"progress prepare 90 正在传输 U-Boot (10%)... | U-Boot"},
         nothing},
        {"bar scales the item's bytes",
         [](FlashProgressState& s) { s.partition_bytes = 1000; },
         "[00:00:09] 45% something",
         {"progress prepare 51 something (45%) | something"},
         [](const FlashProgressState& s) { EXPECT_EQ(s.transferred_bytes, 450u); }},
        {"bar product saturates at 2^64-1",
         [](FlashProgressState& s) {
             // The largest size makes percent times size overflow 64 bits, which would wrap to a
             // small number if the product were not held at the maximum.
             s.partition_bytes = std::numeric_limits<std::uint64_t>::max();
         },
         "[00:00:09] 100% verify",
         {"progress prepare 88 正在校验 固件数据 (100%)... | verify"},
         [](const FlashProgressState& s) {
             // The multiplication comes before the division: 100 times the maximum is held at
             // 2^64-1 and then divided by 100, giving 184467440737095516. The result is therefore
             // far below the item size even at 100%, but it does not wrap.
             EXPECT_EQ(s.transferred_bytes, std::numeric_limits<std::uint64_t>::max() / 100);
         }},
        {"digits must touch the percent sign",
         none,
         "[00:00:01] 5 % x",
         {"log info [00:00:01] 5 % x"},
         nothing},
        {"written bytes, then stage boot",
         [](FlashProgressState& s) { s.partition_bytes = 5; },
         "[OKAY] All partitions flashed (123456 bytes written)",
         {"log ok [OKAY] All partitions flashed (123456 bytes written)",
          "progress boot 88 分区写入完成，正在更新 Boot0 / Boot1... | [OKAY] All partitions "
          "flashed "
          "(123456 bytes written)"},
         [](const FlashProgressState& s) {
             EXPECT_EQ(s.transferred_bytes, 123456u);
             // The written count goes to transferred_bytes, but a size that is already known is
             // kept, even one smaller than the count. The next row starts with no size, and there
             // the same 123456 fills partition_bytes too.
             EXPECT_EQ(s.partition_bytes, 5u);
         }},
        {"written bytes set an unset item size",
         none,
         "[OKAY] All partitions flashed (123456 bytes written)",
         {"log ok [OKAY] All partitions flashed (123456 bytes written)",
          "progress boot 88 分区写入完成，正在更新 Boot0 / Boot1... | [OKAY] All partitions "
          "flashed "
          "(123456 bytes written)"},
         [](const FlashProgressState& s) { EXPECT_EQ(s.partition_bytes, 123456u); }},
        {"done sets 100 and the whole item",
         [](FlashProgressState& s) {
             s.partition_bytes = 777;
             // Deliberately behind the size of 777: the final success line carries no number, so
             // transferred_bytes has to be brought up from partition_bytes.
             s.transferred_bytes = 3;
         },
         "[OKAY] All partitions flashed successfully",
         {"log ok [OKAY] All partitions flashed successfully",
          "progress done 100 烧录并校验成功！设备正在自动重启 | [OKAY] All partitions flashed "
          "successfully"},
         [](const FlashProgressState& s) { EXPECT_EQ(s.transferred_bytes, 777u); }},
        {"success in an INFO line is ok",
         none,
         "[INFO] DRAM initialized successfully",
         {"log ok [INFO] DRAM initialized successfully",
          "progress dram 24 DRAM 初始化完成，正在下发 U-Boot... | [INFO] DRAM initialized "
          "successfully"},
         nothing},
        {"error without stage",
         none,
         "[ERRO] Erase flag verify failed: media_crc=0x1234",
         {"log error [ERRO] Erase flag verify failed: media_crc=0x1234"},
         nothing},
        {"the flasher's final error report",
         none,
         "Error: USB transfer error: USB transfer failed",
         {"log error Error: USB transfer error: USB transfer failed"},
         nothing},
        {"warning",
         none,
         "[WARN] MBR verification not confirmed, continuing...",
         {"log warn [WARN] MBR verification not confirmed, continuing..."},
         nothing},
        {"found partitions",
         none,
         "[INFO] Found 12 partitions in MBR",
         {"log info [INFO] Found 12 partitions in MBR",
          "progress mbr 42 已识别 Flash 分区表，正在写入 MBR... | [INFO] Found 12 partitions in "
          "MBR"},
         nothing},
        {"found without its blank",
         none,
         "[INFO] Found12 partitions",
         {"log info [INFO] Found12 partitions"},
         nothing},
        {"found without partitions",
         none,
         "[INFO] Found 2 device(s)",
         {"log info [INFO] Found 2 device(s)"},
         nothing},
        {"U-Boot item, no stage",
         none,
         "[INFO] Downloading U-Boot (524288 bytes)...",
         {"log info [INFO] Downloading U-Boot (524288 bytes)..."},
         [](const FlashProgressState& s) {
             EXPECT_EQ(s.partition_name, "U-Boot");
             EXPECT_EQ(s.partition_bytes, 524288u);
             // A new item starts at 0, not unset, so that the count of the item before it does not
             // carry over.
             EXPECT_EQ(s.transferred_bytes, 0u);
         }},
        {"partition item and stage in one line",
         none,
         "[INFO] Flashing partition: boot (4096 bytes at sector 8192)",
         {"log info [INFO] Flashing partition: boot (4096 bytes at sector 8192)",
          "progress write 50 正在写入分区 boot... | [INFO] Flashing partition: boot (4096 bytes at "
          "sector 8192)"},
         [](const FlashProgressState& s) {
             EXPECT_EQ(s.partition_name, "boot");
             // The size is the first number after the parenthesis, 4096; the sector number 8192 in
             // the same parentheses must not be taken for it.
             EXPECT_EQ(s.partition_bytes, 4096u);
             EXPECT_EQ(s.transferred_bytes, 0u);
         }},
        {"partition marker without a name keeps the item",
         [](FlashProgressState& s) {
             s.partition_name = "env";
             // Name and size are both set so the row can show that a marker with nothing after it
             // replaces neither. The stage change still happens, and its label uses the kept name
             // env.
             s.partition_bytes = 9;
         },
         "[INFO] Flashing partition:",
         {"log info [INFO] Flashing partition:",
          "progress write 50 正在写入分区 env... | [INFO] Flashing partition:"},
         [](const FlashProgressState& s) {
             EXPECT_EQ(s.partition_name, "env");
             EXPECT_EQ(s.partition_bytes, 9u);
         }},
        {"a size beyond 64 bits keeps the item",
         [](FlashProgressState& s) { s.partition_name = "env"; },
         "[INFO] Downloading MBR (99999999999999999999 bytes)...",
         {"log info [INFO] Downloading MBR (99999999999999999999 bytes)..."},
         [](const FlashProgressState& s) {
             // 99999999999999999999 does not fit in 64 bits, so the size cannot be read. Name and
             // size change together or not at all; taking "MBR" without its size would pair the
             // new name with old byte counts.
             EXPECT_EQ(s.partition_name, "env");
             EXPECT_FALSE(s.partition_bytes);
         }},
        {"the first marker decides even when it yields nothing",
         none,
         "Downloading MBR (5 bytes) Flashing partition:",
         {"log info Downloading MBR (5 bytes) Flashing partition:",
          "progress write 50 正在写入系统分区数据... | Downloading MBR (5 bytes) Flashing "
          "partition:"},
         [](const FlashProgressState& s) { EXPECT_FALSE(s.partition_bytes); }},
        {"verify keeps a higher percent",
         [](FlashProgressState& s) { s.percent = 90; },
         "[INFO] Verifying partition boot...",
         {"log info [INFO] Verifying partition boot...",
          "progress verify 90 正在校验写入数据完整性... | [INFO] Verifying partition boot..."},
         nothing},
        {"colour around the tag",
         none,
         "\x1b[32m[OKAY]\x1b[0m MBR verified successfully",
         {"log ok [OKAY] MBR verified successfully",
          "progress mbr_ok 48 分区表校验通过，准备烧写分区... | [OKAY] MBR verified successfully"},
         nothing},
        {"FES device mode is no FEL stage",
         none,
         "[INFO] Device mode: Srv",
         {"log info [INFO] Device mode: Srv"},
         nothing},
        {"FES data loaded",
         none,
         "[INFO] FES data loaded (8192 bytes)",
         {"log info [INFO] FES data loaded (8192 bytes)",
          "progress fel 16 已连接 FEL 下载模式，正在初始化内存... | [INFO] FES data loaded (8192 "
          "bytes)"},
         [](const FlashProgressState& s) {
             // This line does two things at once: it records FES as the item with its 8192 bytes,
             // and it moves the stage to fel.
             EXPECT_EQ(s.partition_name, "FES");
             EXPECT_EQ(s.partition_bytes, 8192u);
         }},
        {"boot0 verified",
         none,
         "[OKAY] Boot0 verified",
         {"log ok [OKAY] Boot0 verified",
          "progress boot_ok 96 引导区写入完成，即将重启设备... | [OKAY] Boot0 verified"},
         nothing},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingApp rec;
        // Rows with an empty before step rely on this start: stage prepare, no item size and no
        // elapsed text. The 4096 is the firmware size, which the short event form does not show.
        FlashProgressState state = initial_flash_progress(4096);
        c.before(state);
        handle_flash_line(state, rec.app, c.line);
        std::vector<std::string> got;
        for (const auto& e : rec.sink->events) got.push_back(brief(e));
        // A mismatch is reported without ending the test, so the state check below and the
        // remaining rows still run.
        EXPECT_EQ(got, c.events);
        c.after(state);
    }
}

// Comparing the dumped text instead of single fields also fixes the key order, the null for
// success and the absence of further keys. Adding or renaming a key in the progress event
// therefore breaks this test.
TEST(HandleFlashLine, ProgressEventCarriesTheStateInElevenKeys) {
    RecordingApp rec;
    FlashProgressState state = initial_flash_progress(718848);
    // Gives two events, the log line and the progress for stage write, and sets the item to boot
    // with 98404 bytes, which the bar below depends on.
    handle_flash_line(state, rec.app,
                      "[INFO] Flashing partition: boot (98404 bytes at sector 34048)");
    // The leading CR and the spinner are stripped. The bracketed "[boot]" stays in the message
    // because it comes after the percent; 51% of 98404 is 50186.04, cut down to 50186.
    handle_flash_line(state, rec.app, "\r⠁ [00:00:03] [#####>---] 51% [boot] 1.00 MB/s 0.1/0.2 MB");
    // Stops the test on a mismatch, since the checks below index up to events[2].
    ASSERT_EQ(rec.sink->events.size(), 3u);
    EXPECT_EQ(rec.sink->events[2].first, "flash:progress");
    EXPECT_EQ(rec.sink->events[2].second.dump(),
              R"({"stage":"write","stage_label":"正在写入 boot (51%)...","percent":63,)"
              R"("active":true,"success":null,"message":"[boot] 1.00 MB/s 0.1/0.2 MB",)"
              R"("firmware_bytes":718848,"partition_name":"boot","partition_bytes":98404,)"
              R"("transferred_bytes":50186,"elapsed_text":"00:00:03"})");
    // The raw string needs the delimiter j because the expected text itself contains a closing
    // parenthesis followed by a quote, after 34048, which would end a plain raw string early.
    EXPECT_EQ(
        rec.sink->events[0].second.dump(),
        R"j({"level":"info","line":"[INFO] Flashing partition: boot (98404 bytes at sector 34048)"})j");
}

// The search begins at the first opening parenthesis and skips other characters until an ASCII
// digit: "( x 7)" gives 7, and in "12 (3) (4)" the 12 is passed over. A number too large for 64
// bits gives no value, unlike the bar's product, which is held at the maximum.
TEST(ParseNumberInParens, ReadsTheFirstDigitsAfterTheFirstParenthesis) {
    const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
        {"(4096 bytes at sector 8192)", 4096},
        {"(45%)", 45},
        {"( x 7)", 7},
        {"no parenthesis 12", std::nullopt},
        {"(no digits)", std::nullopt},
        {"12 (3) (4)", 3},
        {"(18446744073709551615)", std::numeric_limits<std::uint64_t>::max()},
        {"(18446744073709551616)", std::nullopt},
        {"(٣ Arabic-Indic digits are no digits)", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_number_in_parens(text), want) << text;
}

// ---------------------------------------------------------------------------
// line assembler

std::vector<std::string> assemble(LineAssembler::Split split, std::string_view stream,
                                  std::size_t chunk) {
    // A new assembler for each call, because it carries unfinished lines and split characters from
    // one feed to the next.
    LineAssembler a(split);
    std::vector<std::string> lines;
    // Copies the text, as a view need not stay valid after the callback returns.
    auto on_line = [&](std::string_view l) { lines.emplace_back(l); };
    // The chunk must be at least 1, or the loop would not advance. The last piece may be shorter,
    // since substr stops at the end of the stream.
    for (std::size_t at = 0; at < stream.size(); at += chunk)
        a.feed(stream.substr(at, chunk), on_line);
    // Hands out a last line that had no terminator. When the stream ended with one, nothing may be
    // added: "a\n" gives one line, not two.
    a.finish(on_line);
    return lines;
}

// Terminal mode ends a line at CR or LF and drops empty lines, so each redraw of a bar becomes a
// line of its own. Pipe mode ends a line at LF alone, removes one CR directly before it and keeps
// empty lines: "a\rb\r\r\nc\n" gives "a\rb\r" and "c".
TEST(LineAssembler, CutsTheStreamTheSameWhateverTheChunking) {
    using Split = LineAssembler::Split;
    struct Case {
        const char* what;
        Split split;
        std::string stream;
        std::vector<std::string> lines;
    };
    // Invalid UTF-8 is replaced by sequence, not simply by byte: 0xFF gives one U+FFFD and the
    // cut-off pair E4 B8 gives one more. In the surrogate ED A0 80 the second byte cannot follow
    // the first, so each of the three bytes is replaced separately.
    const Case cases[] = {
        {"CR LF and blank lines", Split::Terminal, "abc\r\n\r\ndef", {"abc", "def"}},
        {"bar redraws by CR",
         Split::Terminal,
         "\r[00:00:01] 1%\r[00:00:02] 2%\r\n[INFO] x\r\n",
         {"[00:00:01] 1%", "[00:00:02] 2%", "[INFO] x"}},
        {"last line without terminator", Split::Terminal, "a\nb", {"a", "b"}},
        {"CJK and braille split anywhere", Split::Terminal, "固件 ⠋\r\n数据\n", {"固件 ⠋", "数据"}},
        {"escape sequence across chunks",
         Split::Terminal,
         "\x1b[32m[OKAY]\x1b[0m ok\r\n",
         {"\x1b[32m[OKAY]\x1b[0m ok"}},
        {"invalid bytes become U+FFFD", Split::Terminal, "a\xff\xe4\xb8z\n", {"a\uFFFD\uFFFDz"}},
        {"a surrogate is invalid", Split::Terminal, "\xed\xa0\x80!\n", {"\uFFFD\uFFFD\uFFFD!"}},
        {"pipe keeps empty lines and drops one CR",
         Split::Pipe,
         "abc\r\n\r\ndef",
         {"abc", "", "def"}},
        {"pipe keeps an inner CR", Split::Pipe, "a\rb\r\r\nc\n", {"a\rb\r", "c"}},
        {"pipe adds no line for a final LF", Split::Pipe, "a\n", {"a"}},
    };
    for (const Case& c : cases) {
        // Size 1 splits every multi-byte character and CR LF pair, and the full size feeds the
        // stream at once. At size 4 the first stream breaks as "abc\r" and "\n\r\nd", between a CR
        // and its LF. An empty stream would run no pass at all and check nothing.
        for (std::size_t chunk = 1; chunk <= c.stream.size(); ++chunk) {
            SCOPED_TRACE(std::string(c.what) + ", chunk " + std::to_string(chunk));
            EXPECT_EQ(assemble(c.split, c.stream, chunk), c.lines);
        }
    }
}

// Each line with the count of bytes dropped from it.
std::vector<std::pair<std::string, std::size_t>> assemble_capped(LineAssembler::Split split,
                                                                 std::size_t max_line,
                                                                 std::string_view stream,
                                                                 std::size_t chunk) {
    LineAssembler a(split, max_line);
    std::vector<std::pair<std::string, std::size_t>> lines;
    // The callback with two parameters also receives the count of bytes cut from the line; feed
    // and finish accept either form.
    auto on_line = [&](std::string_view l, std::size_t dropped) { lines.emplace_back(l, dropped); };
    for (std::size_t at = 0; at < stream.size(); at += chunk)
        a.feed(stream.substr(at, chunk), on_line);
    a.finish(on_line);
    return lines;
}

// Kept and dropped bytes together make up the line's content without its terminator, and the count
// starts again at 0 for the next line. The excess is counted as it passes, so it must come out the
// same for every chunk size.
TEST(LineAssembler, KeepsTheStartOfALineOverTheLimitAndCountsTheRest) {
    using Split = LineAssembler::Split;
    struct Case {
        const char* what;
        Split split;
        // Counted in bytes, not characters, and a line of exactly this length is not cut.
        std::size_t max_line;
        std::string stream;
        std::vector<std::pair<std::string, std::size_t>> lines;
    };
    // In the row cut inside a character the content is 8 bytes: "ab" is kept and the other 6 are
    // counted, including the two that would have fitted. In "abc\r\n" with limit 4 the CR takes
    // the fourth place but is then removed as part of the terminator, so the dropped count is 0.
    const Case cases[] = {
        {"cut, and the next line whole",
         Split::Terminal,
         4,
         "abcdefgh\r\nij\n",
         {{"abcd", 4}, {"ij", 0}}},
        {"exactly the limit", Split::Terminal, 4, "abcd\rx", {{"abcd", 0}, {"x", 0}}},
        {"a line that never ends", Split::Terminal, 3, "abcdefghij", {{"abc", 7}}},
        // "ab" and two of the three bytes of U+56FA fit: the cut character goes too.
        {"cut inside a character", Split::Terminal, 4, "ab\xe5\x9b\xba\xe4\xbb\xb6\n", {{"ab", 6}}},
        {"pipe: the CR of CR LF is no content",
         Split::Pipe,
         3,
         "abcdef\r\nxy\r\n",
         {{"abc", 3}, {"xy", 0}}},
        {"pipe: the CR at the limit", Split::Pipe, 4, "abc\r\n", {{"abc", 0}}},
        {"pipe: empty lines stay", Split::Pipe, 2, "\nabc\n", {{"", 0}, {"ab", 1}}},
    };
    for (const Case& c : cases) {
        for (std::size_t chunk = 1; chunk <= c.stream.size(); ++chunk) {
            SCOPED_TRACE(std::string(c.what) + ", chunk " + std::to_string(chunk));
            EXPECT_EQ(assemble_capped(c.split, c.max_line, c.stream, chunk), c.lines);
        }
    }
}

// One bad line must cost no more than itself. A handler that throws leads to a warning with the
// exception's text, and the lines after it are still handled, including those from the same chunk.
TEST(FlashConsoleFeed, ALineThatCannotBeHandledIsSkippedWithANoteAndReadingGoesOn) {
    RecordingApp rec;
    auto cell = std::make_shared<FlashProgressCell>(initial_flash_progress(1));
    // The limit of 8 bytes is small enough to cut some of the lines below, and the handler passed
    // in stands in front of the real parser so that chosen lines can throw.
    FlashConsoleFeed feed(
        LineAssembler::Split::Terminal, cell, rec.app, 8,
        [](FlashProgressState& state, const AppHandle& app, std::string_view line) {
            // The expected note quotes what() of this exception, and the text "std::bad_alloc" is
            // chosen by the standard library in use.
            if (line == "boom") throw std::bad_alloc();
            if (line == "oops") throw std::runtime_error("parser broke");
            handle_flash_line(state, app, line);
        });
    // "[OKAY] x" is exactly 8 bytes and passes uncut; "abcdefghijk" has 11, so 8 reach the parser
    // and 3 are reported.
    feed.feed("boom\r\noops\r\n[OKAY] x\r\nabcdefghijk\r\n");
    // Ten bytes without a terminator: the line is held until finish, then cut to "[INFO] e" with 2
    // bytes reported, so the limit and its note apply to the last line too.
    feed.feed("[INFO] end");
    feed.finish();
    std::vector<std::string> logged;
    for (const auto& [event, payload] : rec.sink->events) {
        // Progress events are left out, as the order of the log lines and notes is what counts.
        // The note about a cut follows the line it belongs to.
        if (event == "flash:log")
            logged.push_back(payload["level"].get<std::string>() + " " +
                             payload["line"].get<std::string>());
    }
    EXPECT_EQ(logged,
              (std::vector<std::string>{
                  "warn [Q880 Ostrel] 无法处理 kaldurcli 的一行输出 (std::bad_alloc)，已跳过",
                  "warn [Q880 Ostrel] 无法处理 kaldurcli 的一行输出 (parser broke)，已跳过",
                  "ok [OKAY] x",
                  "info abcdefgh",
                  "warn [Q880 Ostrel] 上一行输出过长，已舍弃超出部分 3 字节",
                  "info [INFO] e",
                  "warn [Q880 Ostrel] 上一行输出过长，已舍弃超出部分 2 字节",
              }));
}

TEST(FlashConsoleFeed, HandsEveryLineToTheParserUnderTheStateLock) {
    RecordingApp rec;
    auto cell = std::make_shared<FlashProgressCell>(initial_flash_progress(1));
    // Without a limit and a handler given, the feed uses its defaults, which pass the lines to the
    // real parser, as the stage and elapsed time below show.
    FlashConsoleFeed feed(LineAssembler::Split::Terminal, cell, rec.app);
    feed.feed("[INFO] Loading firmware: fw.img\r\n[00:00:01] 5%");
    feed.finish();
    // Two events come from the firmware line, log and progress, and one from the bar, which has no
    // terminator and is handled only by finish.
    ASSERT_EQ(rec.sink->events.size(), 3u);
    EXPECT_EQ(rec.sink->events[1].second["stage"], "load");
    EXPECT_EQ(rec.sink->events[2].second["elapsed_text"], "00:00:01");
    // In stage load, with an empty message, 5% maps to 19 overall. Because the percent is never
    // lowered, this also shows that entering the stage left it no higher than 19.
    cell->locked([](const FlashProgressState& s) { EXPECT_EQ(s.percent, 19); });
}

}  // namespace
}  // namespace ostrel::flasher
