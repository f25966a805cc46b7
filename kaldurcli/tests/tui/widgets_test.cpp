// The terminal toolkit: key decoding, display widths, the cell buffer and its
// diff, VT output, layout and the widgets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/widgets/buffer.hpp"
#include "tui/widgets/keys.hpp"
#include "tui/widgets/layout.hpp"
#include "tui/widgets/terminal.hpp"
#include "tui/widgets/text.hpp"
#include "tui/widgets/widgets.hpp"

namespace kaldur::tui::widgets {
namespace {

// Runs the bytes through a fresh decoder as if they came in one read, then appends what flush
// gives out, so the order of arrival is kept. The flush matters for input that ends mid-sequence:
// feed holds "ESC [" back without returning a key, and only flush turns it into keys.
std::vector<KeyEvent> decode_all(const std::string& bytes) {
    KeyDecoder d;
    auto keys =
        d.feed(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    for (const KeyEvent& k : d.flush()) keys.push_back(k);
    return keys;
}

// The three flags are set by position, in the order ctrl, alt, shift; reordering the fields of
// KeyModifiers would silently change what the expectations below mean.
constexpr KeyModifiers kCtrl{true, false, false};
constexpr KeyModifiers kAlt{false, true, false};
constexpr KeyModifiers kShift{false, false, true};

TEST(KeyDecoder, TurnsTerminalBytesIntoKeys) {
    struct Case {
        std::string bytes;
        KeyEvent key;
    };
    // Control bytes are ambiguous: CR and LF both become Enter, 0x7f and 0x08 both Backspace. 0x03
    // is 'c' with its upper bits cleared (0x63 & 0x1f), hence Ctrl+C. In "ESC [1;5C" the modifier
    // parameter is 1 plus a bit mask, so 5 means mask 4, Ctrl. An uppercase letter carries Shift,
    // while a space carries no modifier.
    const std::vector<Case> cases = {
        {"q", KeyEvent::character(U'q')},
        {"Q", KeyEvent::character(U'Q', kShift)},
        {" ", KeyEvent::character(U' ')},
        {"\x03", KeyEvent::ctrl(U'c')},
        {"\r", KeyEvent::key(KeyCode::Enter)},
        {"\n", KeyEvent::key(KeyCode::Enter)},
        {"\t", KeyEvent::key(KeyCode::Tab)},
        {"\x7f", KeyEvent::key(KeyCode::Backspace)},
        {"\x08", KeyEvent::key(KeyCode::Backspace)},
        {"\x1b", KeyEvent::key(KeyCode::Esc)},
        {"\x1b[A", KeyEvent::key(KeyCode::Up)},
        {"\x1b[B", KeyEvent::key(KeyCode::Down)},
        {"\x1b[C", KeyEvent::key(KeyCode::Right)},
        {"\x1b[D", KeyEvent::key(KeyCode::Left)},
        {"\x1bOA", KeyEvent::key(KeyCode::Up)},  // application cursor mode
        {"\x1bOD", KeyEvent::key(KeyCode::Left)},
        {"\x1b[Z", KeyEvent{KeyCode::BackTab, 0, kShift}},
        {"\x1b[1;5C", KeyEvent{KeyCode::Right, 0, kCtrl}},
        {"\x1b[3~", KeyEvent::key(KeyCode::Delete)},
        {"\x1b[5~", KeyEvent::key(KeyCode::PageUp)},
        {"\x1bq", KeyEvent::character(U'q', kAlt)},
        {"\xe4\xb8\xad", KeyEvent::character(U'\u4e2d')},
        {"\xf0\x9f\x98\x80", KeyEvent::character(U'\U0001F600')},
    };
    for (const Case& c : cases) {
        const auto keys = decode_all(c.bytes);
        // Stops the test here when the count is wrong, since keys[0] would be out of range on an
        // empty result. PrintToString escapes the control bytes, so a failure message does not
        // send raw sequences to the terminal.
        ASSERT_EQ(keys.size(), 1u) << testing::PrintToString(c.bytes);
        EXPECT_EQ(keys[0], c.key) << testing::PrintToString(c.bytes);
    }
}

TEST(KeyDecoder, SeveralKeysInOneReadKeepTheirOrder) {
    // Eight bytes make six keys: the three bytes of the arrow sequence collapse into Up and must
    // not leak out as '[' and 'A'.
    const auto keys = decode_all("b/x\x1b[A\r\x03");
    const std::vector<KeyEvent> expected = {
        KeyEvent::character(U'b'),  KeyEvent::character(U'/'),     KeyEvent::character(U'x'),
        KeyEvent::key(KeyCode::Up), KeyEvent::key(KeyCode::Enter), KeyEvent::ctrl(U'c')};
    EXPECT_EQ(keys, expected);
}

TEST(KeyDecoder, HoldsASequenceCutBetweenReads) {
    KeyDecoder d;
    const std::string a = "\x1b[";
    // This chunk both ends and starts a sequence: 'A' completes the held "ESC [" into Up, and 0xe4
    // is the first of three UTF-8 bytes, the other two arriving in the next chunk. The decoder
    // must therefore hold back cut escape sequences and cut characters alike.
    const std::string b = "A\xe4";
    const std::string c = "\xb8\xad";
    EXPECT_TRUE(
        d.feed(std::span(reinterpret_cast<const std::uint8_t*>(a.data()), a.size())).empty());
    EXPECT_TRUE(d.pending());
    auto keys = d.feed(std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0], KeyEvent::key(KeyCode::Up));
    keys = d.feed(std::span(reinterpret_cast<const std::uint8_t*>(c.data()), c.size()));
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0], KeyEvent::character(U'\u4e2d'));
    EXPECT_FALSE(d.pending());
}

