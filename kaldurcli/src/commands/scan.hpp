// `scan`: the devices attached in the chip's USB download mode, one block per
// device; with `--detailed` each is opened briefly for its mode and chip id.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <tl/expected.hpp>
#include <trelk/trelk.hpp>

#include "commands/program_error.hpp"

namespace kaldur {

struct ListedDevice {
    std::uint8_t bus = 0;
    std::uint8_t port = 0;
    friend bool operator==(const ListedDevice&, const ListedDevice&) = default;
};

struct DeviceInfo {
    std::string mode_name;  // "DEVICE_MODE_FEL", ...
    std::uint16_t mode = 0;
    std::uint32_t chip_id = 0;
};

// Bus and port of every device, in the library's order. The library reports a
// scan that finds nothing as UsbDeviceNotFound; here that is an empty list.
tl::expected<std::vector<ListedDevice>, trelk::TrelkError> list_devices();

// Opens, claims and asks the device for its FEL verify reply; the device is
// closed on every path. The first failing step's error is returned.
tl::expected<DeviceInfo, trelk::TrelkError> probe_device_info(std::uint8_t bus, std::uint8_t port);

// "FEL (USB Boot)", "FES (U-Boot)" or "Unknown".
std::string_view mode_text(std::uint16_t mode);

CommandResult run_scan(bool detailed);

}  // namespace kaldur
