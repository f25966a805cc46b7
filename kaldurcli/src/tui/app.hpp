// The terminal interface: its state, the operations on it, the key handling
// and the entry that runs the whole interface.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "firmware/image_reader.hpp"
#include "flash/flash_clock.hpp"
#include "flash/flash_options.hpp"
#include "process/console_lines.hpp"
#include "tui/event.hpp"
#include "utils/clock.hpp"
#include "value_types.hpp"

namespace kaldur::tui {

// ---------------------------------------------------------------------------
// Entry

// What the interface runs on. Everything has a working default; tests and the
// emulator harness replace the terminal descriptors or the flash engine's clock.
struct TuiEnvironment {
    int input_fd = 0;   // standard input
    int output_fd = 1;  // standard output
    // Clock and sleep of the flash engine (none: the real ones).
    std::optional<FlashClock> flash_clock;
};

// How the interface ended: the user quit, or Ctrl+C stopped a running flash.
enum class TuiExit : std::uint8_t { Quit, FlashAborted };

// Takes the terminal, runs the interface until the user quits (q, Esc or
// Ctrl+C) and gives the terminal back. A failure to set up or restore the
// terminal, or to draw, is the error. Ctrl+C during a flash asks the flash to
// stop; this returns only after the flash has ended (a stopped one ends at its
// next point between device requests).
tl::expected<TuiExit, std::string> run_event_loop(const TuiEnvironment& environment = {});

// What `kaldurcli tui` and `kaldurcli` without a subcommand call.
inline tl::expected<TuiExit, std::string> run_tui() {
    return run_event_loop();
}

// ---------------------------------------------------------------------------
// State

// A package held open for flashing.
struct LoadedFirmware {
    ImageReader image;
    std::uint64_t image_size = 0;
    std::uint32_t file_count = 0;
    std::vector<std::string> partition_names;  // MBR order; empty without a readable MBR
};

enum class OptionRow : std::uint8_t { Mode = 0, Verify = 1, Post = 2, Parts = 3 };

struct FlashChoices {
    std::optional<std::string> firmware_path;  // exactly as typed
    std::uint64_t size_mb = 0;
    std::uint32_t file_count = 0;
    std::vector<std::string> partition_names;
    std::vector<bool> partition_selected;
    std::size_t partition_cursor = 0;
    std::size_t partition_scroll = 0;
    // Partition names the panel shows at once; rewritten by every draw. 0: none
    // fits, and the keys leave the Parts row alone.
    std::size_t partition_rows = 6;
    FlashMode mode = FlashMode::FullErase;
    bool verify = true;
    PostAction post_action = PostAction::Reboot;
    OptionRow option_row = OptionRow::Mode;
};

inline constexpr std::uint8_t kNoStage = 255;

struct ProgressView {
    std::string message;
    std::vector<std::uint8_t> done_stages;
    std::vector<std::uint8_t> plan;
    std::optional<std::string> error;
    double percent = 0;
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_total = 0;
    double rate = 0;
    std::size_t stage_index = 0;
    std::uint64_t elapsed_secs = 0;
    bool complete = false;
    std::uint8_t current_stage = kNoStage;
};

struct LogLine {
    std::string text;
    LogLevel level = LogLevel::Info;
    bool operator==(const LogLine&) const = default;
};

struct LogBuffer {
    static constexpr std::size_t kCapacity = 500;
    std::deque<LogLine> lines;  // newest last
    std::uint16_t scroll = 0;   // set by the drawing so that the newest lines show
};

enum class FlashStatus : std::uint8_t {
    Idle = 0,
    Ready = 1,
    Flashing = 2,
    Complete = 3,
    Failed = 4
};

enum class Focus : std::uint8_t { Devices, Options };

struct App {
    std::optional<LoadedFirmware> firmware;
    std::vector<DeviceEntry> devices;
    std::size_t selected_device = 0;
    std::size_t device_scroll = 0;
    FlashChoices choices;
    ProgressView progress;
    LogBuffer log;
    std::string path_input;
    bool input_active = false;
    std::optional<SteadyTime> flash_started_at;
    Focus focus = Focus::Devices;
    bool show_help = false;
    FlashStatus status = FlashStatus::Idle;
    // The running flash's stop request, and whether Ctrl+C used it.
    std::optional<CancelFlag> flash_cancel;
    bool flash_aborted = false;
    // The last frame was below the minimum size and showed none of the panels;
    // rewritten by every draw. Keys then change nothing the user cannot see.
    bool screen_too_small = false;
    // Packages open off the event loop. `loading` is the request whose answer is
    // awaited; answers to earlier ones (a path typed since) are dropped.
    std::uint64_t load_serial = 0;
    std::optional<std::uint64_t> loading;
};

// Partition mode with partitions to choose from and none chosen: nothing to flash.
bool no_partition_selected(const FlashChoices& choices);
// A device selected, a path set, a package loaded (and no other one on its
// way), something to flash, and no flash running.
bool can_flash(const App& app);
// Flashing stays; every other status becomes Ready when a flash is possible.
// Complete and Failed stay when it is not, Idle and Ready become Idle.
void update_status(App& app);
// Appends one line, dropping the oldest beyond 500.
void push_log(App& app, LogLevel level, std::string text);
void reset_progress(App& app);

// The Parts row exists in Partition mode when the package has partition names.
bool parts_row_exists(const FlashChoices& choices);
// It exists and the last frame showed it with at least one partition name.
bool parts_row_reachable(const FlashChoices& choices);
// Parts when it is reachable, else Post.
OptionRow last_option_row(const FlashChoices& choices);

// Mode names as the screen shows them, and the steps of the mode and post-action cycles.
FlashMode next_mode(FlashMode mode);
FlashMode previous_mode(FlashMode mode);

// ---------------------------------------------------------------------------
// Devices and packages

// "NULL", "FEL", "FES", "UPDATE_COOL", "UPDATE_HOT" or "UNK(0x{:04x})".
std::string device_label(std::uint16_t raw_mode);

// Every device the scan lists that opens and answers, in scan order; a device
// that does not is left out. The error is the scan's own message.
tl::expected<std::vector<DeviceEntry>, std::string> scan_devices_with_mode();

// One device scan, told through the channel: log lines and a DeviceList.
void refresh_devices(const EventSender& sender);

// "Failed to load firmware: {}" on failure.
tl::expected<LoadedFirmware, std::string> load_firmware(const std::string& path);

// A package the path input asked for, opened off the event loop (a slow or
// stuck file system must not stop the interface).
struct LoadRequest {
    std::uint64_t serial = 0;
    std::string path;
};

// The task behind a LoadRequest: "File not found: {}" or load_firmware's error
// logged at error, and in every case one FirmwareLoaded answer.
void load_requested_firmware(const LoadRequest& request, const EventSender& sender);

// ---------------------------------------------------------------------------
// Keys

// What Enter hands to the flash starter: the package taken out of App, the
// options, and where the package is opened again when the flash has ended.
struct FlashRequest {
    ImageReader package;
    FlashOptions options;
    std::optional<std::string> reload_path;
};

// The background work that keys start. The event loop spawns real tasks; tests record.
class TaskSpawner {
  public:
    virtual ~TaskSpawner() = default;
    virtual void spawn_refresh_devices(EventSender sender) = 0;
    virtual void spawn_start_flash(FlashRequest request, EventSender sender) = 0;
    // Runs load_requested_firmware; the interface may end without waiting for it.
    virtual void spawn_load_firmware(LoadRequest request, EventSender sender) = 0;
    virtual SteadyTime now() const = 0;
};

// One key; false ends the interface.
bool handle_key(App& app, const KeyEvent& key, const EventSender& sender, TaskSpawner& tasks);

}  // namespace kaldur::tui
