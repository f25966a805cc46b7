// State rules, keys in every state, and how App follows flash events.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "flash_rig.hpp"
#include "tui/widgets/text.hpp"
#include "tui_test_support.hpp"

namespace kaldur::tui {
namespace {

using namespace test;
using widgets::KeyModifiers;
namespace tsup = q880::testsupport;

// Builds the event for a typed character. A letter from A to Z carries the third modifier flag, so
// ch(U'Q') and ch(U'q') differ in modifiers as well as in the character; a space or a letter
// outside that range gets no modifiers.
KeyEvent ch(char32_t c) {
    return KeyEvent::character(
        c, c >= U'A' && c <= U'Z' ? KeyModifiers{false, false, true} : KeyModifiers{});
}
KeyEvent key(KeyCode code) {
    return KeyEvent::key(code);
}

// Fixture for the key tests. GoogleTest builds a new one for each test, so the App, the recorded
// requests and the channel start fresh. Keys go straight to handle_key, and tasks records the
// loads, refreshes and flashes asked for, so a test can check a request without its work being
// run.
class KeysTest : public ::testing::Test {
  protected:
    KeysTest() : channel(make_channel<AppEvent>()) {}

    // Returns what handle_key returns: true to go on, false when the interface is to end. The App
    // stays usable after a false, which is why several tests go on pressing keys after a quit key.
    bool press(const KeyEvent& k) { return handle_key(app, k, channel.first, tasks); }
    bool press(char32_t c) { return press(ch(c)); }
    // Sends text as the UTF-8 bytes a terminal would deliver, one grapheme at a time. Each
    // grapheme gets its own decoder, so no half-read sequence can carry over to the next; "固" is
    // three bytes but one grapheme. The results of press are dropped, so a typed 'q' that quit
    // would go unnoticed here.
    void type(const std::string& text) {
        for (const auto& g : widgets::graphemes(text)) {
            widgets::KeyDecoder d;
            auto keys = d.feed(
                std::span(reinterpret_cast<const std::uint8_t*>(g.text.data()), g.text.size()));
            for (const KeyEvent& k : keys) press(k);
        }
    }
    // Reads the log events still waiting in the channel. Reading takes them out, so they can't be
    // applied to app afterwards. Lines put directly into app.log don't show up here.
    std::vector<std::string> logs() { return log_texts(drain(channel.second)); }
    // Runs the package loads the keys asked for (here, as their task would), applies
    // what came back as the loop does and gives the log lines that came of it.
    std::vector<std::string> finish_loads() {
        // Remembers where the new lines start. This holds while the log is below its limit of 500
        // lines; once old lines are dropped from the front, the index would no longer point at the
        // first new one.
        const std::size_t before = app.log.lines.size();
        // All loads run before any answer is applied, so the answers queue up in the order of
        // tasks.loads. A test can reorder that list to make answers arrive out of turn.
        for (const LoadRequest& r : tasks.loads) load_requested_firmware(r, channel.first);
        // Without this a second call would load the same packages again, and later checks on the
        // number of loads would count old requests.
        tasks.loads.clear();
        for (const AppEvent& e : drain(channel.second)) handle_flash_event(app, e);
        std::vector<std::string> out;
        for (std::size_t i = before; i < app.log.lines.size(); ++i)
            out.push_back(app.log.lines[i].text);
        return out;
    }