TEST(KeyDecoder, ACutSequenceWithNothingAfterItIsEscapeThenItsBytes) {
    // Esc pressed, then "[" typed: the escape must not swallow the bracket.
    const auto keys = decode_all("\x1b[");
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0], KeyEvent::key(KeyCode::Esc));
    EXPECT_EQ(keys[1], KeyEvent::character(U'['));
    // Bytes that are no UTF-8 are dropped, the keys around them kept.
    EXPECT_EQ(decode_all("a\xff"
                         "b")
                  .size(),
              2u);
}

TEST(Text, WidthsFollowEastAsianWidth) {
    EXPECT_EQ(display_width("abc"), 3u);
    EXPECT_EQ(display_width("固件.img"), 8u);
    EXPECT_EQ(display_width("ｆｗ"), 4u);     // fullwidth Latin
    EXPECT_EQ(display_width("e\u0301"), 1u);  // combining accent
    // The accent joins the 'e' before it into one grapheme, so the five code points give three
    // entries: the accented e, the wide character and 'x'.
    const auto g = graphemes("e\u0301中\x07x");
    ASSERT_EQ(g.size(), 3u);  // the bell is dropped
    EXPECT_EQ(g[0].text, "e\u0301");
    EXPECT_EQ(g[1].width, 2u);
    // These helpers count code points, not bytes or columns: the text has 5 of them in 9 bytes,
    // and cutting or popping must not split a multi-byte character.
    EXPECT_EQ(scalar_count("中文abc"), 5u);
    EXPECT_EQ(last_scalars("中文abc", 4), "文abc");
    std::string s = "a中";
    pop_scalar(s);
    EXPECT_EQ(s, "a");
    pop_scalar(s);
    // The string is already empty here; popping once more must leave it so.
    pop_scalar(s);
    EXPECT_EQ(s, "");
}

TEST(Buffer, WideCharactersTakeTwoCellsAndNeverCrossTheLimit) {
    Buffer buf(Rect{0, 0, 7, 1});
    // The last argument limits the columns, and the result is the column after the last one
    // written. Writing stops at the first character that does not fit, so 'x' is left out although
    // cell 4 is free.
    const auto end = buf.set_string(0, 0, "固件包x", Style{}, 5);
    EXPECT_EQ(end, 4);  // the third wide character would need cells 4 and 5
    EXPECT_EQ(buf.row_text(0), "固件   ");
    EXPECT_EQ(buf.at(0, 0).width, 2);
    // Overwriting the hidden half breaks the wide character instead of leaving it dangling.
    buf.set_string(1, 0, "z", Style{}, 1);
    EXPECT_EQ(buf.row_text(0), " z件   ");
}

TEST(Buffer, DiffListsOnlyChangedCellsAndRewritesAroundWideOnes) {
    Buffer a(Rect{0, 0, 10, 2});
    a.set_string(0, 0, "hello", Style{}, 10);
    Buffer b = a;
    EXPECT_TRUE(b.diff(a).empty());
    b.set_string(1, 0, "a", Style{}, 1);
    // The diff holds what turns the argument into the object it is called on. Each update's first
    // member is the cell index, y * width + x: here 1 is column 1 of row 0, and below 10 and 11
    // are columns 0 and 1 of row 1.
    auto updates = b.diff(a);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].first, 1u);

    Buffer wide = a;
    wide.set_string(0, 1, "中", Style{}, 10);
    updates = wide.diff(a);
    ASSERT_EQ(updates.size(), 1u);  // the hidden cell is not written on its own
    EXPECT_EQ(updates[0].first, 10u);
    Buffer narrow = wide;
    narrow.set_string(0, 1, "ab", Style{}, 10);
    updates = narrow.diff(wide);
    ASSERT_EQ(updates.size(), 2u);  // both halves come back
    EXPECT_EQ(updates[1].first, 11u);

    Buffer styled = a;
    // The symbol stays 'o'; a change of colour alone must also count as a changed cell.
    styled.set_style(Rect{4, 0, 1, 1}, fg(colors::kRed));
    EXPECT_EQ(styled.diff(a).size(), 1u);
}

