// Time for emulated devices and for code under test that must not really wait.
//
// `VirtualClock` only moves when someone advances it (or sleeps on it), so a
// 45-second reconnect loop or a 60-poll DRAM wait runs in no real time.
// `SteadyClock` is the real monotonic clock, for emulators that serve real
// programs. Both hand out std::chrono::steady_clock time points, so an
// engine's injected `std::function<steady_clock::time_point()>` can wrap either.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>

namespace q880::emu {

class Clock {
  public:
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    virtual time_point now() const = 0;
    virtual void sleep_for(duration d) = 0;
};

class VirtualClock final : public Clock {
  public:
    using Observer = std::function<void(time_point)>;

    // Starts at `start` (steady_clock's epoch unless given).
    explicit VirtualClock(time_point start = time_point{});

    time_point now() const override;
    // Same as advance(): virtual sleepers return at once.
    void sleep_for(duration d) override;
    // Moves time forward (negative durations are ignored), then tells every observer
    // the new time, outside the clock's lock, so observers may read the clock.
    void advance(duration d);
    void advance_to(time_point t);

    // Observers run on the advancing thread after each advance; returns an id for unobserve.
    std::size_t observe(Observer observer);
    void unobserve(std::size_t id);

  private:
    void notify(time_point t);

    mutable std::mutex mu_;
    time_point now_;
    std::size_t next_id_ = 1;
    std::map<std::size_t, Observer> observers_;
};

class SteadyClock final : public Clock {
  public:
    time_point now() const override;
    void sleep_for(duration d) override;
};

}  // namespace q880::emu