    App app;
    RecordingTasks tasks;
    std::pair<EventSender, EventReceiver> channel;
};

TEST(State, UpdateStatusFollowsCanFlash) {
    struct Case {
        FlashStatus before;
        bool ready;
        FlashStatus after;
    };
    // Two rows for each of the five states. Idle and Ready simply follow can_flash. Complete and
    // Failed stay on screen until another flash is possible, then give way to Ready. Flashing is
    // left alone in both cases, since readiness must not end a running flash.
    const Case cases[] = {
        {FlashStatus::Idle, true, FlashStatus::Ready},
        {FlashStatus::Idle, false, FlashStatus::Idle},
        {FlashStatus::Ready, false, FlashStatus::Idle},
        {FlashStatus::Ready, true, FlashStatus::Ready},
        {FlashStatus::Complete, true, FlashStatus::Ready},
        {FlashStatus::Complete, false, FlashStatus::Complete},
        {FlashStatus::Failed, true, FlashStatus::Ready},
        {FlashStatus::Failed, false, FlashStatus::Failed},
        {FlashStatus::Flashing, true, FlashStatus::Flashing},
        {FlashStatus::Flashing, false, FlashStatus::Flashing},
    };
    for (const Case& c : cases) {
        App app;
        if (c.ready) {
            app.devices = {fel_device()};
            give_firmware(app, {});
        }
        // Set after the setup, so the state under test is the one update_status sees whatever the
        // helpers did to it.
        app.status = c.before;
        update_status(app);
        EXPECT_EQ(app.status, c.after) << int(c.before) << " ready " << c.ready;
    }
}

// Takes away one condition at a time from an App that can flash, and puts it back before the next,
// so each false has a single cause.
TEST(State, CanFlashNeedsDeviceSelectionPathAndPackage) {
    App app;
    app.devices = {fel_device()};
    give_firmware(app, {});
    EXPECT_TRUE(can_flash(app));
    // With one device the valid index is 0, so 1 points past the end of the list.
    app.selected_device = 1;
    EXPECT_FALSE(can_flash(app));
    app.selected_device = 0;
    app.firmware.reset();
    EXPECT_FALSE(can_flash(app));
    // The package has to be back before the path is removed; otherwise the last check would be
    // false for the missing package and prove nothing about the path.
    give_firmware(app, {});
    app.choices.firmware_path.reset();
    EXPECT_FALSE(can_flash(app));
}

TEST(State, LogKeepsTheNewest500Lines) {
    App app;
    // Pushes "0" to "500", one line more than the log keeps. The oldest, "0", is dropped, which
    // leaves "1" at the front and "500" at the back.
    for (int i = 0; i < 501; ++i) push_log(app, LogLevel::Info, std::to_string(i));
    ASSERT_EQ(app.log.lines.size(), 500u);
    EXPECT_EQ(app.log.lines.front().text, "1");
    EXPECT_EQ(app.log.lines.back().text, "500");
}

TEST(State, DeviceLabels) {
    EXPECT_EQ(device_label(0), "NULL");
    EXPECT_EQ(device_label(1), "FEL");
    EXPECT_EQ(device_label(2), "FES");
    EXPECT_EQ(device_label(3), "UPDATE_COOL");
    EXPECT_EQ(device_label(4), "UPDATE_HOT");
    EXPECT_EQ(device_label(7), "UNK(0x0007)");
    // The mask keeps the low 16 bits, so 0x12345 becomes 0x2345. Unknown modes are shown with four
    // hex digits, padded with zeros as in 0x0007 above.
    EXPECT_EQ(device_label(0x12345 & 0xFFFF), "UNK(0x2345)");
}

// Puts the App in one special state at a time and clears it before the next, so a failure points
// at the state that swallowed the key.
TEST_F(KeysTest, CtrlCEndsTheInterfaceInEveryState) {
    EXPECT_FALSE(press(KeyEvent::ctrl(U'c')));
    app.show_help = true;
    EXPECT_FALSE(press(KeyEvent::ctrl(U'c')));
    app.show_help = false;
    app.input_active = true;
    EXPECT_FALSE(press(KeyEvent::ctrl(U'c')));
    app.input_active = false;
    app.status = FlashStatus::Flashing;
    EXPECT_FALSE(press(KeyEvent::ctrl(U'c')));
    // Only presses count.
    KeyEvent release = KeyEvent::ctrl(U'c');
    // The App is still in the Flashing state here, where the press just ended the interface; the
    // same key as a release has to return true.
    release.kind = KeyKind::Release;
    EXPECT_TRUE(press(release));
}

TEST_F(KeysTest, QuitKeysAndTheFlashLock) {
    EXPECT_TRUE(press(U'Q'));  // upper case does nothing
    EXPECT_FALSE(press(U'q'));
    EXPECT_FALSE(press(key(KeyCode::Esc)));
    app.status = FlashStatus::Flashing;
    EXPECT_TRUE(press(U'q'));
    EXPECT_TRUE(press(key(KeyCode::Esc)));
    // One warning for each of the two refused keys, q and Esc. The empty channel checked below
    // confirms that handle_key wrote them to the log itself.
    ASSERT_EQ(app.log.lines.size(), 2u);  // pushed directly, not through the channel
    EXPECT_EQ(app.log.lines[0],
              (LogLine{"Flash in progress. Use Ctrl+C to abort.", LogLevel::Warning}));
    EXPECT_TRUE(logs().empty());
}

// The setup gives the keys something to change: in Partition mode on the Parts row, an unlocked
// Space would toggle a partition and Tab would move the focus. Unchanged values therefore show the
// lock at work and not keys that had no target.
TEST_F(KeysTest, LockedKeysChangeNothing) {
    app.devices = {fel_device(), fel_device(1, 4)};
    give_firmware(app, {"a", "b"});
    app.choices.mode = FlashMode::Partition;
    app.focus = Focus::Options;
    app.choices.option_row = OptionRow::Parts;
    app.status = FlashStatus::Flashing;
    // A copy taken before the keys, because app.choices itself is what they might alter.
    const FlashChoices before = app.choices;
    for (const KeyEvent& k :
         {key(KeyCode::Tab), key(KeyCode::BackTab), key(KeyCode::Up), key(KeyCode::Down),
          key(KeyCode::Left), key(KeyCode::Right), key(KeyCode::Enter), ch(U'm'), ch(U'v'),
          ch(U'a'), ch(U' '), ch(U'b'), ch(U'r')}) {
        EXPECT_TRUE(press(k));
    }
    EXPECT_EQ(app.focus, Focus::Options);
    EXPECT_EQ(app.choices.mode, before.mode);
    EXPECT_EQ(app.choices.verify, before.verify);
    EXPECT_EQ(app.choices.post_action, before.post_action);
    EXPECT_EQ(app.choices.partition_selected, before.partition_selected);
    EXPECT_EQ(app.choices.option_row, before.option_row);
    EXPECT_FALSE(app.input_active);
    EXPECT_EQ(tasks.refreshes, 0);
    EXPECT_TRUE(tasks.flashes.empty());
    // Help still opens while locked.
    press(U'h');
    EXPECT_TRUE(app.show_help);
}

// The App is ready to flash, so an Enter that closed the overlay and was then also handled as
// usual would leave a request in tasks.flashes.
TEST_F(KeysTest, TheKeyThatClosesHelpDoesNothingElse) {
    app.devices = {fel_device()};
    give_firmware(app, {});
    press(U'h');
    ASSERT_TRUE(app.show_help);
    EXPECT_TRUE(press(key(KeyCode::Enter)));
    EXPECT_FALSE(app.show_help);
    EXPECT_TRUE(tasks.flashes.empty());
    press(U'h');
    EXPECT_TRUE(press(U'q'));  // only closes the overlay
    EXPECT_FALSE(app.show_help);
    // With the overlay gone the same key quits, which shows that the q before it was used up by
    // closing help.
    EXPECT_FALSE(press(U'q'));
}

TEST_F(KeysTest, PathInputEditsAndEmptyEnterLogsNothing) {
    press(U'b');
    ASSERT_TRUE(app.input_active);
    EXPECT_EQ(app.path_input, "");
    // Mixes one-byte and multi-byte characters. The Backspace that follows must remove the whole
    // "固"; taking off a single byte would leave broken UTF-8 behind "ab".
    type("ab固");
    EXPECT_EQ(app.path_input, "ab固");
    press(key(KeyCode::Backspace));
    EXPECT_EQ(app.path_input, "ab");
    press(U'q');  // goes to the text, does not quit
    press(U'Q');
    EXPECT_EQ(app.path_input, "abqQ");
    press(key(KeyCode::Left));  // ignored
    // Esc belongs to the input while it is open: it throws the text away and closes the input
    // instead of quitting.
    press(key(KeyCode::Esc));
    EXPECT_FALSE(app.input_active);
    EXPECT_EQ(app.path_input, "");

    press(U'b');
    // Enter on an empty input just closes it. Both the channel and the log are checked below,
    // since a message could have come by either way.
    press(key(KeyCode::Enter));
    EXPECT_FALSE(app.input_active);
    EXPECT_TRUE(tasks.loads.empty());
    EXPECT_TRUE(logs().empty());
    EXPECT_TRUE(app.log.lines.empty());
}

TEST_F(KeysTest, APathIsUsedExactlyAsTyped) {
    press(U'b');
    // The leading space is part of the path and must not be trimmed. It shows up in the error as
    // two spaces after the colon, one from the message and one from the path.
    type(" /no/such/fw.img");
    press(key(KeyCode::Enter));
    ASSERT_EQ(tasks.loads.size(), 1u);
    EXPECT_EQ(tasks.loads[0].path, " /no/such/fw.img");
    EXPECT_EQ(finish_loads(), std::vector<std::string>{"File not found:  /no/such/fw.img"});
    EXPECT_FALSE(app.choices.firmware_path);
    // A failed load has to clear the loading mark too, as can_flash stays false while a load is
    // out.
    EXPECT_FALSE(app.loading);

    // The input opens with the path of the loaded package.
    app.choices.firmware_path = "/x/fw.img";
    press(U'b');
    EXPECT_EQ(app.path_input, "/x/fw.img");
}

TEST_F(KeysTest, LoadingAPackageSelectsAllItsPartitions) {
    tsup::TempDir dir;
    const auto built = tsup::typical_package().write(dir / "fw.img");
    app.devices = {fel_device()};
    // A cursor left over from an earlier package. Loading must bring it back to 0, because 3 may
    // lie past the end of a shorter list.
    app.choices.partition_cursor = 3;
    press(U'b');
    type(built.path.string());
    press(key(KeyCode::Enter));
    const auto lines = finish_loads();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("Firmware loaded: ")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(" files, 5 partitions")) << lines[0];
    EXPECT_EQ(app.choices.partition_names,
              (std::vector<std::string>{"boot-resource", "env", "boot", "rootfs", "UDISK"}));
    // All five partitions start out selected, so switching to Partition mode without touching a
    // tick still covers the whole package.
    EXPECT_EQ(app.choices.partition_selected, std::vector<bool>(5, true));
    EXPECT_EQ(app.choices.partition_cursor, 0u);
    EXPECT_EQ(app.choices.firmware_path, built.path.string());
    // The shift gives whole mebibytes and rounds down: 5.5 MiB becomes 5, and a package under 1
    // MiB shows 0.
    EXPECT_EQ(app.choices.size_mb, built.size >> 20);
    ASSERT_TRUE(app.firmware);
    EXPECT_TRUE(app.firmware->image.has_file());
    EXPECT_EQ(app.status, FlashStatus::Ready);

