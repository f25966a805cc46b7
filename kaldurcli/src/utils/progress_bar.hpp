// A small console progress bar in the style
// "{spinner:.green} [{elapsed_precise}] [{bar:40.cyan/blue}] {pos:>3}% {msg}"
// with the progress characters "#>-", redrawn by its own tick thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "utils/clock.hpp"
#include "utils/console_area.hpp"

namespace kaldur::term {

class ProgressBar {
  public:
    static constexpr unsigned kBarCells = 40;
    static constexpr std::chrono::milliseconds kDefaultTick{100};

    // Attaches to `area` and, when the area is live, draws at once and starts
    // ticking every `tick`. The elapsed time counts from construction on `clock`.
    ProgressBar(std::shared_ptr<ConsoleArea> area, SteadyClockFn clock, std::uint64_t length = 100,
                std::chrono::milliseconds tick = kDefaultTick);
    // An unfinished bar is left on screen at its last state.
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    void set_position(std::uint64_t position);
    void set_message(std::string message);
    // Stops the tick, draws the final state with `message` and leaves it on screen.
    void finish_with_message(std::string message);

    std::uint64_t position() const;
    std::string message() const;
    bool finished() const;

    // Advances the spinner and redraws (what the tick thread does).
    void tick();

    // One bar line. `width` > 0 cuts it to fit a terminal of that many columns.
    std::string render(bool colour, unsigned width = 0) const;

  private:
    void run_ticker(std::chrono::milliseconds tick);
    void stop_ticker();

    std::shared_ptr<ConsoleArea> area_;
    SteadyClockFn clock_;
    const std::uint64_t length_;
    const SteadyTime started_;

    mutable std::mutex state_mutex_;
    std::uint64_t position_ = 0;
    std::string message_;
    unsigned frame_ = 0;
    bool finished_ = false;

    std::mutex tick_mutex_;
    std::condition_variable tick_cv_;
    bool stop_ = false;
    std::thread ticker_;
};

}  // namespace kaldur::term
