// Messages that reach the terminal interface's event loop, all through one
// unbounded channel, and the terminal-input poller that sends the keys.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "process/console_lines.hpp"
#include "tui/widgets/keys.hpp"
#include "utils/channel.hpp"

namespace kaldur::tui {

struct LoadedFirmware;

using widgets::KeyCode;
using widgets::KeyEvent;
using widgets::KeyKind;

// One scanned and identified device.
struct DeviceEntry {
    std::string label;  // "FEL", "FES", ..., "UNK(0x0007)"
    std::uint32_t chip_id = 0;
    bool is_fel = false;
    std::uint8_t bus = 0;
    std::uint8_t port = 0;
    bool operator==(const DeviceEntry&) const = default;
};

namespace ev {
struct Key {
    KeyEvent key;
    bool operator==(const Key&) const = default;
};
struct Tick {
    bool operator==(const Tick&) const = default;
};
struct StageStart {
    std::uint8_t stage = 0;
    bool operator==(const StageStart&) const = default;
};
struct Plan {
    std::vector<std::uint8_t> stages;
    bool operator==(const Plan&) const = default;
};
struct Snapshot {
    double percent = 0;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    double rate = 0;
    bool operator==(const Snapshot&) const = default;
};
struct TotalBytes {
    std::uint64_t total = 0;
    bool operator==(const TotalBytes&) const = default;
};
struct Message {
    std::string text;
    bool operator==(const Message&) const = default;
};
struct StageDone {
    std::uint8_t stage = 0;
    bool operator==(const StageDone&) const = default;
};
struct FlashComplete {
    bool operator==(const FlashComplete&) const = default;
};
struct FlashFailed {
    std::string text;
    bool operator==(const FlashFailed&) const = default;
};
struct DeviceList {
    std::vector<DeviceEntry> devices;
    bool operator==(const DeviceList&) const = default;
};
struct Log {
    LogLevel level = LogLevel::Info;
    std::string text;
    bool operator==(const Log&) const = default;
};
// A package opened off the event loop: for the path input (`serial` names the
// request; `firmware` is empty when it failed, which was logged already), or
// opened again after a flash (`reload`).
struct FirmwareLoaded {
    std::uint64_t serial = 0;
    std::string path;
    std::shared_ptr<LoadedFirmware> firmware;
    bool reload = false;
    bool operator==(const FirmwareLoaded&) const = default;
};
}  // namespace ev

// The alternatives are in tag order, so index() is the event's tag.
using AppEvent = std::variant<ev::Key, ev::Tick, ev::StageStart, ev::Plan, ev::Snapshot,
                              ev::TotalBytes, ev::Message, ev::StageDone, ev::FlashComplete,
                              ev::FlashFailed, ev::DeviceList, ev::Log, ev::FirmwareLoaded>;

using EventSender = Sender<AppEvent>;
using EventReceiver = Receiver<AppEvent>;

// Sends a log line through the channel, so it joins the log in arrival order.
// A send after the loop has ended is dropped.
void send_log(const EventSender& sender, LogLevel level, std::string text);

// Waits up to 100 ms for terminal input on `fd` and sends each key as `Key`,
// or `Tick` when nothing came, until a send fails or `stop` is set. `wake_fd`
// (when not -1) ends a wait early: the loop writes to it when it is done.
void input_poller(int fd, int wake_fd, const EventSender& sender, const std::atomic<bool>& stop);

}  // namespace kaldur::tui
