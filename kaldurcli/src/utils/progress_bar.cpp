/*
 * Holds the state of one progress bar and turns it into a line of text, which the ConsoleArea
 * draws. On a live area a thread advances the spinner at each tick and asks for a redraw, and the
 * area calls back into render. New positions and messages only change the state and show at the
 * next draw. state_mutex_ is released before any call to the area, because render takes it while
 * the area's own lock is held.
 */
#include "utils/progress_bar.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace kaldur::term {

namespace {

// The spinner frames are the braille set that readers of our output already
// treat as decoration.
constexpr std::array<std::string_view, 10> kFrames = {"⠋", "⠙", "⠹", "⠸", "⠼",
                                                      "⠴", "⠦", "⠧", "⠇", "⠏"};
// One column wide like the other frames, so the text after it does not shift at the end.
constexpr std::string_view kFinishedFrame = " ";

struct Segment {
    std::string text;
    std::optional<Colour> colour;
};

bool is_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

std::size_t columns(std::string_view s) {
    std::size_t n = 0;
    for (char c : s) n += is_continuation(c) ? 0 : 1;
    return n;
}

// The prefix of `s` that takes at most `cols` columns, cut on a character boundary.
std::string_view take_columns(std::string_view s, std::size_t cols) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (is_continuation(s[i])) continue;
        // Cuts just before the first byte of the next character, so the continuation bytes of the
        // last kept one stay with it.
        if (seen == cols) return s.substr(0, i);
        ++seen;
    }
    return s;
}

std::string elapsed_precise(std::chrono::steady_clock::duration d) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    // A clock that runs backwards shows as zero. 3725 seconds give 01:02:05, and hours are not
    // wrapped at 24.
    if (secs < 0) secs = 0;
    return fmt::format("{:02}:{:02}:{:02}", secs / 3600, (secs / 60) % 60, secs % 60);
}

}  // namespace

ProgressBar::ProgressBar(std::shared_ptr<ConsoleArea> area, SteadyClockFn clock,
                         std::uint64_t length, std::chrono::milliseconds tick)
    : area_(std::move(area)),
      clock_(std::move(clock)),
      length_(length == 0 ? 1 : length),
      started_(clock_()) {
    // On a live area this draws at once through render, so it has to come after the members are
    // set, with length_ at least 1 for the divisions there.
    area_->attach(this);
    if (area_->live()) ticker_ = std::thread([this, tick] { run_ticker(tick); });
}

ProgressBar::~ProgressBar() {
    {
        std::lock_guard lock(state_mutex_);
        finished_ = true;
    }
    stop_ticker();
    area_->detach(this);
}

void ProgressBar::set_position(std::uint64_t position) {
    std::lock_guard lock(state_mutex_);
    // The limit keeps filled_cells within kBarCells, so the unsigned empty_cells in render cannot
    // wrap around.
    position_ = position > length_ ? length_ : position;
}

void ProgressBar::set_message(std::string message) {
    std::lock_guard lock(state_mutex_);
    message_ = std::move(message);
}

void ProgressBar::finish_with_message(std::string message) {
    {
        std::lock_guard lock(state_mutex_);
        // The first finish wins; later calls change neither the message nor the screen.
        if (finished_) return;
        message_ = std::move(message);
        finished_ = true;
    }
    // The tick thread takes the area's lock to draw; it must be gone before the
    // final draw, which takes that lock too.
    stop_ticker();
    area_->detach(this);
}

std::uint64_t ProgressBar::position() const {
    std::lock_guard lock(state_mutex_);
    return position_;
}

std::string ProgressBar::message() const {
    std::lock_guard lock(state_mutex_);
    return message_;
}

bool ProgressBar::finished() const {
    std::lock_guard lock(state_mutex_);
    return finished_;
}

void ProgressBar::tick() {
    {
        std::lock_guard lock(state_mutex_);
        if (finished_) return;
        frame_ = (frame_ + 1) % kFrames.size();
    }
    area_->redraw(this);
}

std::string ProgressBar::render(bool colour, unsigned width) const {
    std::uint64_t position = 0;
    std::string message;
    unsigned frame = 0;
    bool finished = false;
    {
        std::lock_guard lock(state_mutex_);
        position = position_;
        message = message_;
        frame = frame_;
        finished = finished_;
    }

    // Position 50 of 200 fills a quarter of the cells, rounded down. Once started and until full,
    // the head takes one of the remaining cells, so the bar's length stays constant.
    const std::uint64_t filled_cells = position * kBarCells / length_;
    const bool head = position > 0 && filled_cells < kBarCells;
    const std::uint64_t empty_cells = kBarCells - filled_cells - (head ? 1 : 0);
    std::string done(filled_cells, '#');
    if (head) done += '>';

    // Rounded down, so 199 of 200 shows 99% and 100% appears only at the full length.
    const std::uint64_t percent = position * 100 / length_;
    std::vector<Segment> segments = {
        {std::string(finished ? kFinishedFrame : kFrames[frame]), Colour::Green},
        {fmt::format(" [{}] [", elapsed_precise(clock_() - started_)), std::nullopt},
        {std::move(done), Colour::Cyan},
        {std::string(empty_cells, '-'), Colour::Blue},
        {fmt::format("] {:>3}% ", percent), std::nullopt},
        {std::move(message), std::nullopt},
    };

    std::string line;
    std::size_t room = width == 0 ? static_cast<std::size_t>(-1) : width;
    for (auto& seg : segments) {
        if (room == 0) break;
        // Cut before painting, so that what paint adds neither counts as columns nor gets cut.
        std::string_view text = take_columns(seg.text, room);
        room -= columns(text);
        if (text.empty()) continue;
        line += seg.colour ? paint(text, *seg.colour, colour) : std::string(text);
    }
    return line;
}

void ProgressBar::run_ticker(std::chrono::milliseconds tick) {
    std::unique_lock lock(tick_mutex_);
    while (!stop_) {
        if (tick_cv_.wait_for(lock, tick, [this] { return stop_; })) break;
        // Unlocked while drawing, so stop_ticker can set stop_ without waiting for the area.
        lock.unlock();
        this->tick();
        lock.lock();
    }
}

void ProgressBar::stop_ticker() {
    {
        std::lock_guard lock(tick_mutex_);
        // Set under the lock, so the thread cannot miss the wake-up between testing stop_ and
        // going to sleep.
        stop_ = true;
    }
    tick_cv_.notify_all();
    if (ticker_.joinable()) ticker_.join();
}

}  // namespace kaldur::term
