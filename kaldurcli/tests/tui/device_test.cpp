// Device scans and whole flashes started from the interface's state, against
// the emulated device behind libtrelk's libusb seam, in virtual time.
#include <gtest/gtest.h>

#include <unistd.h>

#include <stdexcept>

#include "flash_rig.hpp"
#include "tui_test_support.hpp"
#include "utils/terminal.hpp"

namespace kaldur::tui {
namespace {

using namespace test;
namespace emu = q880::emu;
namespace tsup = q880::testsupport;

// The active flag belongs to the process, not to the fixture, so the destructor must clear it. The
// EventLoop test below expects it to be off. The rig is a member and is therefore ready before the
// constructor body runs.
class DeviceTest : public ::testing::Test {
  protected:
    DeviceTest() { term::set_tui_active(true); }  // no console bar from the flash
    ~DeviceTest() override { term::set_tui_active(false); }

    // Runs one scan on the test's own thread and returns the events it queued, in the order they
    // were sent.
    std::vector<AppEvent> scan() {
        auto [tx, rx] = make_channel<AppEvent>();
        refresh_devices(tx);
        return drain(rx);
    }

    kaldur::test::FlashRig rig;
};

// A failed scan still ends with a DeviceList, an empty one, just like a scan that finds nothing.
TEST_F(DeviceTest, ScanWithoutADeviceReportsTheLibraryError) {
    const std::vector<AppEvent> expected = {
        ev::Log{LogLevel::Info, "Scanning for devices..."},
        ev::Log{LogLevel::Error, "Scan failed: Device not found"}, ev::DeviceList{}};
    EXPECT_EQ(scan(), expected);
}

TEST_F(DeviceTest, ScanIdentifiesEachDeviceByItsMode) {
    // The last two arguments are bus and port, which come back in the DeviceEntry. The default
    // config reports FEL mode and chip id 0x00168100.
    rig.plug(emu::DeviceConfig{}, 1, 3);
    emu::DeviceConfig fes = kaldur::test::fes_config();
    fes.chip_id = 0x1823;
    rig.plug(fes, 2, 5);
    emu::DeviceConfig odd;
    // A mode without a name is shown as four hex digits, here 7 as UNK(0x0007), and does not count
    // as FEL.
    odd.reported_mode = 7;
    rig.plug(odd, 3, 1);
    const std::vector<AppEvent> expected = {
        ev::Log{LogLevel::Info, "Scanning for devices..."},
        ev::Log{LogLevel::Info, "Found 3 device(s)"},
        ev::DeviceList{{DeviceEntry{"FEL", 0x00168100, true, 1, 3},
                        DeviceEntry{"FES", 0x1823, false, 2, 5},
                        DeviceEntry{"UNK(0x0007)", 0x00168100, false, 3, 1}}}};
    EXPECT_EQ(scan(), expected);
    EXPECT_EQ(rig.usb().live_objects().handles, 0u);  // every device closed again
}

TEST_F(DeviceTest, ADeviceThatCannotBeOpenedIsLeftOut) {
    emu::DeviceConfig busy;
    // The device is present but refuses to open. That gives a warning and an empty list, not the
    // library error of a scan without a device, and no "Found" line.
    busy.open_refusal = emu::OpenRefusal::Busy;
    rig.plug(busy, 1, 3);
    const std::vector<AppEvent> expected = {ev::Log{LogLevel::Info, "Scanning for devices..."},
                                            ev::Log{LogLevel::Warning, "No devices found"},
                                            ev::DeviceList{}};
    EXPECT_EQ(scan(), expected);
}

// App as the screen has it right before Enter: one device, the package loaded.
App ready_app(const std::filesystem::path& package, DeviceEntry device) {
    App app;
    app.devices = {device};
    auto loaded = load_firmware(package.string());
    EXPECT_TRUE(loaded) << loaded.error();
    app.choices.firmware_path = package.string();
    // The names are copied before the package is moved into app.firmware below; the other order
    // would read from a moved-from object.
    app.choices.partition_names = loaded->partition_names;
    // One flag for each partition name: the two vectors are indexed together and must have the
    // same length.
    app.choices.partition_selected.assign(loaded->partition_names.size(), true);
    app.firmware = std::move(*loaded);
    // Comes last because the status depends on the devices and the firmware set above.
    update_status(app);
    return app;
}

// Runs the flash task on this thread and applies what it sent, as the loop does.
std::vector<AppEvent> run_flash_from(App& app, const std::optional<FlashClock>& clock) {
    // begin_flash turns the state into a request, start_flash works through it, and the queued
    // events are applied to the app afterwards. The app therefore shows the final state, and the
    // returned events show how it got there.
    auto [tx, rx] = make_channel<AppEvent>();
    FlashRequest request = begin_flash(app, SteadyTime{});
    start_flash(std::move(request), tx, clock);
    std::vector<AppEvent> events = drain(rx);
    for (const AppEvent& e : events) handle_flash_event(app, e);
    return events;
}

TEST_F(DeviceTest, AFlashFromFelModeEndsWithTheCompletionLine) {
    const auto built = tsup::typical_package().write(rig.dir() / "fw.img");
    auto device = rig.plug(emu::DeviceConfig{}, 1, 3);
    // Bus 1 and port 3 have to match the plugged device, since the request names its target
    // through this entry.
    App app = ready_app(built.path, DeviceEntry{"FEL", 0x00168100, true, 1, 3});
    app.choices.post_action = PostAction::Poweroff;
    ASSERT_TRUE(can_flash(app));

    const auto events = run_flash_from(app, rig.flash_clock());

    const auto logs = log_texts(events);
    ASSERT_GE(logs.size(), 3u);
    EXPECT_EQ(logs.front(), "Starting flash...");
    EXPECT_EQ(logs.back(), "Flash complete! Device will poweroff");
    ASSERT_GE(events.size(), 2u);
    // The completion event comes second to last and its log line closes the sequence.
    EXPECT_TRUE(std::holds_alternative<ev::FlashComplete>(events[events.size() - 2]));
    EXPECT_EQ(events.back(),
              AppEvent(ev::Log{LogLevel::Success, "Flash complete! Device will poweroff"}));
    EXPECT_TRUE(device->protocol_errors().empty());
    EXPECT_FALSE(device->downloads().empty());

    // Debug lines reach the log whatever --verbose says.
    bool debug = false;
    for (const AppEvent& e : events) {
        if (const auto* l = std::get_if<ev::Log>(&e)) debug = debug || l->level == LogLevel::Debug;
    }
    EXPECT_TRUE(debug);

    EXPECT_EQ(app.status, FlashStatus::Complete);
    EXPECT_TRUE(app.progress.complete);
    // A start from FEL mode goes through all ten stages, including the ones a FES start leaves
    // out.
    EXPECT_EQ(app.progress.done_stages, (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_FALSE(app.progress.error);
    ASSERT_TRUE(app.firmware);  // re-opened for the next flash
    EXPECT_TRUE(app.firmware->image.has_file());
    // These texts are looked up in the app's own log, which shows that applying the events
    // produced readable lines.
    std::vector<std::string> stage_lines;
    bool flashing_line = false;
    for (const LogLine& l : app.log.lines) {
        if (l.text.starts_with("Stage: ")) stage_lines.push_back(l.text);
        flashing_line = flashing_line || l.text.starts_with("Flashing: ");
    }
    EXPECT_TRUE(flashing_line);
    ASSERT_FALSE(stage_lines.empty());
    EXPECT_EQ(stage_lines.front(), "Stage: Initializing");
    EXPECT_EQ(stage_lines[1], "Stage: DRAM Init");
    // Complete stays until the status is worked out again; with a device and a package present it
    // then becomes Ready.
    update_status(app);
    EXPECT_EQ(app.status, FlashStatus::Ready);
}

TEST_F(DeviceTest, AnUnpluggedDeviceFailsTheFlashAndEnterWorksAgain) {
    const auto built = tsup::typical_package().write(rig.dir() / "fw.img");
    App app =
        ready_app(built.path, DeviceEntry{"FES", 0x1, false, 1, 3});  // nothing plugged any more

    const auto events = run_flash_from(app, rig.flash_clock());

    ASSERT_GE(events.size(), 2u);
    // Points into events, which stays unchanged for the rest of the test. The same text must turn
    // up in the log line, in the progress and on the screen.
    const auto* failed = std::get_if<ev::FlashFailed>(&events[events.size() - 2]);
    ASSERT_NE(failed, nullptr);
    EXPECT_FALSE(failed->text.empty());
    EXPECT_EQ(events.back(), AppEvent(ev::Log{LogLevel::Error, "Flash failed: " + failed->text}));
    EXPECT_EQ(app.status, FlashStatus::Failed);
    EXPECT_EQ(app.progress.error, failed->text);
    EXPECT_TRUE(app.firmware);
    EXPECT_TRUE(can_flash(app));
    const widgets::Buffer screen_after = render(app, 100, 30);
    // Looks for the first 20 bytes, so a long message that wraps in the panel still matches.
    EXPECT_TRUE(contains(screen_after, "FAILED: " + failed->text.substr(0, 20)));
}

TEST_F(DeviceTest, AWorkerThatThrowsIsReportedAsAPanic) {
    const auto built = tsup::typical_package().write(rig.dir() / "fw.img");
    rig.plug(emu::DeviceConfig{}, 1, 3);
    App app = ready_app(built.path, DeviceEntry{"FEL", 0x00168100, true, 1, 3});
    FlashClock clock = rig.flash_clock();
    // The flash waits through this function, so the exception starts inside the running task. It
    // must be turned into events and not leave start_flash.
    clock.sleep = [](FlashDuration) { throw std::runtime_error("clock gone"); };

    const auto events = run_flash_from(app, clock);

    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2],
              AppEvent(ev::FlashFailed{"Flash task panicked: clock gone"}));
    // Unlike an ordinary failure, the log line repeats the event's text without a "Flash failed: "
    // prefix.
    EXPECT_EQ(events.back(), AppEvent(ev::Log{LogLevel::Error, "Flash task panicked: clock gone"}));
    EXPECT_EQ(app.progress.error, "Flash task panicked: clock gone");
    EXPECT_TRUE(app.firmware);
}

TEST(EventLoop, ATerminalThatCannotBeSetUpIsTheErrorAndNothingIsLeftBehind) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    TuiEnvironment environment;
    // A pipe has no terminal settings, so switching it to raw mode fails before there is anything
    // to draw.
    environment.input_fd = fds[0];  // not a terminal
    environment.output_fd = fds[1];
    const auto result = run_event_loop(environment);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Failed to enable raw mode")) << result.error();
    EXPECT_FALSE(term::tui_active());
    ::close(fds[1]);
    // The write end is closed by now, so reading the empty pipe returns 0 at once. A drawn byte
    // would make it return 1, and an open write end would make the read wait.
    char byte = 0;
    EXPECT_EQ(::read(fds[0], &byte, 1), 0);  // nothing was drawn
    ::close(fds[0]);
}

}  // namespace
}  // namespace kaldur::tui
