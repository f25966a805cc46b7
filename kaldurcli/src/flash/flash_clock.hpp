// Time as the flash engine sees it. The engine never reads the system clock or
// sleeps by itself: every wait (DRAM polls, the U-Boot reconnect loop, the MBR
// verify pauses) goes through this, so tests can run a 45 s timeout in no time.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "utils/clock.hpp"

namespace kaldur {

using FlashDuration = std::chrono::steady_clock::duration;

struct FlashClock {
    SteadyClockFn now;
    std::function<void(FlashDuration)> sleep;
};

// The steady clock and a real thread sleep.
FlashClock real_flash_clock();

// The usual debug form of a duration: "3s", "1.5ms", "250µs", "12ns" (a decimal
// number in the largest unit that is at least 1, trailing zeros dropped).
std::string format_duration_debug(FlashDuration duration);

}  // namespace kaldur
