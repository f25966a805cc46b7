// The screen drawn into a buffer: layouts at the size limits, every panel's
// texts, colours and scroll markers, the progress views and the help overlay.
#include <gtest/gtest.h>

#include "tui_test_support.hpp"

namespace kaldur::tui {
namespace {

using namespace test;
namespace colors = widgets::colors;
using widgets::Buffer;

// The row of the screen, with trailing spaces removed.
std::string row(const Buffer& buf, std::uint16_t y) {
    std::string r = buf.row_text(y);
    while (!r.empty() && r.back() == ' ') r.pop_back();
    return r;
}

// Gives the column in cells, not bytes, so box characters and Chinese text before the match do not
// shift it. A missing text makes value() throw, which fails the test.
std::uint16_t col(const Buffer& buf, const std::string& text) {
    return find(buf, text).value().first;
}
std::uint16_t line(const Buffer& buf, const std::string& text) {
    return find(buf, text).value().second;
}

// Returns a reference into the buffer, so it is good until that buffer is assigned again or
// destroyed. The offset counts cells from the start of the match and reaches a part with another
// colour, such as the words after a tag.
const widgets::Cell& cell_of(const Buffer& buf, const std::string& text, std::uint16_t offset = 0) {
    const auto at = find(buf, text).value();
    return buf.at(static_cast<std::uint16_t>(at.first + offset), at.second);
}

// Ports run from 1 to n on bus 1, so the device at index i shows as port i + 1.
App app_with_devices(std::size_t n) {
    App app;
    for (std::size_t i = 0; i < n; ++i)
        app.devices.push_back(fel_device(1, static_cast<std::uint8_t>(i + 1)));
    return app;
}

TEST(Layout, BelowTheMinimumOnlyTheWarningShows) {
    // The first size is too narrow, the second too low, and the third fails both ways and cannot
    // even hold the warning.
    for (const auto& [w, h] :
         {std::pair<std::uint16_t, std::uint16_t>{59, 40}, {80, 14}, {20, 1}}) {
        App app;
        app.show_help = false;
        const Buffer buf = render(app, w, h);
        const std::string text = "Terminal too small. Minimum: 60x15";
        // The middle row, kept inside the screen: 20 for 40 rows, 7 for 14 rows and 0 for a single
        // row.
        const std::uint16_t y = static_cast<std::uint16_t>(std::min(h - 1, h / 2));
        for (std::uint16_t r = 0; r < h; ++r) {
            if (r != y) {
                EXPECT_EQ(row(buf, r), "") << w << "x" << h << " row " << r;
            }
        }
        // The text has 34 characters. At 59 columns it starts at (59 - 34) / 2 = 12 and at 80
        // columns at 23; at 20 columns it is cut, so a search for the whole text would fail.
        if (w >= text.size()) {
            EXPECT_EQ(line(buf, text), y);
            EXPECT_EQ(col(buf, text), (w - text.size()) / 2);
            EXPECT_EQ(cell_of(buf, text).fg, colors::kRed);
        }
    }
    // The help overlay is drawn over it all the same.
    App app;
    app.show_help = true;
    EXPECT_TRUE(contains(render(app, 59, 40), "Help"));
}

TEST(Layout, NarrowFrom60x15AndWideFrom100Columns) {
    App app = app_with_devices(1);
    const Buffer small = render(app, 60, 15);
    EXPECT_FALSE(contains(small, "Terminal too small"));
    EXPECT_TRUE(contains(small, " KaldurCLI Terminal v0.2.4"));
    // Row 0 is the header, so the first panel starts at row 1.
    EXPECT_EQ(line(small, " DEVICES"), 1);

    // 99 columns is the widest screen that still has one column; one more column switches to the
    // layout with two.
    const Buffer narrow = render(app, 99, 30);
    EXPECT_EQ(line(narrow, " DEVICES"), 1);
    EXPECT_EQ(line(narrow, " FIRMWARE & OPTIONS "), 5);  // devices are 4 rows high
    EXPECT_EQ(col(narrow, " PROGRESS "), 1);             // one column

    const Buffer wide = render(app, 100, 30);
    EXPECT_EQ(line(wide, " PROGRESS "), 1);
    // The right panel's corner is at column 40, and its title starts one cell after it.
    EXPECT_EQ(col(wide, " PROGRESS "), 41);  // right column starts at 40 %
    // 30 rows less the header and the status line leave 28. 45 % of them is 12.6, rounded to 13,
    // and 1 + 13 = 14.
    EXPECT_EQ(line(wide, " LOG "), 14);      // 45 % of the 28 body rows, rounded
    // With one device the wide panel is 5 rows high, rows 1 to 5, one row more than on the narrow
    // screen.
    EXPECT_EQ(line(wide, " FIRMWARE & OPTIONS "), 6);
}

// On a short narrow screen (80 x 24 is the usual terminal) the Parts row keeps
// the cursor's partition with its tick in view, and the progress panel its gauge:
// the log gives its rows up first.
TEST(Layout, ShortNarrowScreensKeepThePartsRowAndTheGauge) {
    struct Case {
        std::uint16_t width, height;
        bool gauge;     // the progress gauge fits as well
        bool rest;      // and a device row, the FLASH button's text and the status line
        bool log_line;  // and the log keeps a line
    };
    // What fits depends on the height: 60, 80 and 99 columns give the same result at 24 rows. Of
    // the heights listed, 26 is the lowest with a log line, and at the minimum of 15 the gauge is
    // gone as well.
    const Case cases[] = {
        {80, 24, true, true, false},   {80, 25, true, true, false}, {80, 26, true, true, true},
        {80, 27, true, true, true},    {80, 30, true, true, true},  {60, 24, true, true, false},
        {99, 24, true, true, false},   {80, 23, true, true, false}, {80, 20, true, false, false},
        {60, 15, false, false, false},
    };
    for (const Case& c : cases) {
        App app = app_with_devices(2);
        give_firmware(app, {"boot-resource", "env", "boot", "rootfs", "UDISK"});
        app.choices.mode = FlashMode::Partition;
        app.focus = Focus::Options;
        app.choices.option_row = OptionRow::Parts;
        // Cursor and scroll both point at index 3, "rootfs". It is also deselected below, so its
        // row shows an empty box that no other partition has.
        app.choices.partition_cursor = 3;
        app.choices.partition_scroll = 3;
        app.choices.partition_selected[3] = false;
        app.progress.plan = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
        app.progress.current_stage = 7;
        // The index counts from 0 and the screen from 1, hence "[8/10]" below.
        app.progress.stage_index = 7;
        app.progress.percent = 40;
        push_log(app, LogLevel::Info, "Firmware loaded: 24 MB, 17 files, 5 partitions");
        const Buffer buf = render(app, c.width, c.height);
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << "\n"
                                          << screen_text(buf));

        // The frame character in the search text ties each match to the left edge of a panel.
        EXPECT_TRUE(contains(buf, "│   Post   : < Reboot"));
        EXPECT_TRUE(contains(buf, "│ > Parts  : Space:toggle A:all"));
        const auto cursor = find(buf, "│               [ ] rootfs");
        EXPECT_TRUE(cursor);
        if (cursor) {
            // One cell for the frame and 15 spaces of indent lead to the opening bracket, where
            // the cursor style starts.
            const auto x = static_cast<std::uint16_t>(cursor->first + 16);
            EXPECT_EQ(buf.at(x, cursor->second).modifiers, widgets::kBold | widgets::kUnderlined);
        }
        EXPECT_EQ(contains(buf, "40%"), c.gauge);
        EXPECT_EQ(contains(buf, "│Stage: Flashing Partitions [8/10]"), c.gauge);
        if (c.rest) {
            EXPECT_TRUE(contains(buf, "│> Bus 001:Port 001 FEL"));
            EXPECT_TRUE(contains(buf, "[ FLASH ]"));
            // rfind with position 0 can match at the start alone, so this tests that the last row
            // begins with the key hints.
            EXPECT_EQ(row(buf, static_cast<std::uint16_t>(c.height - 1)).rfind(" Tab", 0), 0u);
        }
        EXPECT_EQ(contains(buf, "[INFO] Firmware loaded"), c.log_line);
    }
}

TEST(Header, HintEndsAtTheRightEdgeOnTheBarColour) {
    App app;
    for (std::uint16_t w : {60, 100, 137}) {
        const Buffer buf = render(app, w, 20);
        // The hint is 14 characters long. Taking the end of the untrimmed row shows that no space
        // follows it.
        EXPECT_EQ(buf.row_text(0).substr(buf.row_text(0).size() - 14), "[H]elp  [Q]uit");
        EXPECT_EQ(buf.at(0, 0).bg, widgets::Color::rgb(30, 30, 46));
        // The last cell has the bar colour too, so the bar spans the full width and not just its
        // texts.
        EXPECT_EQ(buf.at(static_cast<std::uint16_t>(w - 1), 0).bg, widgets::Color::rgb(30, 30, 46));
        EXPECT_EQ(cell_of(buf, "KaldurCLI").fg, colors::kCyan);
        EXPECT_TRUE(cell_of(buf, "KaldurCLI").modifiers & widgets::kBold);
        EXPECT_EQ(cell_of(buf, "[H]elp").fg, colors::kGray);
    }
}

TEST(StatusLine, ShowsFlashingPathInputOrTheKeyHints) {
    App app = app_with_devices(1);
    // No firmware is loaded yet, so the hint for Enter is missing; it appears once a flash is
    // possible.
    Buffer buf = render(app, 100, 30);
    EXPECT_EQ(row(buf, 29), " Tab: panel  ←→: change  ↑↓: select  R: scan  B: firmware");
    EXPECT_EQ(cell_of(buf, "←→").fg, colors::kCyan);
    give_firmware(app, {});
    buf = render(app, 100, 30);
    EXPECT_EQ(row(buf, 29),
              " Tab: panel  ←→: change  ↑↓: select  R: scan  B: firmware  Enter: flash");
    EXPECT_EQ(cell_of(buf, "Enter: flash").fg, colors::kGreen);
    app.input_active = true;
    app.path_input = "/tmp/固件.img";
    buf = render(app, 100, 30);
    EXPECT_EQ(row(buf, 29), " Path: [/tmp/固件.img] | Enter: confirm  Esc: cancel");
    EXPECT_EQ(cell_of(buf, "Path").fg, colors::kWhite);
    // The path input is still open here, so this also shows the precedence: flashing comes before
    // the path input, which comes before the key hints.
    app.status = FlashStatus::Flashing;
    buf = render(app, 100, 30);
    EXPECT_EQ(row(buf, 29), " Flashing in progress...  Ctrl+C to abort");
    EXPECT_EQ(cell_of(buf, "Flashing in").fg, colors::kYellow);
}

TEST(Devices, WidePanelGrowsWithTheDevicesUpToFive) {
    App three = app_with_devices(3);
    Buffer buf = render(three, 100, 40);
    // The corner character takes three bytes in UTF-8, hence the length of 3. The panel's height
    // is the number of devices plus 4, so three devices take 7 rows.
    EXPECT_EQ(row(buf, 7).substr(0, 3), "└");  // rows 1 to 7
    EXPECT_TRUE(contains(buf, "> Bus 001:Port 001 FEL (0x1681)"));
    EXPECT_TRUE(contains(buf, "  Bus 001:Port 003 FEL (0x1681)"));
    EXPECT_FALSE(contains(buf, "more below"));

    App ten = app_with_devices(10);
    buf = render(ten, 100, 40);
    // The growth stops at five devices, which gives 5 + 4 = 9 rows. Of the 7 inner rows, 2 to 7
    // hold ports 1 to 6 and row 8 holds the marker.
    EXPECT_EQ(row(buf, 9).substr(0, 3), "└");  // rows 1 to 9, inner 7
    EXPECT_TRUE(contains(buf, "  Bus 001:Port 006 FEL"));
    EXPECT_FALSE(contains(buf, "Port 007"));
    EXPECT_EQ(line(buf, "  ↓ more below"), 8);
    EXPECT_EQ(cell_of(buf, "  ↓ more below", 2).fg, colors::kDarkGray);

    // Scrolled: a marker at the top takes one device row more.
    ten.device_scroll = 3;
    ten.selected_device = 5;
    buf = render(ten, 100, 40);
    EXPECT_EQ(line(buf, "  ↑ more above"), 2);
    EXPECT_TRUE(contains(buf, "  Bus 001:Port 004 FEL"));
    EXPECT_TRUE(contains(buf, "> Bus 001:Port 006 FEL"));
    EXPECT_TRUE(contains(buf, "  Bus 001:Port 008 FEL"));
    EXPECT_FALSE(contains(buf, "Port 009"));
    EXPECT_EQ(line(buf, "  ↓ more below"), 8);
}

TEST(Devices, NarrowPanelKeepsTheSelectedDeviceInView) {
    // Enter flashes the selected board: on a panel with room for one row the window follows the
    // selection, whatever the scroll the keys left behind.
    App app = app_with_devices(3);
    Buffer buf = render(app, 80, 30);
    // The device text has 31 characters; with 47 spaces and the two frame cells the row fills the
    // 80 columns.
    EXPECT_EQ(row(buf, 2), "│> Bus 001:Port 001 FEL (0x1681)" + std::string(47, ' ') + "│");
    EXPECT_EQ(line(buf, "  ↓ more below"), 3);
    struct Case {
        std::size_t selected, scroll;
        int device_row;  // the marker takes the other of the panel's two rows
    };
    // The first two cases start with the selection below the window, the third with a scroll past
    // it. The last device puts the upper marker on row 2 and moves itself to row 3; the other two
    // stay on row 2 above the lower marker.
    for (const Case& c : {Case{1, 0, 2}, Case{2, 0, 3}, Case{0, 2, 2}}) {
        SCOPED_TRACE(c.selected);
        app.selected_device = c.selected;
        app.device_scroll = c.scroll;
        buf = render(app, 80, 24);
        EXPECT_EQ(line(buf, fmt::format("> Bus 001:Port {:03}", c.selected + 1)), c.device_row);
        // Drawing writes the corrected scroll back into the app, so render changes its argument
        // and the keys continue from the window that was shown.
        EXPECT_EQ(app.device_scroll, c.selected);
        if (c.selected + 1 < 3) {
            EXPECT_EQ(line(buf, "  ↓ more below"), 3);
        } else {
            EXPECT_EQ(line(buf, "  ↑ more above"), 2);
            EXPECT_FALSE(contains(buf, "more below"));
        }
        // The other two devices must be out of sight, as the panel has a single row for devices.
        for (int other = 1; other <= 3; ++other) {
            if (other != static_cast<int>(c.selected) + 1) {
                EXPECT_FALSE(contains(buf, fmt::format("Port {:03}", other)));
            }
        }
    }
    // Taller panels keep the plain window: the selection within it stays where it is.
    App ten = app_with_devices(10);
    // The scroll is still 0, and that window would end at port 6. Drawing has to move it to bring
    // index 7 into view, which leaves devices hidden on both sides.
    ten.selected_device = 7;
    buf = render(ten, 100, 40);
    EXPECT_TRUE(contains(buf, "> Bus 001:Port 008 FEL"));
    EXPECT_EQ(line(buf, "  ↑ more above"), 2);
    EXPECT_EQ(line(buf, "  ↓ more below"), 8);
}

TEST(Devices, LabelsChipIdsAndEmptyList) {
    App app;
    Buffer buf = render(app, 100, 30);
    EXPECT_TRUE(contains(buf, "│  No devices found."));
    EXPECT_TRUE(contains(buf, "│  Connect device & press R"));
    EXPECT_TRUE(contains(buf, " DEVICES          [R]efresh "));
    // Bus and port are padded to three digits, while chip ids are plain lower-case hex without
    // leading zeros: 0xabc, and 0x0 for zero.
    app.devices = {DeviceEntry{"FES", 0xabc, false, 3, 12},
                   DeviceEntry{"UNK(0x0007)", 0, false, 255, 7}};
    buf = render(app, 100, 30);
    EXPECT_TRUE(contains(buf, "> Bus 003:Port 012 FES (0xabc)"));
    EXPECT_TRUE(contains(buf, "  Bus 255:Port 007 UNK(0x0007) (0x0)"));
    EXPECT_EQ(cell_of(buf, "FES (").fg, colors::kGreen);
    // Label and flag change together, so this does not show which of the two decides the colour.
    app.devices[0].label = "FEL";
    app.devices[0].is_fel = true;
    buf = render(app, 100, 30);
    EXPECT_EQ(cell_of(buf, "FEL (").fg, colors::kRed);
    // Border: cyan with the focus, dark gray without it and while flashing.
    EXPECT_EQ(buf.at(0, 1).fg, colors::kCyan);
    // The match starts at the corner character, so this reads the colour of the frame and not of
    // the title.
    EXPECT_EQ(cell_of(buf, "┌ FIRMWARE").fg, colors::kDarkGray);
    // The focus stays on the devices panel, yet its frame turns gray: the lock outranks the focus.
    app.status = FlashStatus::Flashing;
    buf = render(app, 100, 30);
    EXPECT_EQ(buf.at(0, 1).fg, colors::kDarkGray);
    EXPECT_TRUE(contains(buf, " DEVICES  (locked) "));
    EXPECT_TRUE(contains(buf, " FIRMWARE  (locked) "));
}

TEST(Options, PathTextsAndSizeLine) {
    EXPECT_EQ(path_text(std::nullopt), "(none)");
    // 35 characters is the longest path shown in full. One more and the text becomes three dots
    // plus the last 32 characters, again 35 in total.
    const std::string p35(35, 'p');
    EXPECT_EQ(path_text(p35), p35);
    const std::string p36 = "X" + std::string(35, 'q');
    EXPECT_EQ(path_text(p36), "..." + std::string(32, 'q'));
    // Counts characters, not bytes. The path has 50 of them and the last 32 are 26 times "a" and
    // the 6 of the file name; cut by bytes, fewer would remain and a character could be split.
    EXPECT_EQ(path_text("/固件/" + std::string(40, 'a') + "固件.img"),
              "..." + std::string(26, 'a') + "固件.img");

    App app;
    Buffer buf = render(app, 150, 30);  // 60 columns: the hint fits
    EXPECT_TRUE(contains(buf, " Firmware: (none)  Press [B] enter path"));
    EXPECT_EQ(cell_of(buf, "(none)").fg, colors::kWhite);
    EXPECT_EQ(cell_of(buf, "Press [B]").fg, colors::kDarkGray);
    // Without a package there is neither a size line nor a Parts row.
    EXPECT_FALSE(contains(buf, "Size:"));
    EXPECT_FALSE(contains(buf, "Parts"));

    give_firmware(app, {}, "/home/用户/固件.img");
    buf = render(app, 150, 30);
    EXPECT_TRUE(contains(buf, " Firmware: /home/用户/固件.img  Press [B] enter path"));
    EXPECT_TRUE(contains(buf, " Size: 24 MB  Files: 17"));
    // A package without partition names still gets the row, with N/A in place of a list.
    EXPECT_TRUE(contains(buf, "   Parts  : N/A"));
}

TEST(Options, RowsWithArrowsPaddingAndSelection) {
    App app;
    app.focus = Focus::Options;
    app.choices.option_row = OptionRow::Verify;
    const Buffer buf = render(app, 100, 30);  // panel 40 wide: values padded to 21
    EXPECT_TRUE(contains(buf, "│   Mode   : < Full Erase            >"));
    EXPECT_TRUE(contains(buf, "│ > Verify : < ON                    >"));
    EXPECT_TRUE(contains(buf, "│   Post   : < Reboot                >"));
    EXPECT_EQ(cell_of(buf, "Full Erase").fg, colors::kYellow);
    EXPECT_FALSE(cell_of(buf, "Full Erase").modifiers & widgets::kBold);
    // The trailing space keeps the search away from the "ON" inside the title "OPTIONS". The value
    // is padded, so a space does follow it.
    EXPECT_EQ(cell_of(buf, "ON ").fg, colors::kGreen);
    EXPECT_TRUE(cell_of(buf, "ON ").modifiers & widgets::kBold);
    // The selected row differs in three ways: a cyan marker and label, white arrows and a bold
    // value. The Mode and Post rows show the opposite.
    EXPECT_EQ(cell_of(buf, " > Verify").fg, colors::kCyan);
    EXPECT_EQ(cell_of(buf, "< ON").fg, colors::kWhite);
    EXPECT_EQ(cell_of(buf, "< Reboot").fg, colors::kDarkGray);
    EXPECT_EQ(cell_of(buf, "Reboot").fg, colors::kCyan);

    App off;
    off.choices.verify = false;
    off.choices.post_action = PostAction::Poweroff;
    off.choices.mode = FlashMode::PartitionErase;
    // While flashing the values cannot be changed, so the arrows, the padding and the hint for the
    // path disappear and just the values remain.
    off.status = FlashStatus::Flashing;
    const Buffer locked = render(off, 100, 30);
    EXPECT_TRUE(contains(locked, "│   Mode   : Part. Erase"));
    EXPECT_TRUE(contains(locked, "│   Verify : OFF"));
    EXPECT_TRUE(contains(locked, "│   Post   : Power Off"));
    EXPECT_FALSE(contains(locked, "Press [B]"));
    EXPECT_TRUE(contains(locked, "  Flashing...  "));
    EXPECT_EQ(cell_of(locked, "Flashing...").fg, colors::kYellow);

    // The colour of OFF is looked up with the panel unlocked again. The temporary buffer lives
    // until the end of the statement, long enough for the reference from cell_of.
    off.status = FlashStatus::Idle;
    EXPECT_EQ(cell_of(render(off, 100, 30), "OFF").fg, colors::kRed);
}

TEST(Options, PartitionListInPartitionModeAndOthers) {
    App app;
    app.focus = Focus::Options;
    give_firmware(app, {"boot-resource", "env", "boot", "rootfs", "UDISK"});
    app.choices.mode = FlashMode::Partition;
    app.choices.option_row = OptionRow::Parts;
    // Cursor on "env" and "rootfs" deselected, so the list shows three looks at once: cursor,
    // selected and deselected.
    app.choices.partition_cursor = 1;
    app.choices.partition_selected[3] = false;
    Buffer buf = render(app, 100, 30);
    EXPECT_TRUE(contains(buf, "│ > Parts  : Space:toggle A:all"));
    EXPECT_EQ(cell_of(buf, "Space").fg, colors::kDarkGray);
    EXPECT_TRUE(contains(buf, "│               [x] boot-resource"));
    EXPECT_TRUE(contains(buf, "│               [ ] rootfs"));
    // Refers into buf and is used up before buf is assigned again further down.
    const auto& cursor = cell_of(buf, "[x] env");
    EXPECT_EQ(cursor.fg, colors::kWhite);
    EXPECT_EQ(cursor.modifiers, widgets::kBold | widgets::kUnderlined);
    EXPECT_EQ(cell_of(buf, "[x] boot-resource").fg, colors::kGreen);
    EXPECT_EQ(cell_of(buf, "[ ] rootfs").fg, colors::kDarkGray);
    // Inner height 18 (30 rows, one device): 9 name rows fit, all five show.
    EXPECT_EQ(app.choices.partition_rows, 9u);
    EXPECT_FALSE(contains(buf, "more below"));

    // Outside the partition modes the ticks have no say, so the names are listed without boxes and
    // the key hint after "Parts" is gone.
    app.choices.mode = FlashMode::FullErase;
    app.choices.option_row = OptionRow::Mode;
    buf = render(app, 100, 30);
    EXPECT_TRUE(contains(buf, "│   Parts  :"));
    EXPECT_FALSE(contains(buf, "[x]"));
    EXPECT_TRUE(contains(buf, "│               env"));
    // Skips the 15 spaces of indent to read the colour of the name itself.
    EXPECT_EQ(cell_of(buf, "               env", 15).fg, colors::kDarkGray);
}

TEST(Options, PartitionListScrollsWithMarkers) {
    App app;
    std::vector<std::string> names;
    for (int i = 0; i < 12; ++i) names.push_back("part" + std::to_string(i));
    give_firmware(app, names);
    app.choices.mode = FlashMode::Partition;
    // With the first two names scrolled off and three rows for names, part2 to part4 are shown,
    // between a marker directly above and one directly below.
    app.choices.partition_scroll = 2;
    Buffer buf = render(app, 100, 24);  // options inner height 11: at least 3 rows
    EXPECT_EQ(app.choices.partition_rows, 3u);
    const auto above = find(buf, "               ↑ more above");
    ASSERT_TRUE(above);
    EXPECT_EQ(line(buf, "[x] part2"), above->second + 1);
    EXPECT_TRUE(contains(buf, "[x] part4"));
    EXPECT_FALSE(contains(buf, "[x] part5"));
    EXPECT_EQ(line(buf, "               ↓ more below"), line(buf, "[x] part4") + 1);
}

TEST(FlashButton, ThreeLooks) {
    App app = app_with_devices(1);
    Buffer buf = render(app, 100, 30);
    // A device alone is not enough: the button stays disabled until a package is loaded.
    EXPECT_TRUE(contains(buf, "  [ FLASH ] (disabled)  "));
    EXPECT_EQ(cell_of(buf, "[ FLASH ] (disabled)").fg, colors::kDarkGray);
    give_firmware(app, {});
    buf = render(app, 100, 30);
    const auto at = find(buf, ">>> [ FLASH ] <<<  Press Enter");
    ASSERT_TRUE(at);
    // The panel is 40 wide and 38 inside, and the text has 30 characters. That leaves 4 cells on
    // its left, so it starts at column 5.
    EXPECT_EQ(at->first, 1 + (38 - 30) / 2);  // centred
    EXPECT_EQ(cell_of(buf, ">>>").fg, colors::kGreen);
    EXPECT_TRUE(cell_of(buf, ">>>").modifiers & widgets::kBold);
}

TEST(Progress, RatesAndElapsed) {
    // No rate known yet gives an empty text, so the head line has no "0 B/s" in it.
    EXPECT_EQ(rate_text(0), "");
    EXPECT_EQ(rate_text(512), "512 B/s");
    // The unit changes above a limit, not at it: 1024 is still B/s and 1048576 still KB/s, while
    // one byte more gives "1.0 MB/s".
    EXPECT_EQ(rate_text(1024), "1024 B/s");
    EXPECT_EQ(rate_text(1536), "1.5 KB/s");
    EXPECT_EQ(rate_text(1048576), "1024.0 KB/s");
    EXPECT_EQ(rate_text(1048577), "1.0 MB/s");
    // Minutes are not carried into hours: 3725 s is 62 x 60 + 5.
    EXPECT_EQ(elapsed_text(3725), "62:05 elapsed");
    EXPECT_EQ(elapsed_text(7), "00:07 elapsed");
}

TEST(Progress, IdleRunningCompleteAndFailedViews) {
    App app = app_with_devices(1);  // 150 columns: the right column is 90 wide
    Buffer buf = render(app, 150, 30);
    // Inner rows 2 to 12 of the panel: the middle one.
    EXPECT_EQ(line(buf, "Waiting for task..."), 2 + 11 / 2);
    EXPECT_EQ(cell_of(buf, "Waiting").fg, colors::kDarkGray);

    ProgressView& p = app.progress;
    // A plan without a current stage is the time between Enter and the first stage; the head line
    // then has no stage name or count.
    p.plan = {0, 4, 5, 6, 7, 8, 9};
    buf = render(app, 150, 30);
    EXPECT_TRUE(contains(buf, "│Initializing...       00:00 elapsed"));

    p.current_stage = 7;
    // Position 4 in this plan is stage 7. The screen shows it as [5/7], so the count follows the
    // plan and not the stage number.
    p.stage_index = 4;
    p.done_stages = {0, 4, 5, 6};
    // The percentage is cut, not rounded: 57.9 shows as 57%.
    p.percent = 57.9;
    p.rate = 3.5 * 1048576;
    p.elapsed_secs = 75;
    p.message = "rootfs.fex";
    // 3 of 12 MB is the 25% of the second gauge, which follows the partition and not the whole
    // flash.
    p.bytes_done = 3 * 1048576;
    p.bytes_total = 12 * 1048576;
    buf = render(app, 150, 30);
    EXPECT_TRUE(contains(buf, "│Stage: Flashing Partitions [5/7]    3.5 MB/s   01:15 elapsed"));
    EXPECT_TRUE(cell_of(buf, "Stage:").modifiers & widgets::kBold);
    EXPECT_TRUE(contains(buf, "57%"));
    // The gauge is 88 cells wide and its label is centred near cell 42, while the fill reaches
    // about cell 50, so the label lies inside it.
    EXPECT_EQ(cell_of(buf, "57%").bg, colors::kWhite);  // the label sits over the white fill
    EXPECT_TRUE(contains(buf, "│Partition: rootfs.fex  3.0/12.0 MB"));
    EXPECT_TRUE(contains(buf, "25%"));
    // Lists the stages of the plan; DRAM, UBoot and Reconnect are not in it and do not appear.
    EXPECT_TRUE(contains(buf, "│ Stages: Init > Query > Erase > MBR > [Partitions] > Boot > Mode"));
    EXPECT_EQ(cell_of(buf, "Init >").fg, colors::kGreen);
    EXPECT_EQ(cell_of(buf, " > Query").fg, colors::kDarkGray);
    EXPECT_EQ(cell_of(buf, "[Partitions]").fg, colors::kYellow);
    EXPECT_TRUE(cell_of(buf, "[Partitions]").modifiers & widgets::kBold);
    EXPECT_EQ(cell_of(buf, "Boot > Mode").fg, colors::kDarkGray);

    // The event alone finishes the view: the gauge goes to 100% and the stages turn green,
    // although percent was 57.9 and stages 7 to 9 were not in done_stages. The elapsed time is
    // kept and the rate is dropped.
    handle_flash_event(app, ev::FlashComplete{});
    buf = render(app, 150, 30);
    EXPECT_TRUE(contains(buf, "│COMPLETE    01:15 elapsed"));
    EXPECT_EQ(cell_of(buf, "COMPLETE").fg, colors::kGreen);
    EXPECT_EQ(cell_of(buf, "100%", 0).bg, colors::kGreen);
    EXPECT_EQ(cell_of(buf, "Mode").fg, colors::kGreen);

    App failed = app_with_devices(1);
    failed.progress.plan = {0, 4, 5, 6, 7, 8, 9};
    failed.progress.percent = 45.7;
    handle_flash_event(failed, ev::FlashFailed{"Device reconnect failed"});
    buf = render(failed, 150, 30);
    // The gauge keeps the percentage reached at the failure, again cut: 45.7 becomes 45%.
    EXPECT_TRUE(contains(buf, "45% ERR"));
    const std::uint16_t gauge_row = line(buf, "45% ERR");
    EXPECT_EQ(gauge_row, 3);  // middle of the three gauge rows
    // Column 60 holds the frame, so 61 is the first cell of the gauge and 148 the last. At 45
    // percent the first is filled in red and the last is still empty.
    EXPECT_EQ(buf.at(61, 2).fg, colors::kRed);
    EXPECT_EQ(buf.at(61, 2).symbol, "█");
    EXPECT_EQ(buf.at(148, 2).bg, colors::kDarkGray);
    EXPECT_TRUE(contains(buf, "│FAILED: Device reconnect failed"));
    EXPECT_EQ(cell_of(buf, "FAILED:").fg, colors::kRed);
    // The failed view puts the error text where the running view lists the stages.
    EXPECT_FALSE(contains(buf, "Stages:"));
}

TEST(Log, ShowsTheNewestLinesWithTags) {
    App app;
    const std::pair<LogLevel, const char*> levels[] = {{LogLevel::Info, "[INFO]"},
                                                       {LogLevel::Success, "[OKAY]"},
                                                       {LogLevel::Warning, "[WARN]"},
                                                       {LogLevel::Error, "[ERRO]"},
                                                       {LogLevel::Debug, "[DEBG]"}};
    for (const auto& [level, tag] : levels) push_log(app, level, std::string("line ") + tag);
    Buffer buf = render(app, 100, 30);
    const std::pair<const char*, widgets::Color> colours[] = {{"[INFO] line", colors::kCyan},
                                                              {"[OKAY] line", colors::kGreen},
                                                              {"[WARN] line", colors::kYellow},
                                                              {"[ERRO] line", colors::kRed},
                                                              {"[DEBG] line", colors::kBlue}};
    for (const auto& [text, colour] : colours) {
        EXPECT_EQ(cell_of(buf, text).fg, colour) << text;
        // A tag and its space take 7 cells, so this is the first cell of the message. It has the
        // terminal's default colour.
        EXPECT_EQ(cell_of(buf, text, 7).fg, widgets::Color::reset()) << text;
    }
    // Five lines fit into the panel, so nothing is scrolled off.
    EXPECT_EQ(app.log.scroll, 0);

    // Together with the five lines above there are now 45 entries.
    for (int i = 0; i < 40; ++i) push_log(app, LogLevel::Info, "entry " + std::to_string(i));
    buf = render(app, 100, 30);
    // Log panel rows 14 to 28, inner 13 rows: 45 one-row entries scroll 32 rows off.
    EXPECT_EQ(app.log.scroll, 45 - 13);
    // The inner rows are 15 to 27. Entries 27 to 39 are 13 lines, so the newest is on the last row
    // and entry 27 on the first.
    EXPECT_EQ(line(buf, "[INFO] entry 39"), 27);
    EXPECT_EQ(line(buf, "[INFO] entry 27"), 15);
    EXPECT_FALSE(contains(buf, "entry 26"));
}

TEST(Log, RowEstimateFromByteLengths) {
    LogBuffer log;
    log.lines.push_back({std::string(200, 'x'), LogLevel::Info});
    // Each entry counts its bytes plus 7 for the tag, divided by the width inside the frame, which
    // is the width less 2.
    EXPECT_EQ(estimated_log_rows(log, 50), 5u);        // (200 + 7) / 48, rounded up
    // The two characters take 6 bytes but 4 cells on screen, so an estimate from bytes can come
    // out higher than the rows drawn.
    log.lines.push_back({"固件", LogLevel::Info});     // 6 bytes + 7
    EXPECT_EQ(estimated_log_rows(log, 15), 16u + 1u);  // 207 / 13 and 13 / 13, rounded up
    // A width of 2 leaves no room inside the frame. Each of the two entries then counts as one
    // row, and there is no division by zero.
    EXPECT_EQ(estimated_log_rows(log, 2), 2u);
    LogBuffer many;
    for (int i = 0; i < 500; ++i) many.lines.push_back({std::string(1000, 'x'), LogLevel::Info});
    // One cell per row would make 500 x 1007 = 503500 rows. The result stops at the largest 16-bit
    // value instead of wrapping round.
    EXPECT_EQ(estimated_log_rows(many, 3), 65535u);
}

TEST(Help, OverlayBoxAndRows) {
    App app = app_with_devices(2);
    app.show_help = true;
    const Buffer buf = render(app, 100, 30);
    // 50 x 20 at (25, 5).
    EXPECT_EQ(find(buf, "┌ Help "), std::make_pair(std::uint16_t{25}, std::uint16_t{5}));
    EXPECT_EQ(buf.at(74, 5).symbol, "┐");
    EXPECT_EQ(buf.at(25, 24).symbol, "└");
    EXPECT_EQ(buf.at(25, 5).fg, colors::kCyan);
    EXPECT_EQ(buf.at(30, 10).bg, colors::kBlack);
    EXPECT_EQ(buf.at(25, 6).symbol, "│");
    // The panels behind the box have content in this row, so blanks here show that the overlay
    // wipes its area before it draws.
    for (std::uint16_t x = 26; x < 74; ++x)
        EXPECT_EQ(buf.at(x, 6).symbol, " ");  // cleared, then empty
    EXPECT_EQ(buf.at(74, 6).symbol, "│");
    EXPECT_EQ(line(buf, "  Q / Esc     Quit application"), 7);
    EXPECT_EQ(line(buf, "  Ctrl+C      Abort / Quit"), 19);
    EXPECT_EQ(line(buf, "  Press any key to close"), 21);
    // The two leading spaces are part of the search text, which keeps it off the " Tab:" of the
    // status line; the offset then steps over them to the key.
    EXPECT_EQ(cell_of(buf, "  Tab ", 2).fg, colors::kCyan);
    EXPECT_EQ(cell_of(buf, "Switch focus").fg, widgets::Color::reset());
    EXPECT_EQ(cell_of(buf, "Press any").fg, colors::kDarkGray);
    EXPECT_TRUE(
        contains(buf, "  A           Cycle post action / Select all par│"));  // cut at the frame

    const Buffer small = render(app, 60, 15);  // 50 x 11: the rows beyond are cut
    // The box keeps its 50 columns but is limited to 11 of the 15 rows: (60 - 50) / 2 = 5 and (15
    // - 11) / 2 = 2.
    EXPECT_EQ(find(small, "┌ Help "), std::make_pair(std::uint16_t{5}, std::uint16_t{2}));
    EXPECT_FALSE(contains(small, "Press any key"));
}

// Whole screens, so that a change anywhere shows.
TEST(Snapshot, WideScreenDuringAFlash) {
    App app = app_with_devices(2);
    give_firmware(app, {"boot", "rootfs"}, "/srv/firmware/q880s3_固件.img");
    app.choices.mode = FlashMode::Partition;
    app.status = FlashStatus::Flashing;
    // The package is not in the app during a flash. The path, the size line and the partition list
    // still show in the expected screen, so they do not depend on it.
    app.firmware.reset();
    ProgressView& p = app.progress;
    p.plan = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    p.done_stages = {0, 1, 2, 3, 4, 5, 6};
    p.current_stage = 7;
    p.stage_index = 7;
    p.percent = 60.4;
    // 2.25 lies exactly between two values with one decimal and is printed as 2.2.
    p.rate = 2.25 * 1048576;
    p.elapsed_secs = 42;
    p.message = "rootfs.fex";
    p.bytes_done = 5 * 1048576;
    p.bytes_total = 10 * 1048576;
    push_log(app, LogLevel::Info, "Welcome to KaldurCLI Terminal");
    push_log(app, LogLevel::Info, "Stage: Flashing Partitions");
    push_log(app, LogLevel::Debug, "Flashing: rootfs.fex");
    // An expected row is made of two adjacent literals joined by the compiler, so the comma goes
    // after the second. The elapsed text is cut at the frame, while the stage list wraps to a
    // second line.
    const std::vector<std::string> expected = {
        " KaldurCLI Terminal v0.2.4                                                            "
        "[H]elp  [Q]uit",
        "┌ DEVICES  (locked) ───────────────────┐┌ PROGRESS "
        "────────────────────────────────────────────────┐",
        "│> Bus 001:Port 001 FEL (0x1681)       ││Stage: Flashing Partitions [8/10]    2.2 MB/s   "
        "00:42 elap│",
        "│  Bus 001:Port 002 FEL (0x1681)       ││███████████████████████████60%█████              "
        "         │",
        "│                                      ││                                                 "
        "         │",
        "│                                      ││Partition: rootfs.fex  5.0/10.0 MB               "
        "         │",
        "└──────────────────────────────────────┘│███████████████████████████50%                   "
        "         │",
        "┌ FIRMWARE  (locked) ──────────────────┐│                                                 "
        "         │",
        "│ Firmware: /srv/firmware/q880s3_固件.i││ Stages: Init > DRAM > UBoot > Reconnect > Query "
        "> Erase >│",
        "│ Size: 24 MB  Files: 17               ││MBR > [Partitions] > Boot > Mode                 "
        "         │",
        "│                                      ││                                                 "
        "         │",
        "│   Mode   : Partition                 ││                                                 "
        "         │",
        "│   Verify : ON                        ││                                                 "
        "         │",
        "│   Post   : Reboot                    "
        "│└──────────────────────────────────────────────────────────┘",
        "│   Parts  :                           │┌ LOG "
        "─────────────────────────────────────────────────────┐",
        "│               [x] boot               ││[INFO] Welcome to KaldurCLI Terminal             "
        "         │",
        "│               [x] rootfs             ││[INFO] Stage: Flashing Partitions                "
        "         │",
        "│                                      ││[DEBG] Flashing: rootfs.fex                      "
        "         │",
        "│                                      ││                                                 "
        "         │",
        "│                                      ││                                                 "
        "         │",
        "│                                      ││                                                 "
        "         │",
        "│                                      ││                                                 "
        "         │",
        "│                                      ││                                                 "
        "         │",
        "│                                      ││                                                 "
        "         │",
        "│                                      ││                                                 "
        "         │",
        "└──────────────────────────────────────┘│                                                 "
        "         │",
        "┌──────────────────────────────────────┐│                                                 "
        "         │",
        "│             Flashing...              ││                                                 "
        "         │",
        "└──────────────────────────────────────┘└─────────────────────────────────────────────────"
        "─────────┘",
        " Flashing in progress...  Ctrl+C to abort                                                 "
        "          ",
    };
    const Buffer buf = render(app, 100, 30);
    // The rows are compared in full width, trailing spaces included, unlike the trimmed text from
    // row().
    EXPECT_EQ(screen(buf), expected);
}

TEST(Snapshot, NarrowScreenAfterAFailedFlashWithThePathInputOpen) {
    App app = app_with_devices(3);
    app.devices[1] = DeviceEntry{"FES", 0x1823, false, 2, 4};
    // The narrow panel has one row for devices, so the screen shows the second device, with a
    // marker for the third below it.
    app.selected_device = 1;
    give_firmware(app, {"boot-resource", "env", "boot", "rootfs", "UDISK"},
                  "/home/测试/firmware/q880s3_v2_20240101.img");
    app.focus = Focus::Options;
    app.choices.option_row = OptionRow::Post;
    app.choices.post_action = PostAction::Shutdown;
    app.progress.plan = {0, 4, 5, 6, 7, 8, 9};
    // 12.5 percent of the 58 inner cells is 7.25, drawn as 7 full blocks, and the label is cut to
    // 12%.
    app.progress.percent = 12.5;
    handle_flash_event(app, ev::FlashFailed{"USB transfer failed: Operation timed out"});
    // Makes the app ready again, so the button invites another flash while the progress panel
    // still shows the failure.
    update_status(app);
    // Pushed by hand because the FlashFailed event adds no log line; in a real run that line
    // arrives as an event of its own.
    push_log(app, LogLevel::Error, "Flash failed: USB transfer failed: Operation timed out");
    app.input_active = true;
    app.path_input = "/home/测试/";
    // The path is longer than 35 characters and is shown as three dots and its last 32. The log
    // line is wider than the panel and breaks before its last word.
    const std::vector<std::string> expected = {
        " KaldurCLI Terminal v0.2.4                    [H]elp  [Q]uit",
        "┌ DEVICES          [R]efresh ──────────────────────────────┐",
        "│> Bus 002:Port 004 FES (0x1823)                           │",
        "│  ↓ more below                                            │",
        "└──────────────────────────────────────────────────────────┘",
        "┌ FIRMWARE & OPTIONS ──────────────────────────────────────┐",
        "│ Firmware: .../firmware/q880s3_v2_20240101.img  Press [B] │",
        "│ Size: 24 MB  Files: 17                                   │",
        "│                                                          │",
        "│   Mode   : < Full Erase                                > │",
        "│   Verify : < ON                                        > │",
        "│ > Post   : < Shutdown                                  > │",
        "└──────────────────────────────────────────────────────────┘",
        "┌──────────────────────────────────────────────────────────┐",
        "│              >>> [ FLASH ] <<<  Press Enter              │",
        "└──────────────────────────────────────────────────────────┘",
        "┌ PROGRESS ────────────────────────────────────────────────┐",
        "│███████                                                   │",
        "│███████                  12% ERR                          │",
        "│FAILED: USB transfer failed: Operation timed out          │",
        "│                                                          │",
        "└──────────────────────────────────────────────────────────┘",
        "┌ LOG ─────────────────────────────────────────────────────┐",
        "│[ERRO] Flash failed: USB transfer failed: Operation timed │",
        "│out                                                       │",
        "│                                                          │",
        "│                                                          │",
        "│                                                          │",
        "└──────────────────────────────────────────────────────────┘",
        " Path: [/home/测试/] | Enter: confirm  Esc: cancel          ",
    };
    EXPECT_EQ(screen(render(app, 60, 30)), expected);
}

}  // namespace
}  // namespace kaldur::tui
