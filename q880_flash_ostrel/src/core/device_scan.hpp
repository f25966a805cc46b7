// The device-scan answer (`DeviceScan` with its `FelDevice` and `AdbDevice` records). The scan
// itself lives with the flashing commands; the core builds the empty answer of a skipped scan.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace ostrel {

struct FelDevice {
    std::uint64_t index = 0;
    std::string mode;  // "FEL" or "FES"
    std::optional<std::uint8_t> bus;
    std::optional<std::uint8_t> port;
    std::string summary;
};

struct AdbDevice {
    std::string serial;
    std::string state;  // "device": running and authorised
    std::string detail;
};

struct DeviceScan {
    std::vector<FelDevice> fel_devices;
    std::vector<AdbDevice> adb_devices;
    bool kaldurcli_available = false;
    bool adb_available = false;
    std::string raw_fel;
    std::string raw_adb;
    std::string scan_status;  // "ok", "busy" or "paused"
    std::optional<std::string> skip_reason;
};

// The devices of an `adb devices -l` listing, in its order and whatever their state: the
// heading ("List of devices…"), the daemon's notices ("* …") and lines of fewer than two words
// are skipped; the words after the state, joined by one space, are the detail. Never fails.
std::vector<AdbDevice> parse_adb_devices(std::string_view listing);

Json to_json(const FelDevice& d);
Json to_json(const AdbDevice& d);
Json to_json(const DeviceScan& s);

}  // namespace ostrel
