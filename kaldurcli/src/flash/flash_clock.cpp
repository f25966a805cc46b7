/*
 * Supplies the clock used for real runs, pairing a steady time source with a thread sleep, and
 * formats durations as short text in the largest fitting unit.
 */
#include "flash/flash_clock.hpp"

#include <cstdint>
#include <thread>

#include <fmt/format.h>

namespace kaldur {

FlashClock real_flash_clock() {
    // Zero and negative durations return at once without calling sleep_for.
    return FlashClock{real_steady_clock(), [](FlashDuration d) {
                          if (d > FlashDuration::zero()) std::this_thread::sleep_for(d);
                      }};
}

namespace {

// `whole` units and `frac` parts of `scale` (a power of ten), without trailing zeros.
std::string decimal(std::uint64_t whole, std::uint64_t frac, std::uint64_t scale,
                    std::string_view unit) {
    if (frac == 0) return fmt::format("{}{}", whole, unit);
    int digits = 0;
    for (std::uint64_t s = scale; s > 1; s /= 10) ++digits;
    // Padding to the scale's digit count keeps leading zeros: 1050000 ns gives whole 1 and frac
    // 50000, padded to 050000, trimmed to 05 and printed as 1.05ms.
    std::string f = fmt::format("{:0{}}", frac, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    return fmt::format("{}.{}{}", whole, f, unit);
}

}  // namespace

std::string format_duration_debug(FlashDuration duration) {
    const auto ns_signed = std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
    // Negative durations are shown as 0ns; casting them straight to unsigned would give a huge
    // value.
    const std::uint64_t ns = ns_signed < 0 ? 0 : static_cast<std::uint64_t>(ns_signed);
    if (ns >= 1'000'000'000)
        return decimal(ns / 1'000'000'000, ns % 1'000'000'000, 1'000'000'000, "s");
    if (ns >= 1'000'000) return decimal(ns / 1'000'000, ns % 1'000'000, 1'000'000, "ms");
    if (ns >= 1'000) return decimal(ns / 1'000, ns % 1'000, 1'000, "µs");
    return fmt::format("{}ns", ns);
}

}  // namespace kaldur
