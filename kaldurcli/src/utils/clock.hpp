// Time source for progress bookkeeping. The engine and the bar never read the
// clock directly, so tests can drive them in virtual time.
#pragma once

#include <chrono>
#include <functional>

namespace kaldur {

using SteadyTime = std::chrono::steady_clock::time_point;
using SteadyClockFn = std::function<SteadyTime()>;

inline SteadyClockFn real_steady_clock() {
    return [] { return std::chrono::steady_clock::now(); };
}

}  // namespace kaldur