    // Something that is not a package: the reader's error, and nothing changes.
    { std::ofstream(dir / "junk.img") << "not a package"; }
    press(U'b');
    // The input opens with the path of the loaded package, so without the clear the typed path
    // would be appended to it.
    app.path_input.clear();
    type((dir / "junk.img").string());
    press(key(KeyCode::Enter));
    const auto failed = finish_loads();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_TRUE(failed[0].starts_with("Failed to load firmware: ")) << failed[0];
    // A failed load leaves the earlier package in place: its path is still the one App holds.
    EXPECT_EQ(app.choices.firmware_path, built.path.string());
}

// Enter in the path input only asks for the package: the loop never waits on a
// file system, and Ctrl+C ends the interface while a load is still out.
TEST_F(KeysTest, APackageIsLoadedOffTheLoopAndTheLastPathAskedForWins) {
    tsup::TempDir dir;
    const auto first = tsup::typical_package().write(dir / "first.img");
    tsup::TypicalPackageOptions o;
    // Two partitions instead of five, so the partition count in a log line tells which of the two
    // packages was loaded.
    o.partitions.resize(2);
    const auto second = tsup::typical_package(o).write(dir / "second.img");
    app.devices = {fel_device()};

    press(U'b');
    type(first.path.string());
    press(key(KeyCode::Enter));
    ASSERT_EQ(tasks.loads.size(), 1u);
    // Enter has recorded a request and done nothing more: no package and no message until
    // finish_loads runs the load.
    EXPECT_FALSE(app.firmware);
    EXPECT_TRUE(logs().empty());
    EXPECT_TRUE(finish_loads()[0].ends_with(" files, 5 partitions"));
    EXPECT_EQ(app.status, FlashStatus::Ready);

    // Two more paths before either answer is in: the package on screen stays
    // until then, but Enter does not flash it any more.
    press(U'b');
    app.path_input.clear();
    type(second.path.string());
    press(key(KeyCode::Enter));
    press(U'b');
    app.path_input.clear();
    type(first.path.string());
    press(key(KeyCode::Enter));
    ASSERT_EQ(tasks.loads.size(), 2u);
    EXPECT_TRUE(app.firmware);
    // The old package is still held, yet a flash is refused while a newer path is pending.
    // Otherwise Enter could write the package the user has just replaced.
    EXPECT_FALSE(can_flash(app));
    EXPECT_EQ(app.status, FlashStatus::Idle);
    press(key(KeyCode::Enter));
    EXPECT_TRUE(tasks.flashes.empty());

    // The answers arrive in the other order: the earlier request's is dropped.
    std::swap(tasks.loads[0], tasks.loads[1]);
    const auto lines = finish_loads();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(" files, 5 partitions")) << lines[0];
    EXPECT_EQ(app.choices.firmware_path, first.path.string());
    EXPECT_EQ(app.choices.partition_names.size(), 5u);
    EXPECT_TRUE(can_flash(app));

    press(U'b');
    app.path_input.clear();
    type(second.path.string());
    press(key(KeyCode::Enter));
    // The load asked for just above is never run, so it is still out when Ctrl+C is pressed. The
    // key is built by hand here, with the first modifier flag as control.
    EXPECT_FALSE(press(KeyEvent::character(U'c', KeyModifiers{true, false, false})));
}

