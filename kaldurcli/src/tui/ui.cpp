/*
 * Draws one frame of the interface from App into a cell buffer: draw_frame lays out the panels
 * through draw_layout and then puts the help box on top if it is open. draw_layout gives each
 * panel a rectangle from a two-column or a stacked layout, or shows a single notice when the
 * terminal is too small. Drawing also writes to App: the size flag, the scroll positions and the
 * number of visible partition names depend on the panel heights. The key handling reads some of
 * these, so a frame has to be drawn between a change of size and the next key.
 */
#include "tui/ui.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kaldurcli_version.hpp"
#include "process/global_progress.hpp"
#include "tui/widgets/layout.hpp"
#include "tui/widgets/text.hpp"
#include "tui/widgets/widgets.hpp"

namespace kaldur::tui {

using namespace widgets;

namespace {

const Color kBarBackground = Color::rgb(30, 30, 46);
// The version is joined to the title as an adjacent literal, so the macro must expand to a string
// literal.
constexpr std::string_view kTitle = " KaldurCLI Terminal v" KALDURCLI_VERSION;
constexpr std::string_view kHint = "[H]elp  [Q]uit";

bool flashing(const App& app) {
    return app.status == FlashStatus::Flashing;
}

// No panel looks focused during a flash, because the keys that would act on it are locked.
Color focus_colour(const App& app, bool focused) {
    if (flashing(app)) return colors::kDarkGray;
    return focused ? colors::kCyan : colors::kDarkGray;
}

Block panel(std::string title, Color border) {
    Block b;
    b.title = Line(std::move(title));
    b.border_style = fg(border);
    return b;
}

Span span(std::string text, Style style = {}) {
    return Span{std::move(text), style};
}

// Subtraction that stops at 0. Sizes are unsigned 16-bit values, so a panel one row high minus its
// two frame rows would otherwise become 65535.
std::uint16_t sat_sub(std::uint16_t a, std::uint16_t b) {
    return a > b ? static_cast<std::uint16_t>(a - b) : 0;
}

// --- header and status line ---

void draw_header(Buffer& buf, Rect area, const App&) {
    const Style bar = Style{}.with_bg(kBarBackground).with_fg(colors::kGray);
    // Styles the whole row first, so the bar's background also covers the cells that get no text.
    buf.set_style(area, bar);
    std::vector<Span> spans{span(std::string(kTitle), fg(colors::kCyan).bold())};
    // The hint is 14 characters, so this asks for at least two spaces before it; on a narrower row
    // the title stands alone. The spaces push the hint to the right edge: a 26-character title in
    // 60 columns gets 20 of them.
    if (area.width >= kTitle.size() + 16) {
        spans.push_back(span(std::string(area.width - kTitle.size() - kHint.size(), ' ')));
        spans.push_back(span(std::string(kHint), fg(colors::kGray)));
    }
    Paragraph p{{Line(std::move(spans))}};
    p.style = bar;
    p.render(area, buf);
}

// Shows one of three lines: a running flash comes before the path input, and that before the key
// hints.
void draw_status_line(Buffer& buf, Rect area, const App& app) {
    const Style bar = Style{}.with_bg(kBarBackground).with_fg(colors::kGray);
    Line line;
    if (flashing(app)) {
        line = Line(" Flashing in progress...  Ctrl+C to abort", fg(colors::kYellow));
    } else if (app.input_active) {
        line = Line(fmt::format(" Path: [{}] | Enter: confirm  Esc: cancel", app.path_input),
                    fg(colors::kWhite));
    } else {
        const Style key = fg(colors::kCyan);
        std::vector<Span> s{span(" Tab", key),   span(": panel  "), span("←→", key),
                            span(": change  "),  span("↑↓", key),   span(": select  "),
                            span("R", key),      span(": scan  "),  span("B", key),
                            span(": firmware  ")};
        // The same test that handle_key makes for Enter, so the hint is on screen exactly when the
        // key would start a flash. An empty partition selection is named as the reason when there
        // is no flash to offer.
        if (can_flash(app)) {
            s.push_back(span("Enter: flash", fg(colors::kGreen)));
        } else if (no_partition_selected(app.choices)) {
            s.push_back(span("No partition selected", fg(colors::kYellow)));
        }
        line = Line(std::move(s));
    }
    Paragraph p{{std::move(line)}};
    p.style = bar;
    p.render(area, buf);
}

// --- devices ---

// The device rows from `s` that fit in `h` lines: a "more above" line when scrolled takes one
// row, and one more goes to "more below" when devices follow.
std::pair<std::size_t, std::size_t> device_window(std::size_t n, std::size_t h, std::size_t s) {
    // With 8 devices in 5 lines one line is set aside, so v is 4. From 0 the window is 0 to 3 and
    // a marker; from 2 it is 2 to 4 between two markers; from 4 it is 4 to 7 under one. The last
    // max keeps the window empty instead of reversed when no device fits.
    const std::size_t v = n <= h ? h : (h > 0 ? h - 1 : 0);
    const std::size_t e = s + v;
    std::size_t end = std::min(n, e);
    if (s > 0 && e < n) end = std::min(n, e - 1);
    return {s, std::max(s, end)};
}

void draw_devices(Buffer& buf, Rect area, App& app) {
    const bool locked = flashing(app);
    Block block = panel(locked ? " DEVICES  (locked) " : " DEVICES          [R]efresh ",
                        focus_colour(app, app.focus == Focus::Devices));
    std::vector<Line> lines;
    const std::size_t n = app.devices.size();
    // Called only with an index inside the list, from the window loop or with the clamped
    // selection.
    auto device_line = [&](std::size_t i) {
        const DeviceEntry& d = app.devices[i];
        return Line({span(i == app.selected_device ? "> " : "  "),
                     span(fmt::format("Bus {:03}:Port {:03} ", d.bus, d.port)),
                     span(d.label, fg(d.is_fel ? colors::kRed : colors::kGreen)),
                     span(fmt::format(" (0x{:x})", d.chip_id))});
    };
    if (n == 0) {
        lines.emplace_back("  No devices found.");
        lines.emplace_back("  Connect device & press R");
    } else {
        const std::size_t h = sat_sub(area.height, 2);
        // The selection may point past the end of the list, so a clamped copy is used to place the
        // window.
        const std::size_t sel = std::min(app.selected_device, n - 1);
        // The window follows the selection: Enter flashes the selected board, so it is always
        // in view, whatever the panel's height.
        std::size_t s = std::min(app.device_scroll, sel);
        while (s < sel && device_window(n, h, s).second <= sel) ++s;
        // The loop above moved the start down just until the selection fits, and never past it.
        // With 8 devices, 5 lines, scroll 0 and device 5 selected, starts 0 to 2 end too early and
        // 3 gives devices 3 to 5.
        const auto [first, end] = device_window(n, h, s);
        // Happens for example with two lines and a device in the middle of the list: both markers
        // would be due and no line is left for the device.
        if (h > 0 && (sel < first || sel >= end)) {
            // Too low for the markers around the selected row: it alone, with one marker if
            // there is a line for it.
            app.device_scroll = sel;
            if (h >= 2 && sel > 0 && sel + 1 >= n)
                lines.emplace_back("  ↑ more above", fg(colors::kDarkGray));
            lines.push_back(device_line(sel));
            if (h >= 2 && sel + 1 < n) lines.emplace_back("  ↓ more below", fg(colors::kDarkGray));
        } else {
            // The corrected start is kept, so the next Up or Down scrolls from what is on screen.
            app.device_scroll = s;
            if (s > 0) lines.emplace_back("  ↑ more above", fg(colors::kDarkGray));
            for (std::size_t i = first; i < end; ++i) lines.push_back(device_line(i));
            // Repeats the line count of device_window. The two must agree, or the marker takes a
            // line the window did not leave free.
            if (s + (n <= h ? h : (h > 0 ? h - 1 : 0)) < n)
                lines.emplace_back("  ↓ more below", fg(colors::kDarkGray));
        }
    }
    Paragraph p{std::move(lines), std::move(block)};
    p.render(area, buf);
}

// --- firmware and options ---

Line option_row(const App& app, OptionRow row, std::string_view label, std::string_view value,
                Color value_colour, std::uint16_t inner_width) {
    // Labels are padded to six characters, the length of "Verify", so the colons line up.
    const std::string name = fmt::format("{:<6}", label);
    if (flashing(app))
        return Line({span("   "), span(name), span(" : "), span(std::string(value))});
    const bool selected = app.focus == Focus::Options && app.choices.option_row == row;
    // The fixed parts of a row take 16 columns: 3 for the pointer, 6 for the label, 3 for the
    // colon and 4 for the arrows. One more stays empty at the right, so 60 columns leave 43 for
    // the value. The result is signed because a very narrow panel makes it negative; the value
    // then goes in without padding.
    const int pad = int{inner_width} - 17;
    const std::string padded =
        pad > 0 ? fmt::format("{:<{}}", value, static_cast<std::size_t>(pad)) : std::string(value);
    // Both forms of the row have the same widths, so selecting it changes colours but moves
    // nothing.
    if (selected) {
        const Style arrow = fg(colors::kWhite).bold();
        return Line({span(" > ", fg(colors::kCyan)), span(name), span(" : "), span("< ", arrow),
                     span(padded, fg(value_colour).bold()), span(" >", arrow)});
    }
    const Style arrow = fg(colors::kDarkGray);
    return Line({span("   "), span(name), span(" : "), span("< ", arrow),
                 span(padded, fg(value_colour)), span(" >", arrow)});
}

// Lines of the options panel above the partition list: the firmware line, the
// size line (with a path), an empty line, Mode, Verify, Post and the Parts row.
std::size_t option_lines_above_list(const FlashChoices& c) {
    // Has to match the lines draw_options really adds, since narrow_rows sizes the panel with it.
    // A package with partitions gives 1 + 1 + 1 + 3 + 1 = 7. The Parts row also counts for a
    // package without partitions, where it reads N/A.
    const bool parts_line = !c.partition_names.empty() || c.firmware_path.has_value();
    return 1 + (c.firmware_path ? 1 : 0) + 1 + 3 + (parts_line ? 1 : 0);
}

// Names the partition list shows at once when `room` lines are left for it: at
// least three, with a marker line above and below, where four lines fit. On a
// shorter panel only as many as fit beside one marker line, so the cursor's name
// is never cut off below a marker. 0: not even one name fits (the keys then
// leave the Parts row alone).
std::size_t partition_window(std::size_t room, std::size_t count) {
    // Ten free lines show 8 names, and four still show 3 because of the lower bound.
    if (room >= 4) return std::max<std::size_t>(3, room - 2);
    if (count <= room) return room;
    // Three lines for five names show 2 and a marker. A single line goes to a name, without a
    // marker.
    return room > 1 ? room - 1 : room;
}

// Collects the fixed rows first and then fills what is left of the panel with the partition list.
// How many lines came before decides the size of the list, so a row added above it shortens the
// list by one.
void draw_options(Buffer& buf, Rect area, App& app) {
    const bool locked = flashing(app);
    FlashChoices& c = app.choices;
    Block block = panel(locked ? " FIRMWARE  (locked) " : " FIRMWARE & OPTIONS ",
                        focus_colour(app, app.focus == Focus::Options));
    const std::uint16_t iw = sat_sub(area.width, 2);
    const std::uint16_t ih = sat_sub(area.height, 2);

    std::vector<Line> lines;
    std::vector<Span> first{span(" Firmware: "),
                            span(path_text(c.firmware_path), fg(colors::kWhite))};
    if (!locked) {
        first.push_back(span("  "));
        first.push_back(span("Press [B] enter path", fg(colors::kDarkGray)));
    }
    lines.emplace_back(std::move(first));
    if (c.firmware_path)
        lines.emplace_back(fmt::format(" Size: {} MB  Files: {}", c.size_mb, c.file_count));
    lines.emplace_back("");
    lines.push_back(
        option_row(app, OptionRow::Mode, "Mode", mode_text(c.mode), colors::kYellow, iw));
    lines.push_back(option_row(app, OptionRow::Verify, "Verify", c.verify ? "ON" : "OFF",
                               c.verify ? colors::kGreen : colors::kRed, iw));
    lines.push_back(option_row(app, OptionRow::Post, "Post", post_action_text(c.post_action),
                               colors::kCyan, iw));

    // A locked panel has no selected Parts row, so neither the key hints nor the cursor appear
    // during a flash.
    const bool parts_selected =
        app.focus == Focus::Options && c.option_row == OptionRow::Parts && !locked;
    const std::string parts_label = fmt::format("{:<6}", "Parts");
    if (!c.partition_names.empty()) {
        if (parts_selected) {
            const Style hint = fg(colors::kDarkGray);
            lines.push_back(Line({span(" > ", fg(colors::kCyan)), span(parts_label), span(" : "),
                                  span("Space", hint), span(":toggle ", hint), span("A", hint),
                                  span(":all", hint)}));
        } else {
            lines.push_back(Line({span("   "), span(parts_label), span(" : ")}));
        }
    } else if (c.firmware_path) {
        lines.push_back(Line({span("   "), span(parts_label), span(" : "), span("N/A")}));
    }

    if (!c.partition_names.empty()) {
        const std::size_t count = c.partition_names.size();
        // Zero when the fixed rows already fill the panel; the unsigned subtraction must not go
        // below that.
        const std::size_t room = ih > lines.size() ? ih - lines.size() : 0;
        const std::size_t v = partition_window(room, count);
        // key_down scrolls by this number, so it is stored on every frame that has partitions,
        // even when it is 0.
        c.partition_rows = v;
        // The window follows the cursor when the panel has shrunk under it (a
        // smaller terminal), so the partition that Space toggles is in view.
        if (parts_selected && v > 0) {
            // A cursor at 6 with scroll 0 and three visible names moves the scroll to 4, which
            // shows 4 to 6. The check for v above matters: with no visible name the second step
            // would scroll past the cursor.
            if (c.partition_cursor < c.partition_scroll) c.partition_scroll = c.partition_cursor;
            if (c.partition_cursor >= c.partition_scroll + v)
                c.partition_scroll = c.partition_cursor + 1 - v;
        }
        const std::size_t s = c.partition_scroll;
        const std::size_t end = std::min(count, s + v);
        const std::string indent(15, ' ');
        // The upper marker is drawn only if a line remains beside the names, because it would push
        // the last name out of the panel otherwise. With room for one line the name wins. The
        // inner comparison gives 0 names when the scroll lies behind the end.
        if (s > 0 && (end > s ? end - s : 0) < room)
            lines.emplace_back(indent + "↑ more above", fg(colors::kDarkGray));
        for (std::size_t i = s; i < end; ++i) {
            const bool cursor = parts_selected && i == c.partition_cursor;
            const std::string& name = c.partition_names[i];
            // Only Partition mode limits the flash to chosen names, so only there do they get
            // boxes. In the other modes the list is plain, and its indent of 15 puts the names
            // where the boxes would start.
            if (c.mode == FlashMode::Partition) {
                // The flags may be fewer than the names; a name without one is shown as not
                // selected.
                const bool on = i < c.partition_selected.size() && c.partition_selected[i];
                Style style = cursor ? fg(colors::kWhite).bold().underlined()
                                     : fg(on ? colors::kGreen : colors::kDarkGray);
                lines.push_back(
                    Line({span(std::string(12, ' ')),
                          span(fmt::format("   [{}] {}", on ? "x" : " ", name), style)}));
            } else {
                const Style style = cursor ? fg(colors::kWhite).bold() : fg(colors::kDarkGray);
                lines.push_back(Line({span(indent), span(name, style)}));
            }
        }
        if (s + v < count) lines.emplace_back(indent + "↓ more below", fg(colors::kDarkGray));
    }
    Paragraph p{std::move(lines), std::move(block)};
    p.render(area, buf);
}

// --- FLASH button ---

void draw_flash_button(Buffer& buf, Rect area, const App& app) {
    Block block;
    block.border_style = fg(colors::kDarkGray);
    Line line;
    // The label follows the same can_flash test as the Enter key, so the button never invites a
    // press that would do nothing.
    if (flashing(app))
        line = Line("  Flashing...  ", fg(colors::kYellow).bold());
    else if (can_flash(app))
        line = Line(">>> [ FLASH ] <<<  Press Enter", fg(colors::kGreen).bold());
    else
        line = Line("  [ FLASH ] (disabled)  ", fg(colors::kDarkGray));
    // Comes after the choice of label, because each branch replaces the whole line and would lose
    // the alignment.
    line.centered();
    Paragraph p{{std::move(line)}, std::move(block)};
    p.render(area, buf);
}

// --- progress ---

std::uint16_t whole_percent(double percent) {
    // Written as a negation so that NaN also ends here and is never cast. The cast below cuts off
    // the fraction: 99.9 shows as 99, and 100 appears only once it is reached.
    if (!(percent > 0)) return 0;
    return static_cast<std::uint16_t>(std::min(percent, 100.0));
}

// Picks one of three views: an error, a planned or finished flash, or an idle line. The error is
// tested first because the plan can still be filled in when a flash fails.
void draw_progress(Buffer& buf, Rect area, const App& app) {
    const ProgressView& p = app.progress;
    Block block = panel(" PROGRESS ", colors::kDarkGray);
    // The frame is drawn on its own here, since the inside is divided among several widgets
    // instead of going to one paragraph.
    block.render(area, buf);
    const Rect inner = block.inner(area);
    if (inner.empty()) return;
    const Style white = fg(colors::kWhite);

    if (p.error) {
        const auto rows = split(inner, Direction::Vertical,
                                {Constraint::length(3), Constraint::length(2), Constraint::min(0)});
        // The gauge keeps the percentage at which the flash stopped.
        const std::uint16_t pct = whole_percent(p.percent);
        Gauge g{pct / 100.0, fmt::format("{}% ERR", pct),
                Style{}.with_fg(colors::kRed).with_bg(colors::kDarkGray)};
        g.render(rows[0], buf);
        Paragraph text{{Line({span("FAILED: ", fg(colors::kRed).bold()), span(*p.error)})}};
        text.wrap = true;
        text.render(rows[1], buf);
        return;
    }

    if (!p.plan.empty() || p.complete) {
        std::vector<Constraint> c(6, Constraint::length(1));
        c.push_back(Constraint::min(0));
        const auto rows = split(inner, Direction::Vertical, c);
        const std::string elapsed = elapsed_text(p.elapsed_secs);
        Line top;
        if (p.complete) {
            top = Line(
                {span("COMPLETE", fg(colors::kGreen).bold()), span("    "), span(elapsed, white)});
        } else {
            // Between the start of a flash and its first stage there is no stage to name. After
            // that the index, which counts from 0, is shown from 1: index 2 in a plan of 8 reads
            // [3/8].
            const std::string stage =
                p.current_stage == kNoStage
                    ? std::string("Initializing...")
                    : fmt::format("Stage: {} [{}/{}]",
                                  stage_name(static_cast<FlashStage>(p.current_stage)),
                                  p.stage_index + 1, p.plan.size());
            top = Line({span(stage, white.bold()), span("    "), span(rate_text(p.rate), white),
                        span("   "), span(elapsed, white)});
        }
        Paragraph{{std::move(top)}}.render(rows[0], buf);

        const std::uint16_t pct = whole_percent(p.percent);
        Gauge overall{pct / 100.0, fmt::format("{}%", pct),
                      Style{}
                          .with_fg(p.complete ? colors::kGreen : colors::kWhite)
                          .with_bg(colors::kDarkGray)};
        overall.render(rows[1], buf);

        // Needs a partition name and a known size. The size check also keeps the division for the
        // gauge below from dividing by zero.
        if (!p.message.empty() && p.bytes_total != 0) {
            const double done = static_cast<double>(p.bytes_done);
            const double total = static_cast<double>(p.bytes_total);
            Paragraph{{Line(fmt::format("Partition: {}  {:.1f}/{:.1f} MB", p.message,
                                        done / 1048576.0, total / 1048576.0),
                            white)}}
                .render(rows[3], buf);
            // 3 MB of 4 MB give 0.75. The limit holds the ratio at 1 if more bytes are counted
            // than the total announced.
            Gauge part{std::min(100.0, done / total * 100.0) / 100.0, std::nullopt,
                       Style{}.with_fg(colors::kWhite).with_bg(colors::kDarkGray)};
            part.render(rows[4], buf);
        }

        std::vector<Span> stages{span(" Stages: ")};
        for (std::size_t i = 0; i < p.plan.size(); ++i) {
            if (i > 0) stages.push_back(span(" > ", fg(colors::kDarkGray)));
            const std::uint8_t s = p.plan[i];
            // A stage is done only if it was reported as done, not because it stands before the
            // current one in the plan.
            const bool done =
                std::find(p.done_stages.begin(), p.done_stages.end(), s) != p.done_stages.end();
            const std::string_view name = stage_short_name(s);
            // The current stage keeps its brackets after it is done and only turns from yellow to
            // green, so the place in the plan stays visible until the next stage starts.
            if (s == p.current_stage) {
                stages.push_back(span(fmt::format("[{}]", name),
                                      done ? fg(colors::kGreen) : fg(colors::kYellow).bold()));
            } else {
                stages.push_back(
                    span(std::string(name), fg(done ? colors::kGreen : colors::kDarkGray)));
            }
        }
        Paragraph list{{Line(std::move(stages))}};
        list.wrap = true;
        list.render(rows[6], buf);
        return;
    }

    // Half the height is always a row inside the panel, since an empty inside has returned
    // already.
    const Rect middle{inner.x, static_cast<std::uint16_t>(inner.y + inner.height / 2), inner.width,
                      1};
    Line idle(p.percent > 0 ? "Ready to flash" : "Waiting for task...", fg(colors::kDarkGray));
    idle.centered();
    Paragraph{{std::move(idle)}}.render(middle, buf);
}

// --- log ---

struct Tag {
    // Every tag is six characters long. With the space after it that makes the 7 columns
    // estimated_log_rows adds to each text, so a longer tag has to be counted there too.
    std::string_view text;
    Color colour;
};

Tag tag_for(LogLevel level) {
    switch (level) {
        case LogLevel::Info:
            return {"[INFO]", colors::kCyan};
        case LogLevel::Success:
            return {"[OKAY]", colors::kGreen};
        case LogLevel::Warning:
            return {"[WARN]", colors::kYellow};
        case LogLevel::Error:
            return {"[ERRO]", colors::kRed};
        case LogLevel::Debug:
            return {"[DEBG]", colors::kBlue};
    }
    return {"[INFO]", colors::kCyan};
}

void draw_log(Buffer& buf, Rect area, App& app) {
    Block block = panel(" LOG ", colors::kDarkGray);
    const std::uint32_t h = sat_sub(area.height, 2);
    const std::uint32_t rows = estimated_log_rows(app.log, area.width);
    // Keeps the newest lines in view: 30 estimated rows in a panel of 10 skip the first 20. It is
    // worked out anew on each frame, so a new line or a new width needs no other handling. The
    // cast is exact because the estimate stops at 65535.
    app.log.scroll = static_cast<std::uint16_t>(rows > h ? rows - h : 0);

    std::vector<Line> lines;
    lines.reserve(app.log.lines.size());
    for (const LogLine& l : app.log.lines) {
        const Tag t = tag_for(l.level);
        lines.push_back(Line({span(std::string(t.text), fg(t.colour)), span(" "), span(l.text)}));
    }
    Paragraph p{std::move(lines), std::move(block)};
    p.wrap = true;
    p.scroll = app.log.scroll;
    p.render(area, buf);
}

// --- layout ---

// Rows of the narrow layout: header, devices, options, FLASH button, progress,
// log, status line. On a short terminal the split alone keeps the log's four
// rows and cuts the panels above it: the options panel stays at its minimum,
// which has no room for the Parts row, and the progress panel loses its gauge.
// Here the log gives its rows up first, to the options panel until the Parts row
// and the cursor's partition fit (then the progress panel's rows beyond its
// gauge go there too), to the progress panel until its gauge fits, then back to
// the device panel and the FLASH button. A log left without room for one line
// inside its frame gives the frame up to the options panel as well.
std::vector<std::uint16_t> narrow_rows(std::uint16_t height, const FlashChoices& choices) {
    auto rows = solve(height, {Constraint::length(1), Constraint::length(4), Constraint::min(8),
                               Constraint::length(3), Constraint::length(6), Constraint::min(4),
                               Constraint::length(1)});
    // References into the solved heights, so every change below lands in the returned vector. The
    // order is the one draw_layout reads back by index.
    std::uint16_t& devices = rows[1];
    std::uint16_t& options = rows[2];
    std::uint16_t& button = rows[3];
    std::uint16_t& progress = rows[4];
    std::uint16_t& log = rows[5];
    constexpr std::uint16_t kLogLine = 3;  // a frame with one line inside
    constexpr std::uint16_t kGauge = 4;    // a frame with the stage line and the gauge
    // Moves rows one by one until the receiver has what it wants or the giver is down to what it
    // keeps. The sum never changes, so the rows still fill exactly the given height.
    const auto give = [](std::uint16_t& from, std::uint16_t keep, std::uint16_t& to,
                         std::uint16_t want) {
        while (to < want && from > keep) {
            --from;
            ++to;
        }
    };
    if (parts_row_exists(choices)) {
        // Two frame rows, the lines above the list and one name: 2 + 7 + 1 = 10 for a package with
        // partitions.
        const auto want = static_cast<std::uint16_t>(2 + option_lines_above_list(choices) + 1);
        // With 8 rows for the options, 6 for progress and 4 for the log, the log gives one and
        // stops at 3, then progress gives one, and the options have their 10. Only if that is not
        // enough does the log lose its last line.
        give(log, kLogLine, options, want);
        give(progress, kGauge, options, want);
        give(log, 0, options, want);
    }
    // These steps do something only where the split left a panel below its size; a panel that
    // already has its rows takes none from the log.
    give(log, 0, progress, kGauge);
    give(log, 0, devices, 4);
    give(log, 0, button, 3);
    if (log < kLogLine) {
        options = static_cast<std::uint16_t>(options + log);
        log = 0;
    }
    return rows;
}

}  // namespace

// Tells draw_log how far to scroll before anything is wrapped. It is an estimate because it works
// with lengths alone and not with the wrapped text.
std::uint32_t estimated_log_rows(const LogBuffer& log, std::uint16_t panel_width) {
    const std::uint64_t w = sat_sub(panel_width, 2);
    std::uint64_t sum = 0;
    for (const LogLine& l : log.lines) {
        // Rounds up: a text of 50 bytes in a panel of 42 has 57 columns to place in 40, so two
        // rows. A panel narrower than 3 has no inside, and counting one row per line avoids a
        // division by zero. Sizes are in bytes, so text beyond ASCII counts for more than its
        // characters.
        sum += panel_width < 3 ? 1 : (l.text.size() + 7 + w - 1) / w;
        // Stops early, as the scroll position is a 16-bit number and could not hold more.
        if (sum >= 65535) return 65535;
    }
    return static_cast<std::uint32_t>(sum);
}

std::string_view stage_short_name(std::uint8_t stage) {
    // The stage number is the index, so the order of the names carries meaning: 2 gives UBoot. A
    // number past the end gets a question mark instead of a read outside the array.
    static constexpr std::string_view kNames[] = {"Init",  "DRAM",  "UBoot", "Reconnect",
                                                  "Query", "Erase", "MBR",   "Partitions",
                                                  "Boot",  "Mode"};
    return stage < std::size(kNames) ? kNames[stage] : std::string_view("?");
}

std::string_view mode_text(FlashMode mode) {
    switch (mode) {
        case FlashMode::Partition:
            return "Partition";
        case FlashMode::KeepData:
            return "Keep Data";
        case FlashMode::PartitionErase:
            return "Part. Erase";
        case FlashMode::FullErase:
            return "Full Erase";
    }
    // Only a value outside the enumerators gets here, and it is shown as the most far-reaching
    // mode.
    return "Full Erase";
}

std::string_view post_action_text(PostAction action) {
    switch (action) {
        case PostAction::Reboot:
            return "Reboot";
        case PostAction::Poweroff:
            return "Power Off";
        case PostAction::Shutdown:
            return "Shutdown";
    }
    return "Reboot";
}

std::string rate_text(double rate) {
    // The limits are strict, so exactly 1024 still reads "1024 B/s" while 1536 reads "1.5 KB/s".
    // Zero, negative and NaN rates fail all three tests and give an empty text, which leaves the
    // place blank while nothing is moving.
    if (rate > 1048576.0) return fmt::format("{:.1f} MB/s", rate / 1048576.0);
    if (rate > 1024.0) return fmt::format("{:.1f} KB/s", rate / 1024.0);
    if (rate > 0) return fmt::format("{:.0f} B/s", rate);
    return {};
}

std::string elapsed_text(std::uint64_t seconds) {
    // Minutes are not turned into hours: 3725 seconds read "62:05 elapsed".
    return fmt::format("{:02}:{:02} elapsed", seconds / 60, seconds % 60);
}

std::string path_text(const std::optional<std::string>& path) {
    if (!path) return "(none)";
    // Counts characters instead of bytes, so a multi-byte character is never cut in half. A longer
    // path keeps its last 32 behind three dots, again 35 in all, because its end holds the file
    // name.
    if (scalar_count(*path) <= 35) return *path;
    return "..." + last_scalars(*path, 32);
}

void draw_layout(Buffer& frame, App& app) {
    const Rect area = frame.area();
    const std::uint16_t w = area.width;
    const std::uint16_t h = area.height;
    // Set on every frame, before any return, since handle_key uses it to ignore keys whose effect
    // could not be seen.
    app.screen_too_small = w < kMinWidth || h < kMinHeight;
    if (app.screen_too_small) {
        if (h == 0) return;
        const auto row = static_cast<std::uint16_t>(std::min<int>(h - 1, h / 2));
        // The text spells out the minimum size by itself, so it has to change together with the
        // two constants.
        Line line("Terminal too small. Minimum: 60x15", fg(colors::kRed));
        line.centered();
        Paragraph{{std::move(line)}}.render(
            Rect{area.x, static_cast<std::uint16_t>(area.y + row), w, 1}, frame);
        return;
    }

    Rect header, status, devices, options, button, progress, log;
    if (w >= kWideWidth) {
        const auto outer =
            split(area, Direction::Vertical,
                  {Constraint::length(1), Constraint::min(10), Constraint::length(1)});
        header = outer[0];
        status = outer[2];
        const auto cols = split(outer[1], Direction::Horizontal,
                                {Constraint::percentage(40), Constraint::percentage(60)});
        // The panel grows with the list between one and five devices, always with four more rows,
        // two of them its frame: three devices get 7 rows and a longer list 9. An empty list
        // counts as one, which leaves room for its two lines of text.
        const auto d =
            static_cast<std::uint16_t>(std::clamp<std::size_t>(app.devices.size(), 1, 5));
        const auto left = split(cols[0], Direction::Vertical,
                                {Constraint::length(static_cast<std::uint16_t>(d + 4)),
                                 Constraint::min(10), Constraint::length(3)});
        devices = left[0];
        options = left[1];
        button = left[2];
        const auto right = split(cols[1], Direction::Vertical,
                                 {Constraint::percentage(45), Constraint::percentage(55)});
        progress = right[0];
        log = right[1];
    } else {
        std::vector<Rect> rows;
        std::uint16_t y = area.y;
        // The heights come from the top row to the bottom one, and each panel starts where the one
        // before it ended.
        for (const std::uint16_t n : narrow_rows(h, app.choices)) {
            rows.push_back(Rect{area.x, y, w, n});
            y = static_cast<std::uint16_t>(y + n);
        }
        header = rows[0];
        devices = rows[1];
        options = rows[2];
        button = rows[3];
        progress = rows[4];
        log = rows[5];
        status = rows[6];
    }
    draw_header(frame, header, app);
    // This panel, the options and the log take App as changeable, because they store their scroll
    // positions while drawing.
    draw_devices(frame, devices, app);
    draw_options(frame, options, app);
    draw_flash_button(frame, button, app);
    draw_progress(frame, progress, app);
    draw_log(frame, log, app);
    draw_status_line(frame, status, app);
}

void draw_help(Buffer& frame) {
    const Rect area = frame.area();
    // At most 50 by 20, with a margin of two cells on each side where the terminal is smaller: 60
    // by 15 gives a box of 50 by 11 that starts at column 5 and row 2.
    const std::uint16_t width = std::min<std::uint16_t>(sat_sub(area.width, 4), 50);
    const std::uint16_t height = std::min<std::uint16_t>(sat_sub(area.height, 4), 20);
    const Rect box{static_cast<std::uint16_t>(area.x + (area.width - width) / 2),
                   static_cast<std::uint16_t>(area.y + (area.height - height) / 2), width, height};
    // The panels are already in the buffer, so the box is emptied first; otherwise their text
    // would show through where the help has none.
    clear(box, frame);
    static constexpr std::pair<std::string_view, std::string_view> kRows[] = {
        {"  Q / Esc     ", "Quit application"},
        {"  Tab         ", "Switch focus: Devices / Options"},
        {"  Left/Right  ", "Cycle option values"},
        {"  Up/Down     ", "Select device / option / partition"},
        {"  R           ", "Refresh device scan"},
        {"  B           ", "Browse / enter firmware path"},
        {"  Enter       ", "Start flash"},
        {"  M           ", "Cycle flash mode"},
        {"  V           ", "Toggle verify"},
        {"  A           ", "Cycle post action / Select all parts"},
        {"  Space       ", "Toggle partition (Partition mode)"},
        {"  H           ", "Toggle this help"},
        {"  Ctrl+C      ", "Abort / Quit"},
    };
    std::vector<Line> lines;
    lines.emplace_back("");
    // The key names are padded to one width in the table itself, which is what lines up the
    // descriptions. A new row needs the same padding.
    for (const auto& [key, text] : kRows) {
        lines.push_back(Line({span(std::string(key), fg(colors::kCyan)), span(std::string(text))}));
    }
    lines.emplace_back("");
    lines.emplace_back("  Press any key to close", fg(colors::kDarkGray));
    Block block = panel(" Help ", colors::kCyan);
    block.style = Style{}.with_bg(colors::kBlack);
    Paragraph p{std::move(lines), std::move(block)};
    p.render(box, frame);
}

void draw_frame(Buffer& frame, App& app) {
    // The panels are drawn even under the help, so the sizes and scroll positions in App are up to
    // date when it closes.
    draw_layout(frame, app);
    if (app.show_help) draw_help(frame);
}

}  // namespace kaldur::tui
