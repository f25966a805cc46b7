// The two device listings of a scan: the flasher's "scan -l" (devices in a download mode) and
// "adb devices -l" (running devices). Pure functions; text that does not fit yields fewer
// records.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/device_scan.hpp"

namespace ostrel::flasher {

// The flasher's listing (standard output, a line break, standard error) as FelDevice records.
std::vector<FelDevice> parse_scan_output(std::string_view text);

// adb's listing as AdbDevice records, in listing order and of every state (the self-test
// reads it too, so it lives with the record in the core).
using ostrel::parse_adb_devices;

// The first digit run after the first occurrence of `keyword` (lower case; matched without
// regard to ASCII case) read as 0..255.
std::optional<std::uint8_t> number_after_keyword(std::string_view line, std::string_view keyword);

}  // namespace ostrel::flasher