// A pipe where the package should be is refused at once, with its path.
TEST_F(KeysTest, APipeInThePathInputIsRefusedWithoutWaitingForAWriter) {
    tsup::TempDir dir;
    const std::string fifo = (dir / "fw.img").string();
    // A plain open of a FIFO for reading blocks until some process opens it for writing. Nothing
    // does so here, so a loader that opened it that way would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    press(U'b');
    type(fifo);
    press(key(KeyCode::Enter));
    EXPECT_EQ(finish_loads(), std::vector<std::string>{"Failed to load firmware: IO error: Not a "
                                                       "regular file: " +
                                                       fifo});
    EXPECT_FALSE(app.firmware);
    EXPECT_FALSE(app.loading);
}

TEST_F(KeysTest, DeviceSelectionScrollsByFive) {
    for (int i = 0; i < 8; ++i) app.devices.push_back(fel_device(1, static_cast<std::uint8_t>(i)));
    for (int i = 0; i < 5; ++i) press(key(KeyCode::Down));
    // Five rows are in view. Moving down to device 5 pushes the window from 0-4 to 1-5, so the
    // scroll is 1.
    EXPECT_EQ(app.selected_device, 5u);
    EXPECT_EQ(app.device_scroll, 1u);
    for (int i = 0; i < 5; ++i) press(key(KeyCode::Down));
    EXPECT_EQ(app.selected_device, 7u);  // stops at the last device
    // Devices 3 to 7 are in view. The presses beyond device 7 change neither the selection nor the
    // scroll, and there is no wrap to the top.
    EXPECT_EQ(app.device_scroll, 3u);
    for (int i = 0; i < 5; ++i) press(key(KeyCode::Up));
    EXPECT_EQ(app.selected_device, 2u);
    // Going up, the window stays put until the selection passes its top row: from 7 to 3 the
    // scroll stays 3, and the step to 2 pulls it to 2.
    EXPECT_EQ(app.device_scroll, 2u);
    press(key(KeyCode::Tab));
    EXPECT_EQ(app.focus, Focus::Options);
    press(key(KeyCode::BackTab));
    EXPECT_EQ(app.focus, Focus::Devices);
}

TEST_F(KeysTest, OptionRowsMoveThroughPartsOnlyWhenItExists) {
    give_firmware(app, {"p0", "p1", "p2", "p3", "p4"});
    app.focus = Focus::Options;
    // The number of partition rows in view. It is set by hand because this test draws no frame.
    app.choices.partition_rows = 3;
    app.choices.mode = FlashMode::Partition;
    press(key(KeyCode::Up));
    EXPECT_EQ(app.choices.option_row, OptionRow::Parts);  // Mode wraps up to the last row
    app.choices.option_row = OptionRow::Post;
    press(key(KeyCode::Down));
    EXPECT_EQ(app.choices.option_row, OptionRow::Parts);
    // From cursor 0 to 3. Three rows are in view, so the window moves from 0-2 to 1-3 and the
    // scroll becomes 1.
    for (int i = 0; i < 3; ++i) press(key(KeyCode::Down));
    EXPECT_EQ(app.choices.partition_cursor, 3u);
    EXPECT_EQ(app.choices.partition_scroll, 1u);
    // The first press reaches partition 4, the last one; the second leaves the list and wraps to
    // Mode. The cursor keeps its place at 4.
    press(key(KeyCode::Down));
    press(key(KeyCode::Down));  // past the last partition
    EXPECT_EQ(app.choices.option_row, OptionRow::Mode);
    EXPECT_EQ(app.choices.partition_cursor, 4u);

    app.choices.option_row = OptionRow::Parts;
    // Four steps bring the cursor from 4 back to 0 and the scroll with it. The next Up has no
    // partition left to go to and moves to the row above, Post.
    for (int i = 0; i < 4; ++i) press(key(KeyCode::Up));
    EXPECT_EQ(app.choices.partition_cursor, 0u);
    EXPECT_EQ(app.choices.partition_scroll, 0u);
    press(key(KeyCode::Up));
    EXPECT_EQ(app.choices.option_row, OptionRow::Post);

    // Changes the mode directly, with the row already on Post, so what follows tests movement
    // alone: Down from Post skips the absent Parts row and wraps to Mode.
    app.choices.mode = FlashMode::FullErase;
    press(key(KeyCode::Down));
    EXPECT_EQ(app.choices.option_row, OptionRow::Mode);  // no Parts row in Full Erase
    press(key(KeyCode::Up));
    EXPECT_EQ(app.choices.option_row, OptionRow::Post);
}

