// The flash runs whose console streams, captured from the real kaldurcli under usb-emulator
// through a 24 x 160 pseudo terminal, are kept under golden/ with the events they give.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "flasher_test_support.hpp"

namespace ostrel::flasher::testing {

struct FlashRun {
    const char* name;  // golden/<name>.pty and golden/<name>.events.jsonl
    std::vector<std::string> emulator_args;
    std::vector<std::string> flasher_args;  // as the flash job builds them
    int exit_code;
    friend void PrintTo(const FlashRun& r, std::ostream* os) { *os << r.name; }
};

// FEL-mode flash, a device unplugged in the middle of a partition, a device already in FES mode.
const std::vector<FlashRun>& flash_runs();

// The size of the package the runs flash (the job's firmware_bytes).
inline constexpr std::uint64_t kFirmwareBytes = 718848;

std::filesystem::path stream_path(const FlashRun& run);
std::filesystem::path events_path(const FlashRun& run);

// What must not change when the flasher is run again: each line's log event and stage event,
// without the values that depend on how often the bar was redrawn (percent, elapsed time,
// bytes derived from the bar). Bar lines are checked, then left out.
std::vector<std::string> timing_free_events(const std::vector<LineEvents>& lines);

// Checks that hold for every stream: percent never goes down, bar events are well-formed.
void expect_sound_progress(const std::vector<LineEvents>& lines);

}  // namespace ostrel::flasher::testing