TEST(Terminal, WritesCursorMovesAndColoursForChangedCellsOnly) {
    Buffer before(Rect{0, 0, 20, 3});
    Buffer after = before;
    after.set_string(3, 1, "ab",
                     Style{}.with_fg(colors::kDarkGray).with_bg(Color::rgb(30, 30, 46)).bold(), 5);
    // The width turns indices back into positions: 23 is row 1, column 3, sent as "2;4" because
    // terminal coordinates start at 1. The two neighbouring cells share one cursor move and one
    // style sequence, and the closing reset keeps the style from spilling into later output.
    const std::string out = render_updates(after.diff(before), 20);
    EXPECT_EQ(out, "\x1b[2;4H\x1b[0;1;90;48;2;30;30;46mab\x1b[0m");
    EXPECT_EQ(sgr(Cell{}), "\x1b[0m");
    Cell c;
    c.fg = colors::kCyan;
    c.bg = colors::kWhite;
    c.modifiers = kUnderlined;
    // The leading 0 clears earlier attributes, so a cell's look does not depend on the cell drawn
    // before it. Cyan as foreground is 36; white as background is the bright variant, 107.
    EXPECT_EQ(sgr(c), "\x1b[0;4;36;107m");
}

TEST(Terminal, RawSettingsLetCtrlCThroughAsAKey) {
    termios t{};
    // The flags start out set so that the checks prove they get cleared. With ISIG off, Ctrl+C
    // arrives as byte 0x03 instead of raising a signal.
    t.c_lflag = ECHO | ICANON | ISIG | IEXTEN;
    t.c_iflag = ICRNL | IXON;
    t.c_oflag = OPOST;
    const termios raw = raw_settings(t);
    EXPECT_EQ(raw.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
    EXPECT_EQ(raw.c_iflag & (ICRNL | IXON), 0u);
    EXPECT_EQ(raw.c_oflag & OPOST, 0u);
    // VMIN 1 makes a read wait for at least one byte; the zeroed input had 0 there, so the value
    // must come from raw_settings.
    EXPECT_EQ(raw.c_cc[VMIN], 1);
}

TEST(Layout, SizesFollowTheConstraints) {
    using C = Constraint;
    struct Case {
        std::uint16_t total;
        std::vector<Constraint> constraints;
        std::vector<std::uint16_t> sizes;
    };
    // Rounding must not lose a cell: 40% and 60% of 101 are 40.4 and 60.6, giving 40 and 61. Min
    // rows are evened out, not grown by equal amounts: at total 30 the fixed rows take 15, and the
    // other 15 become 8 and 7, with the first row staying at its minimum; at 40 the remaining 25
    // become 13 and 12. At total 3 the fixed rows drop to 0 before the Min row gets less than the
    // whole space.
    const std::vector<Case> cases = {
        {30, {C::length(1), C::min(10), C::length(1)}, {1, 28, 1}},
        {28, {C::length(7), C::min(10), C::length(3)}, {7, 18, 3}},
        {100, {C::percentage(40), C::percentage(60)}, {40, 60}},
        {101, {C::percentage(40), C::percentage(60)}, {40, 61}},
        {30, {C::percentage(45), C::percentage(55)}, {14, 16}},
        // Narrow screen: the space left over is shared by the two Min rows.
        {30,
         {C::length(1), C::length(4), C::min(8), C::length(3), C::length(6), C::min(4),
          C::length(1)},
         {1, 4, 8, 3, 6, 7, 1}},
        {40,
         {C::length(1), C::length(4), C::min(8), C::length(3), C::length(6), C::min(4),
          C::length(1)},
         {1, 4, 13, 3, 6, 12, 1}},
        // Too little space: fixed rows give way first, the largest first.
        {13, {C::length(9), C::min(10), C::length(3)}, {2, 10, 1}},
        {3, {C::length(1), C::min(10), C::length(1)}, {0, 3, 0}},
        {0, {C::length(1), C::min(10)}, {0, 0}},
    };
    for (const Case& c : cases) {
        const auto sizes = solve(c.total, c.constraints);
        EXPECT_EQ(sizes, c.sizes) << "total " << c.total;
        unsigned sum = 0;
        for (auto s : sizes) sum += s;
        // The sizes must use up the total exactly, even when it is 0 or too small for the
        // constraints.
        EXPECT_EQ(sum, c.total);
    }
    // The first part covers rows 3 to 7, so the second starts at 3 + 5 = 8 with the remaining 15
    // rows; a vertical split leaves x and width alone.
    const auto rects = split(Rect{2, 3, 10, 20}, Direction::Vertical, {C::length(5), C::min(0)});
    EXPECT_EQ(rects[1], (Rect{2, 8, 10, 15}));
}

TEST(Paragraph, WrapsAtWordsKeepsLeadingSpacesAndScrolls) {
    Buffer buf(Rect{0, 0, 8, 4});
    // With 8 columns, "  aaa bbb" needs 9, so "bbb" moves down and the space at the break
    // disappears. The 11-letter word is longer than a row and is split into 8 and 3.
    Paragraph p{{Line("  aaa bbb ccccccccccc"), Line("last")}};
    p.wrap = true;
    p.render(buf.area(), buf);
    EXPECT_EQ(buf.row_text(0), "  aaa   ");
    EXPECT_EQ(buf.row_text(1), "bbb     ");
    EXPECT_EQ(buf.row_text(2), "cccccccc");
    EXPECT_EQ(buf.row_text(3), "ccc     ");
    // The count must agree with what render draws, here four rows for the first line alone; "last"
    // falls below the buffer.
    EXPECT_EQ(wrapped_rows(Line("  aaa bbb ccccccccccc"), 8), 4u);

    Buffer scrolled(Rect{0, 0, 8, 2});
    // Scrolling counts wrapped rows, not source lines: skipping three leaves the tail "ccc" of the
    // first line on top.
    p.scroll = 3;
    p.render(scrolled.area(), scrolled);
    EXPECT_EQ(scrolled.row_text(0), "ccc     ");
    EXPECT_EQ(scrolled.row_text(1), "last    ");

    Buffer cut(Rect{0, 0, 6, 1});
    Paragraph{{Line("固件固件")}}.render(cut.area(), cut);
    EXPECT_EQ(cut.row_text(0), "固件固");
}

TEST(Block, DrawsBordersAndTitleAndCentredText) {
    Buffer buf(Rect{0, 0, 12, 3});
    Block b;
    b.title = Line(" T ");
    Line centred("ab");
    centred.centered();
    // The borders leave 10 columns inside, so the two letters get 4 blanks on each side.
    Paragraph{{centred}, b}.render(buf.area(), buf);
    EXPECT_EQ(buf.row_text(0), "┌ T ───────┐");
    EXPECT_EQ(buf.row_text(1), "│    ab    │");
    EXPECT_EQ(buf.row_text(2), "└──────────┘");
}

TEST(Gauge, FillsToTheRatioWithTheLabelOnTheMiddleRow) {
    Buffer buf(Rect{0, 0, 10, 3});
    // Half of 10 columns is 5 filled cells. The 3-column label starts at (10 - 3) / 2 = 3 and
    // covers columns 3 to 5, so it straddles the edge of the bar; columns 4 and 5 are checked
    // below for that reason.
    Gauge g{0.5, std::string("50%"), Style{}.with_fg(colors::kRed).with_bg(colors::kDarkGray)};
    g.render(buf.area(), buf);
    EXPECT_EQ(buf.row_text(0), "█████     ");
    EXPECT_EQ(buf.row_text(1), "███50%    ");
    EXPECT_EQ(buf.at(0, 0).fg, colors::kRed);
    EXPECT_EQ(buf.at(9, 0).bg, colors::kDarkGray);
    // The label's colours swap over the filled part so it stays readable.
    EXPECT_EQ(buf.at(4, 1).bg, colors::kRed);
    EXPECT_EQ(buf.at(4, 1).fg, colors::kDarkGray);
    EXPECT_EQ(buf.at(5, 1).fg, colors::kRed);
    EXPECT_EQ(buf.at(5, 1).bg, colors::kDarkGray);
    Buffer def(Rect{0, 0, 10, 1});
    // Without a label of its own the gauge shows the ratio as a whole percentage.
    Gauge{0.424}.render(def.area(), def);
    EXPECT_EQ(def.row_text(0).find("42%") != std::string::npos, true);
}

}  // namespace
}  // namespace kaldur::tui::widgets