// As the event loop runs them: a frame of the given size, then the key. On short
// screens (80 x 24 narrow, a wide one whose options panel keeps only its minimum
// of 10 rows) every partition the keys reach and every tick they change is in view.
TEST_F(KeysTest, OnShortScreensEveryTickTheKeysChangeIsInView) {
    const std::vector<std::string> names = {"boot-resource", "env",  "boot",    "rootfs",
                                            "UDISK",         "misc", "recovery"};
    struct Size {
        std::uint16_t width, height;
        std::size_t devices;
    };
    for (const Size size : {Size{80, 24, 1}, Size{80, 27, 2}, Size{100, 24, 5}}) {
        SCOPED_TRACE(::testing::Message() << size.width << "x" << size.height);
        // A fresh App for each size; the ticks, cursor and scroll of the previous size would
        // otherwise carry over.
        app = App{};
        for (std::size_t i = 0; i < size.devices; ++i)
            app.devices.push_back(fel_device(1, static_cast<std::uint8_t>(i + 1)));
        give_firmware(app, names);
        app.choices.mode = FlashMode::Partition;
        widgets::Buffer buf = render(app, size.width, size.height);
        // Draws after each key, so the next key acts on a state that has been on screen, and buf
        // shows the result of the last one.
        const auto press_seen = [&](const KeyEvent& k) {
            press(k);
            buf = render(app, size.width, size.height);
        };
        press_seen(key(KeyCode::Tab));
        // Mode to Verify to Post to Parts, with the cursor on the first partition.
        for (int i = 0; i < 3; ++i) press_seen(key(KeyCode::Down));
        ASSERT_EQ(app.choices.option_row, OptionRow::Parts);
        for (const std::string& name : names) {
            const auto at = find(buf, "[x] " + name);
            ASSERT_TRUE(at) << name << "\n" << screen_text(buf);
            // Bold and underlined marks the partition under the cursor. Checking it before Space
            // makes sure that the tick about to change is the one looked at.
            EXPECT_EQ(buf.at(at->first, at->second).modifiers,
                      widgets::kBold | widgets::kUnderlined)
                << name;
            // Unticks this partition and then moves on, so at the end of the loop none of the
            // seven is ticked.
            press_seen(ch(U' '));
            EXPECT_TRUE(contains(buf, "[ ] " + name)) << name << "\n" << screen_text(buf);
            press_seen(key(KeyCode::Down));
        }
        EXPECT_EQ(app.choices.option_row, OptionRow::Mode);  // past the last partition
        // Up from Mode wraps to Parts, where the cursor still stands on the last partition,
        // "recovery". With all ticks off, 'a' then selects all.
        press_seen(key(KeyCode::Up));                        // back onto the last one
        press_seen(ch(U'a'));                                // select all
        EXPECT_TRUE(contains(buf, "[x] recovery")) << screen_text(buf);
        EXPECT_EQ(app.choices.partition_selected, std::vector<bool>(names.size(), true));
    }

    // The screen shrinks while the cursor is far down the list: it stays in view.
    app = App{};
    app.devices = {fel_device(1, 1)};
    give_firmware(app, names);
    app.choices.mode = FlashMode::Partition;
    app.focus = Focus::Options;
    app.choices.option_row = OptionRow::Parts;
    for (int i = 0; i < 5; ++i) {
        (void)render(app, 100, 40);
        press(key(KeyCode::Down));
    }
    ASSERT_EQ(app.choices.partition_cursor, 5u);
    // On the 40-row screen the list did not have to scroll to reach index 5.
    EXPECT_EQ(app.choices.partition_scroll, 0u);
    // No key is pressed between the large frame and this one, so drawing itself has to bring
    // partition 5, "misc", into view.
    const widgets::Buffer small = render(app, 80, 24);
    EXPECT_TRUE(contains(small, "[x] misc")) << screen_text(small);
    press(ch(U' '));
    // The key must act on the partition that the smaller frame shows under the cursor, index 5.
    EXPECT_EQ(app.choices.partition_selected[5], false);
    EXPECT_TRUE(contains(render(app, 80, 24), "[ ] misc"));
}

// Below the minimum size only the warning is on screen: the keys reach nothing
// but quitting and the help overlay, until the screen is large enough again.
TEST_F(KeysTest, WhileTheTerminalIsTooSmallOnlyQuitAndHelpAct) {
    app.devices = {fel_device(1, 1), fel_device(1, 2)};
    give_firmware(app, {"p0", "p1"});
    app.choices.mode = FlashMode::Partition;
    update_status(app);
    ASSERT_TRUE(can_flash(app));
    // The first size is too narrow but tall enough, the second too short but wide enough, so each
    // limit is tested by itself.
    for (const auto& [w, h] : {std::pair<std::uint16_t, std::uint16_t>{59, 30}, {80, 14}}) {
        SCOPED_TRACE(::testing::Message() << w << "x" << h);
        // The App is ready to flash and has a second device and two partitions, so these keys
        // would otherwise move the focus and selection, change options, open the input, refresh
        // and start a flash. A frame is drawn before each key because the size of the last frame
        // decides what keys may do.
        for (const KeyEvent& k :
             {key(KeyCode::Tab), key(KeyCode::Down), key(KeyCode::Down), key(KeyCode::Down),
              key(KeyCode::Down), key(KeyCode::Up), key(KeyCode::Left), key(KeyCode::Right),
              ch(U' '), ch(U'a'), ch(U'm'), ch(U'v'), ch(U'b'), ch(U'r'), key(KeyCode::Enter)}) {
            (void)render(app, w, h);
            EXPECT_TRUE(press(k));
        }
        EXPECT_EQ(app.focus, Focus::Devices);
        EXPECT_EQ(app.selected_device, 0u);
        EXPECT_EQ(app.choices.option_row, OptionRow::Mode);
        EXPECT_EQ(app.choices.mode, FlashMode::Partition);
        EXPECT_TRUE(app.choices.verify);
        EXPECT_EQ(app.choices.post_action, PostAction::Reboot);
        EXPECT_EQ(app.choices.partition_selected, (std::vector<bool>{true, true}));
        EXPECT_FALSE(app.input_active);
        EXPECT_EQ(tasks.refreshes, 0);
        EXPECT_TRUE(tasks.flashes.empty());

        (void)render(app, w, h);
        press(ch(U'h'));
        EXPECT_TRUE(app.show_help);
        (void)render(app, w, h);
        press(key(KeyCode::Down));  // closes the overlay only
        EXPECT_FALSE(app.show_help);
        EXPECT_EQ(app.selected_device, 0u);
    }

    // A path input opened on a large screen takes no keys while it is not shown but Esc.
    (void)render(app, 80, 24);
    press(ch(U'b'));
    ASSERT_TRUE(app.input_active);
    (void)render(app, 59, 30);
    type("x");
    press(key(KeyCode::Backspace));
    press(key(KeyCode::Enter));
    EXPECT_TRUE(app.input_active);
    // Still the path the input opened with: the typed x, the Backspace and the Enter were all
    // ignored.
    EXPECT_EQ(app.path_input, "/tmp/fw.img");
    press(key(KeyCode::Esc));
    EXPECT_FALSE(app.input_active);

    // Large enough again: the keys act as before; and q quits at any size.
    (void)render(app, 80, 24);
    // The large frame just drawn is enough to lift the restriction; no other reset is needed.
    press(key(KeyCode::Tab));
    EXPECT_EQ(app.focus, Focus::Options);
    (void)render(app, 59, 30);
    EXPECT_FALSE(press(ch(U'q')));
}

