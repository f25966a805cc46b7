/*
 * Two clocks behind one interface: one stands still until told to move, the other reads and waits
 * on the system's steady clock. Moving the first changes its time under the mutex, then tells the
 * observers the time reached, so a sleep costs no real delay and still sets off whatever was
 * waiting for it.
 */
#include "q880/emu/clock.h"

#include <thread>
#include <vector>

namespace q880::emu {

VirtualClock::VirtualClock(time_point start) : now_(start) {}

Clock::time_point VirtualClock::now() const {
    std::lock_guard lock(mu_);
    return now_;
}

void VirtualClock::sleep_for(duration d) {
    advance(d);
}

void VirtualClock::advance(duration d) {
    time_point t;
    {
        std::lock_guard lock(mu_);
        // A zero or negative step keeps the time, but observers are still called.
        if (d > duration::zero()) {
            now_ += d;
        }
        t = now_;
    }
    notify(t);
}

void VirtualClock::advance_to(time_point target) {
    time_point t;
    {
        std::lock_guard lock(mu_);
        if (target > now_) {
            now_ = target;
        }
        t = now_;
    }
    notify(t);
}

std::size_t VirtualClock::observe(Observer observer) {
    std::lock_guard lock(mu_);
    const std::size_t id = next_id_++;
    observers_.emplace(id, std::move(observer));
    return id;
}

void VirtualClock::unobserve(std::size_t id) {
    std::lock_guard lock(mu_);
    observers_.erase(id);
}

void VirtualClock::notify(time_point t) {
    // Observers run from copies with the mutex free, so they may read the clock or unobserve
    // themselves.
    std::vector<Observer> copy;
    {
        std::lock_guard lock(mu_);
        copy.reserve(observers_.size());
        for (const auto& [id, fn] : observers_) {
            copy.push_back(fn);
        }
    }
    for (const auto& fn : copy) {
        fn(t);
    }
}

Clock::time_point SteadyClock::now() const {
    return std::chrono::steady_clock::now();
}

void SteadyClock::sleep_for(duration d) {
    std::this_thread::sleep_for(d);
}

}  // namespace q880::emu
