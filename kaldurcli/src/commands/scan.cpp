/*
 * Lists the attached USB devices and, on request, asks each for its mode and chip id. run_scan
 * first takes the whole list from list_devices, then probes the devices one at a time while
 * printing. A failed scan ends the command with an error, whereas a failed probe costs only that
 * device's detail lines.
 */
#include "commands/scan.hpp"

#include <fmt/format.h>

#include "commands/console_out.hpp"
#include "flash/device_access.hpp"

namespace kaldur {

using term::Colour;

tl::expected<std::vector<ListedDevice>, trelk::TrelkError> list_devices() {
    auto scanned = trelk::scan_devices();
    if (!scanned) {
        if (scanned.error() == trelk::TrelkError::Kind::UsbDeviceNotFound)
            return std::vector<ListedDevice>{};
        return tl::unexpected(scanned.error());
    }
    std::vector<ListedDevice> out;
    out.reserve(scanned->size());
    for (const trelk::ScannedDevice& d : *scanned) out.push_back(ListedDevice{d.bus, d.port});
    return out;
}

tl::expected<DeviceInfo, trelk::TrelkError> probe_device_info(std::uint8_t bus, std::uint8_t port) {
    // map runs the lambda only on success, and an error from identify_device passes through
    // unchanged. The identity is taken by value so that its name can be moved out.
    return identify_device(BusPort{bus, port}).map([](DeviceIdentity id) {
        return DeviceInfo{std::move(id.mode_name), id.mode.raw(), id.chip_id};
    });
}

std::string_view mode_text(std::uint16_t mode) {
    switch (mode) {
        case 1:
            return "FEL (USB Boot)";
        case 2:
            return "FES (U-Boot)";
        default:
            return "Unknown";
    }
}

CommandResult run_scan(bool detailed) {
    report::out(report::paint_out("Scanning USB devices...", Colour::Cyan));
    report::out("");
    auto devices = list_devices();
    if (!devices) return tl::unexpected(ProgramError(devices.error().message()));
    if (devices->empty()) {
        report::out(report::paint_out("No devices found.", Colour::Yellow));
        return {};
    }
    report::out(fmt::format("Found {} device(s):", devices->size()));
    report::out("");
    std::size_t number = 0;
    for (const ListedDevice& d : *devices) {
        ++number;
        // Bus and port are padded with zeros to three digits: the first device, on bus 1 and port
        // 4, prints as "[1] Bus 001, Port 004".
        report::out(fmt::format(
            "[{}] {}, Port {:03}", report::paint_out(fmt::to_string(number), Colour::Cyan),
            report::paint_out(fmt::format("Bus {:03}", d.bus), Colour::White), d.port));
        if (detailed) {
            if (auto info = probe_device_info(d.bus, d.port)) {
                report::out(fmt::format("    Chip: {} (0x{:08x})",
                                        report::paint_out(info->mode_name, Colour::White),
                                        info->chip_id));
                report::out(fmt::format("    Mode: {}", mode_text(info->mode)));
            } else {
                // The probe's own error is not shown, and the command still ends as a success.
                report::out("    " + report::paint_out("Failed to initialize device", Colour::Red));
            }
        }
        report::out("");
    }
    return {};
}

}  // namespace kaldur