TEST_F(KeysTest, LeftRightCycleTheValueOfTheRow) {
    app.focus = Focus::Options;
    // Starts from the default, Full Erase. The list ends on that mode again, so four presses cover
    // the wrap as well; the list for Left below is the same cycle backwards.
    const std::vector<FlashMode> right = {FlashMode::PartitionErase, FlashMode::KeepData,
                                          FlashMode::Partition, FlashMode::FullErase};
    for (FlashMode m : right) {
        press(key(KeyCode::Right));
        EXPECT_EQ(app.choices.mode, m);
    }
    const std::vector<FlashMode> left = {FlashMode::Partition, FlashMode::KeepData,
                                         FlashMode::PartitionErase, FlashMode::FullErase};
    for (FlashMode m : left) {
        press(key(KeyCode::Left));
        EXPECT_EQ(app.choices.mode, m);
    }
    app.choices.option_row = OptionRow::Verify;
    // With two values Left and Right both toggle, so either key turns verify off or on.
    press(key(KeyCode::Left));
    EXPECT_FALSE(app.choices.verify);
    press(key(KeyCode::Right));
    EXPECT_TRUE(app.choices.verify);
    app.choices.option_row = OptionRow::Post;
    const std::vector<PostAction> forward = {PostAction::Poweroff, PostAction::Shutdown,
                                             PostAction::Reboot};
    for (PostAction a : forward) {
        press(key(KeyCode::Right));
        EXPECT_EQ(app.choices.post_action, a);
    }
    const std::vector<PostAction> backward = {PostAction::Shutdown, PostAction::Poweroff,
                                              PostAction::Reboot};
    for (PostAction a : backward) {
        press(key(KeyCode::Left));
        EXPECT_EQ(app.choices.post_action, a);
    }
    // Focus on the devices: the arrows leave the options alone.
    app.focus = Focus::Devices;
    // The row is still Post, so a handler that ignored the focus would turn Reboot into Poweroff
    // here.
    press(key(KeyCode::Right));
    EXPECT_EQ(app.choices.post_action, PostAction::Reboot);
}

TEST_F(KeysTest, LetterKeysActInAnyFocus) {
    give_firmware(app, {"p0", "p1", "p2"});
    app.choices.mode = FlashMode::Partition;
    app.focus = Focus::Options;
    app.choices.option_row = OptionRow::Parts;
    app.choices.partition_cursor = 1;
    press(U' ');
    EXPECT_EQ(app.choices.partition_selected, (std::vector<bool>{true, false, true}));
    // On the Parts row 'a' looks at the ticks first: one that is off makes it select all, and none
    // off makes it clear all. The post action stays as it was.
    press(U'a');  // one deselected: select all
    EXPECT_EQ(app.choices.partition_selected, std::vector<bool>(3, true));
    press(U'a');  // all selected: deselect all
    EXPECT_EQ(app.choices.partition_selected, std::vector<bool>(3, false));
    EXPECT_EQ(app.choices.post_action, PostAction::Reboot);

    press(U'm');  // Partition -> Full Erase, and the Parts row is gone
    EXPECT_EQ(app.choices.mode, FlashMode::FullErase);
    // Leaving Partition mode removes the Parts row, so the row must move to one that still exists.
    EXPECT_EQ(app.choices.option_row, OptionRow::Mode);
    // The meaning of 'a' depends on the row: away from Parts it steps the post action, here from
    // Reboot to Poweroff.
    press(U'a');  // on another row: post action
    EXPECT_EQ(app.choices.post_action, PostAction::Poweroff);
    press(U'V');
    EXPECT_TRUE(app.choices.verify);
    press(U'v');
    EXPECT_FALSE(app.choices.verify);
    app.focus = Focus::Devices;
    press(U'm');
    EXPECT_EQ(app.choices.mode, FlashMode::PartitionErase);
    press(U'r');
    press(U'R');
    // One refresh from the two presses: r counts and R does not, just as V left verify alone
    // above.
    EXPECT_EQ(tasks.refreshes, 1);
}

