/*
 * Holds the rules for when a flash may start and the work that scans devices and opens packages.
 * The predicates read the interface state, and update_status turns their answer into the displayed
 * status, so it has to be called after a change to anything can_flash looks at. The scanning and
 * loading tasks do not touch App; they report through the event channel, and the state changes
 * when those events are handled.
 */
#include "tui/app.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include <trelk/trelk.hpp>

#include "firmware/firmware_summary.hpp"
#include "firmware/sunxi_mbr.hpp"
#include "flash/device_access.hpp"

namespace kaldur::tui {

// Modes without a Parts row give false, since they need no selection. An empty selection list
// counts as nothing selected.
bool no_partition_selected(const FlashChoices& choices) {
    return parts_row_exists(choices) &&
           std::find(choices.partition_selected.begin(), choices.partition_selected.end(), true) ==
               choices.partition_selected.end();
}

bool can_flash(const App& app) {
    // The index check also covers an empty device list, because 0 < 0 is false.
    return app.selected_device < app.devices.size() && app.choices.firmware_path.has_value() &&
           app.firmware.has_value() && !app.loading && app.status != FlashStatus::Flashing &&
           !no_partition_selected(app.choices);
}

void update_status(App& app) {
    const bool ready = can_flash(app);
    switch (app.status) {
        case FlashStatus::Flashing:
            break;
        case FlashStatus::Complete:
        case FlashStatus::Failed:
            // A finished result stays on display until another flash is possible.
            if (ready) app.status = FlashStatus::Ready;
            break;
        case FlashStatus::Idle:
        case FlashStatus::Ready:
            app.status = ready ? FlashStatus::Ready : FlashStatus::Idle;
            break;
    }
}

void push_log(App& app, LogLevel level, std::string text) {
    // Appending before trimming means the oldest lines go and the new one stays.
    app.log.lines.push_back(LogLine{std::move(text), level});
    while (app.log.lines.size() > LogBuffer::kCapacity) app.log.lines.pop_front();
}

void reset_progress(App& app) {
    // Replacing the whole object also clears the plan, the error and the finished stages, so a new
    // plan must be set after this call.
    app.progress = ProgressView{};
}

bool parts_row_exists(const FlashChoices& choices) {
    return choices.mode == FlashMode::Partition && !choices.partition_names.empty();
}

bool parts_row_reachable(const FlashChoices& choices) {
    // The first condition depends on mode and package, the second on the room found by the last
    // draw.
    return parts_row_exists(choices) && choices.partition_rows > 0;
}

OptionRow last_option_row(const FlashChoices& choices) {
    return parts_row_reachable(choices) ? OptionRow::Parts : OptionRow::Post;
}

// The cycle is full erase, partition erase, keep data, partition, and back. previous_mode must
// stay its exact inverse, so a new mode has to be placed in both.
FlashMode next_mode(FlashMode mode) {
    switch (mode) {
        case FlashMode::FullErase:
            return FlashMode::PartitionErase;
        case FlashMode::PartitionErase:
            return FlashMode::KeepData;
        case FlashMode::KeepData:
            return FlashMode::Partition;
        case FlashMode::Partition:
            return FlashMode::FullErase;
    }
    return FlashMode::FullErase;
}

FlashMode previous_mode(FlashMode mode) {
    switch (mode) {
        case FlashMode::Partition:
            return FlashMode::KeepData;
        case FlashMode::KeepData:
            return FlashMode::PartitionErase;
        case FlashMode::PartitionErase:
            return FlashMode::FullErase;
        case FlashMode::FullErase:
            return FlashMode::Partition;
    }
    return FlashMode::FullErase;
}

std::string device_label(std::uint16_t raw_mode) {
    switch (raw_mode) {
        case 0:
            return "NULL";
        case 1:
            return "FEL";
        case 2:
            return "FES";
        case 3:
            return "UPDATE_COOL";
        case 4:
            return "UPDATE_HOT";
        default:
            // Unknown values are padded to four hex digits: 26 becomes UNK(0x001a).
            return fmt::format("UNK(0x{:04x})", raw_mode);
    }
}

tl::expected<std::vector<DeviceEntry>, std::string> scan_devices_with_mode() {
    auto scanned = trelk::scan_devices();
    if (!scanned) return tl::unexpected(scanned.error().message());
    std::vector<DeviceEntry> entries;
    for (const trelk::ScannedDevice& found : *scanned) {
        // A device that does not open or answer is left out of the list.
        if (auto id = identify_device(BusPort{found.bus, found.port})) {
            // The FEL flag comes from the mode's kind, not from the label; begin_flash uses it to
            // choose the first stage plan.
            entries.push_back(DeviceEntry{device_label(id->mode.raw()), id->chip_id,
                                          id->mode.kind() == trelk::DeviceMode::Kind::Fel,
                                          found.bus, found.port});
        }
    }
    return entries;
}

// A failed scan also sends a DeviceList, an empty one, so that entries from an earlier scan do not
// stay selectable.
void refresh_devices(const EventSender& sender) {
    send_log(sender, LogLevel::Info, "Scanning for devices...");
    auto result = scan_devices_with_mode();
    if (!result) {
        send_log(sender, LogLevel::Error, fmt::format("Scan failed: {}", result.error()));
        (void)sender.send(ev::DeviceList{});
        return;
    }
    if (result->empty()) {
        send_log(sender, LogLevel::Warning, "No devices found");
    } else {
        // The count is logged before the list is moved into the event below.
        send_log(sender, LogLevel::Info, fmt::format("Found {} device(s)", result->size()));
    }
    (void)sender.send(ev::DeviceList{std::move(*result)});
}

tl::expected<LoadedFirmware, std::string> load_firmware(const std::string& path) {
    auto summary = load_firmware_summary(path);
    if (!summary)
        return tl::unexpected(
            fmt::format("Failed to load firmware: {}", summary.error().message()));
    LoadedFirmware loaded;
    loaded.image = std::move(summary->image);
    loaded.image_size = summary->header.image_size;
    loaded.file_count = summary->header.file_count;
    // The order of the names matters: the selection flags in FlashChoices are matched to them by
    // index.
    for (const SunxiMbrPartition& p : summary->partitions) loaded.partition_names.push_back(p.name);
    return loaded;
}

void load_requested_firmware(const LoadRequest& request, const EventSender& sender) {
    // The answer starts without a package and is sent on failure too. App waits for this serial in
    // `loading`, and can_flash stays false until a matching answer clears it.
    ev::FirmwareLoaded answer{request.serial, request.path, nullptr, false};
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::path(request.path), ec)) {
        send_log(sender, LogLevel::Error, fmt::format("File not found: {}", request.path));
    } else if (auto loaded = load_firmware(request.path); !loaded) {
        send_log(sender, LogLevel::Error, loaded.error());
    } else {
        answer.firmware = std::make_shared<LoadedFirmware>(std::move(*loaded));
    }
    (void)sender.send(std::move(answer));
}

}  // namespace kaldur::tui