TEST_F(KeysTest, EnterStartsAFlashOnlyWhenPossible) {
    press(key(KeyCode::Enter));
    EXPECT_TRUE(tasks.flashes.empty());
    // The second device is selected, so bus 2 and port 9 in the request show that the selection
    // was used and not the first entry. Likewise the ten-stage plan below belongs to a FEL device,
    // while the first entry is a FES one.
    app.devices = {fes_device(), fel_device(2, 9)};
    app.selected_device = 1;
    give_firmware(app, {"p0", "p1", "p2", "p3", "p4"});
    app.choices.mode = FlashMode::Partition;
    // Leaves out p2, so the request must list the other four in package order.
    app.choices.partition_selected[2] = false;
    app.choices.verify = false;
    app.choices.post_action = PostAction::Shutdown;
    // The error of an earlier flash, which must be gone once a new one starts.
    app.progress.error = "old";
    press(key(KeyCode::Enter));
    ASSERT_EQ(tasks.flashes.size(), 1u);
    const FlashOptions& o = tasks.flashes[0].options;
    EXPECT_EQ(o.partitions, (std::vector<std::string>{"p0", "p1", "p3", "p4"}));
    EXPECT_EQ(o.bus, 2);
    EXPECT_EQ(o.port, 9);
    EXPECT_FALSE(o.verify);
    EXPECT_EQ(o.mode, FlashMode::Partition);
    EXPECT_EQ(o.post_action, PostAction::Shutdown);
    EXPECT_FALSE(o.custom_mbr);
    // App gives up the package when the flash starts, and the request carries on from there. App
    // is without one until it is opened again after the flash.
    EXPECT_FALSE(app.firmware);
    EXPECT_EQ(app.status, FlashStatus::Flashing);
    EXPECT_EQ(app.flash_started_at, tasks.now());
    EXPECT_FALSE(app.progress.error);
    EXPECT_EQ(app.progress.plan, (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    press(key(KeyCode::Enter));  // a second Enter while flashing
    EXPECT_EQ(tasks.flashes.size(), 1u);
}

// Partition mode with every partition deselected flashes nothing: Enter does
// not start a flash (it used to flash every partition) and the status line says why.
TEST_F(KeysTest, NoPartitionSelectedRefusesTheFlash) {
    app.devices = {fel_device(1, 1)};
    give_firmware(app, {"p0", "p1"});
    app.choices.mode = FlashMode::Partition;
    app.choices.partition_selected = {false, false};
    update_status(app);
    // This check is needed beside the partition list, because selected_partitions gives no list
    // both when none is ticked and when all are.
    EXPECT_TRUE(no_partition_selected(app.choices));
    EXPECT_FALSE(can_flash(app));
    EXPECT_EQ(app.status, FlashStatus::Idle);
    press(key(KeyCode::Enter));
    EXPECT_TRUE(tasks.flashes.empty());
    // The reason replaces the hint, so the screen never offers an Enter that would be refused.
    EXPECT_TRUE(contains(render(app, 100, 30), "No partition selected"));
    EXPECT_FALSE(contains(render(app, 100, 30), "Enter: flash"));

    // One selected again, or another mode: the flash may start.
    app.choices.partition_selected[1] = true;
    EXPECT_TRUE(can_flash(app));
    app.choices.partition_selected[1] = false;
    // Ticks count in Partition mode alone: with Full Erase the same empty selection no longer
    // blocks the flash.
    app.choices.mode = FlashMode::FullErase;
    EXPECT_TRUE(can_flash(app));
    press(key(KeyCode::Enter));
    EXPECT_EQ(tasks.flashes.size(), 1u);
}

// Ctrl+C during a flash asks the flash to stop (it no longer runs on unseen)
// and the interface ends as aborted; without a flash it only ends the interface.
TEST_F(KeysTest, CtrlCDuringAFlashStopsIt) {
    app.devices = {fel_device(1, 1)};
    give_firmware(app, {});
    EXPECT_FALSE(press(KeyEvent::ctrl(U'c')));
    EXPECT_FALSE(app.flash_aborted);

    press(key(KeyCode::Enter));
    ASSERT_EQ(tasks.flashes.size(), 1u);
    // A copy of the flag in the recorded request. It reports the cancel below although Ctrl+C is
    // handled through app, so copies share one state; that is how the request reaches a running
    // flash.
    const CancelFlag cancel = tasks.flashes[0].options.cancel;
    EXPECT_FALSE(cancel.requested());
    EXPECT_FALSE(press(KeyEvent::ctrl(U'c')));
    EXPECT_TRUE(cancel.requested());
    EXPECT_TRUE(app.flash_aborted);
}

TEST(Bridge, PartitionListOnlyWhenSomeButNotAllAreChosen) {
    struct Case {
        FlashMode mode;
        std::vector<bool> selected;
        std::optional<std::vector<std::string>> expected;
    };
    const std::vector<std::string> names = {"a", "b", "c", "d", "e"};
    // A list is passed on when some but not all partitions are ticked in Partition mode: ticks on
    // a, b, d and e give those four names. With all ticked no list is needed, and the other modes
    // ignore the ticks. None ticked also gives no list, so can_flash has to refuse that case
    // beforehand.
    const std::vector<Case> cases = {
        {FlashMode::Partition, {true, true, true, true, true}, std::nullopt},
        {FlashMode::Partition,
         {true, true, false, true, true},
         std::vector<std::string>{"a", "b", "d", "e"}},
        {FlashMode::Partition, {false, false, false, false, false}, std::nullopt},
        {FlashMode::Partition, {false, false, false, false, true}, std::vector<std::string>{"e"}},
        {FlashMode::FullErase, {true, false, false, false, false}, std::nullopt},
        {FlashMode::KeepData, {true, false, false, false, false}, std::nullopt},
        {FlashMode::PartitionErase, {true, false, false, false, false}, std::nullopt},
    };
    for (const Case& c : cases) {
        FlashChoices choices;
        choices.mode = c.mode;
        choices.partition_names = names;
        choices.partition_selected = c.selected;
        EXPECT_EQ(selected_partitions(choices), c.expected);
    }
    // With no package loaded there are no names or ticks at all, and the result is again no list.
    FlashChoices none;
    none.mode = FlashMode::Partition;
    EXPECT_EQ(selected_partitions(none), std::nullopt);
}

TEST(Bridge, TheDeviceModeChoosesTheFirstPlan) {
    // A FEL device gets all ten stages, 0 to 9. A FES device skips 1, 2 and 3 and goes from 0
    // straight to 4.
    for (const auto& [device, plan] :
         {std::pair{fel_device(), std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
          std::pair{fes_device(), std::vector<std::uint8_t>{0, 4, 5, 6, 7, 8, 9}}}) {
        App app;
        app.devices = {device};
        give_firmware(app, {});
        const FlashRequest r = begin_flash(app, SteadyTime{});
        EXPECT_EQ(app.progress.plan, plan);
        EXPECT_FALSE(r.options.partitions);
    }
}

// Checks the crossing from flash events to interface events. Order and payload are kept, while
// stages turn into plain numbers: Initializing and QueryDevice become 0 and 4, Erasing becomes 5.
TEST(Bridge, EveryProgressEventButCompleteIsForwarded) {
    auto [tx, rx] = make_channel<AppEvent>();
    forward_progress_event(tx, ProgressEvent::Log{LogLevel::Debug, "dbg"});
    forward_progress_event(
        tx, ProgressEvent::Plan{{FlashStage::Initializing, FlashStage::QueryDevice}});
    forward_progress_event(tx, ProgressEvent::StageStart{FlashStage::Erasing});
    forward_progress_event(tx, ProgressEvent::StageDone{FlashStage::Erasing});
    forward_progress_event(tx, ProgressEvent::TotalBytes{1234});
    forward_progress_event(tx, ProgressEvent::Message{"rootfs"});
    forward_progress_event(tx, ProgressEvent::Snapshot{45.5, 10, 20, 99.0});
    // Sends nothing, so seven events are expected from eight calls.
    forward_progress_event(tx, ProgressEvent::Complete{PostAction::Poweroff});
    const std::vector<AppEvent> expected = {
        ev::Log{LogLevel::Debug, "dbg"},
        ev::Plan{{0, 4}},
        ev::StageStart{5},
        ev::StageDone{5},
        ev::TotalBytes{1234},
        ev::Message{"rootfs"},
        ev::Snapshot{45.5, 10, 20, 99.0},
    };
    EXPECT_EQ(drain(rx), expected);
    // The interface has gone: sends fail quietly.
    { auto gone = std::move(rx); }
    // The receiver was moved into a local and destroyed just above, so this send has no one to
    // reach. It must return normally, because a flash may still report progress after the
    // interface has ended.
    forward_progress_event(tx, ProgressEvent::Message{"late"});
}

TEST(FlashEvents, StagesMessagesAndBytes) {
    App app;
    app.progress.plan = {0, 4, 5, 6, 7, 8, 9};
    handle_flash_event(app, ev::StageStart{5});
    EXPECT_EQ(app.progress.current_stage, 5);
    // The position in the plan and not the stage number: stage 5 is the third entry of {0, 4, 5,
    // ...}, so its index is 2.
    EXPECT_EQ(app.progress.stage_index, 2u);
    handle_flash_event(app, ev::StageStart{1});  // not in the plan
    EXPECT_EQ(app.progress.current_stage, 1);
    // A stage outside the plan becomes the current one, but it has no position, so the index keeps
    // its last value.
    EXPECT_EQ(app.progress.stage_index, 2u);
    handle_flash_event(app, ev::Message{"rootfs.fex"});
    handle_flash_event(app, ev::StageDone{5});
    handle_flash_event(app, ev::StageDone{5});
    // The stage was reported done twice and is recorded once.
    EXPECT_EQ(app.progress.done_stages, std::vector<std::uint8_t>{5});
    handle_flash_event(app, ev::Snapshot{33.3, 5, 10, 2048});
    handle_flash_event(app, ev::TotalBytes{4096});
    EXPECT_EQ(app.progress.bytes_total, 4096u);
    // A new total starts the byte count again from 0. Percent and rate stay as the snapshot left
    // them until the next one comes.
    EXPECT_EQ(app.progress.bytes_done, 0u);
    EXPECT_DOUBLE_EQ(app.progress.percent, 33.3);
    EXPECT_DOUBLE_EQ(app.progress.rate, 2048);
    EXPECT_EQ(app.progress.message, "rootfs.fex");
    handle_flash_event(app, ev::Plan{{0, 1}});
    EXPECT_EQ(app.progress.plan, (std::vector<std::uint8_t>{0, 1}));
    handle_flash_event(app, ev::Tick{});
    handle_flash_event(app, ev::Log{LogLevel::Debug, "x"});
    // Stage starts, messages and log events leave a line each. Finished stages, snapshots, totals,
    // plans and ticks leave none.
    std::vector<LogLine> expected = {{"Stage: Erasing", LogLevel::Info},
                                     {"Stage: DRAM Init", LogLevel::Info},
                                     {"Flashing: rootfs.fex", LogLevel::Info},
                                     {"x", LogLevel::Debug}};
    EXPECT_EQ(std::vector<LogLine>(app.log.lines.begin(), app.log.lines.end()), expected);
}

TEST(FlashEvents, CompletionMarksEveryPlannedStageDone) {
    App app;
    app.status = FlashStatus::Flashing;
    app.flash_started_at = SteadyTime{};
    app.progress.plan = {0, 4, 5, 6, 7, 8, 9};
    // Stages 8 and 9 are still open. Completion must fill in both, in plan order, and clear the
    // current stage, so the finished display shows no stage as running.
    app.progress.done_stages = {0, 4, 5, 6, 7};
    app.progress.current_stage = 8;
    handle_flash_event(app, ev::FlashComplete{});
    EXPECT_EQ(app.status, FlashStatus::Complete);
    EXPECT_TRUE(app.progress.complete);
    EXPECT_DOUBLE_EQ(app.progress.percent, 100);
    EXPECT_FALSE(app.flash_started_at);
    EXPECT_EQ(app.progress.done_stages, (std::vector<std::uint8_t>{0, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(app.progress.current_stage, kNoStage);
}

TEST(FlashEvents, FailureKeepsTheMessageAndAPackageThatCannotBeReopenedStaysOut) {
    App app;
    app.devices = {fel_device()};
    app.status = FlashStatus::Flashing;
    app.flash_started_at = SteadyTime{};
    // After a flash App tries to open the package again from this path. The file doesn't exist, so
    // App stays without a package and the status stays Failed instead of turning to Ready.
    app.choices.firmware_path = "/no/such/package.img";
    handle_flash_event(app, ev::FlashFailed{"Device not found"});
    EXPECT_EQ(app.status, FlashStatus::Failed);
    EXPECT_EQ(app.progress.error, "Device not found");
    EXPECT_FALSE(app.flash_started_at);
    EXPECT_FALSE(app.firmware);
    EXPECT_TRUE(app.log.lines.empty());  // nothing said about the failed re-open
}

TEST(FlashEvents, AShrinkingDeviceListResetsTheSelection) {
    App app;
    app.devices = {fel_device(1, 1), fel_device(1, 2), fel_device(1, 3)};
    // The third of three devices. The new list has two, so index 2 is out of range; the selection
    // returns to the first device, not to the nearest one left, and the scroll to 0.
    app.selected_device = 2;
    app.device_scroll = 1;
    handle_flash_event(app, ev::DeviceList{{fel_device(1, 1), fel_device(1, 2)}});
    EXPECT_EQ(app.selected_device, 0u);
    EXPECT_EQ(app.device_scroll, 0u);
    // Index 1 exists in the next list as well, so this time the selection is kept.
    app.selected_device = 1;
    give_firmware(app, {});
    handle_flash_event(app, ev::DeviceList{{fel_device(1, 1), fel_device(1, 2)}});
    EXPECT_EQ(app.selected_device, 1u);
    EXPECT_EQ(app.status, FlashStatus::Ready);
    handle_flash_event(app, ev::DeviceList{});
    // A new device list also updates the status: without a device a flash is no longer possible,
    // and Ready falls back to Idle.
    EXPECT_EQ(app.status, FlashStatus::Idle);
}

}  // namespace
}  // namespace kaldur::tui
