/*
 * Queues framed event messages between the threads that push them and the one place that fetches
 * them. A push that returns true asks its caller to schedule a fetch; the fetcher then calls take
 * until it returns nothing, which re-arms that signal. One mutex guards the list, its indexes and
 * the counters; the indexes hold iterators into the list, so both must change together.
 */
#include "shell/event_backlog.hpp"

#include <algorithm>
#include <iterator>

namespace ostrel::shell {

EventBacklog::EventBacklog(Frame frame) : EventBacklog(std::move(frame), Limits{}) {}

EventBacklog::EventBacklog(Frame frame, Limits limits) : frame_(std::move(frame)), limits_(limits) {
    // A count of 0 is treated as 1.
    limits_.droppable_count = std::max<std::size_t>(limits_.droppable_count, 1);
}

// Leaves the indexes alone, so the caller must also remove its own iterator to this entry.
void EventBacklog::forget(Entries::iterator it) {
    stats_.bytes -= it->message.size();
    entries_.erase(it);
}

// With room for two lines, pushing A, B, C, D drops A and then B. One note stands in A's place
// with a count of 2, and the batch reads note, C, D. Without a drop_note only the statistics show
// the loss.
void EventBacklog::drop(Entries::iterator it) {
    ++stats_.dropped;
    if (it->drop_note != nullptr) {
        auto note = notes_.find(it->event);
        if (note == notes_.end()) {
            // The note stands where the first dropped event stood.
            Entry n{it->event, EventDelivery::Kind::Every, {}, it->drop_note, true, 0};
            note = notes_.emplace(it->event, entries_.insert(it, std::move(n))).first;
        }
        ++note->second->dropped;
    }
    forget(it);
}

bool EventBacklog::push(std::string_view event, const Json& payload,
                        const EventDelivery& delivery) {
    // Framed before locking: other threads need not wait for it, and if it throws the queue is
    // untouched.
    std::string message = frame_(event, payload);
    const std::size_t size = message.size();
    std::lock_guard lock(mutex_);
    switch (delivery.kind) {
        case EventDelivery::Kind::Latest:
            // A newer message replaces the waiting one and goes to the end, not to the old
            // position.
            if (auto it = latest_.find(event); it != latest_.end()) {
                forget(it->second);
                latest_.erase(it);
            }
            entries_.push_back(Entry{std::string(event), delivery.kind, std::move(message)});
            latest_.emplace(std::string(event), std::prev(entries_.end()));
            stats_.bytes += size;
            break;
        case EventDelivery::Kind::Droppable:
            // Appended before the size check, so that drop can put a note at the right place even
            // for this entry.
            entries_.push_back(
                Entry{std::string(event), delivery.kind, std::move(message), delivery.drop_note});
            stats_.bytes += size;
            if (size > limits_.droppable_bytes) {
                drop(std::prev(entries_.end()));  // too big to wait at all
                break;
            }
            // The oldest go first: the page then shows the latest lines, where a failure is told.
            while (!droppable_.empty() && (droppable_.size() >= limits_.droppable_count ||
                                           droppable_bytes_ + size > limits_.droppable_bytes)) {
                // With a byte limit of 100, lines of 60 and 30 waiting and 50 arriving, the 60
                // goes and 80 remain. Its size is subtracted first, since drop destroys the entry.
                const auto oldest = droppable_.front();
                droppable_.pop_front();
                droppable_bytes_ -= oldest->message.size();
                drop(oldest);
            }
            droppable_.push_back(std::prev(entries_.end()));
            droppable_bytes_ += size;
            break;
        case EventDelivery::Kind::Every:
            entries_.push_back(Entry{std::string(event), delivery.kind, std::move(message)});
            stats_.bytes += size;
            break;
    }
    // Measured after the drops, so an oversized message does not raise the peak.
    stats_.peak_bytes = std::max(stats_.peak_bytes, stats_.bytes);
    const bool schedule = !scheduled_;
    scheduled_ = true;
    return schedule;
}

std::vector<std::string> EventBacklog::take() {
    Entries taken;
    {
        std::lock_guard lock(mutex_);
        if (entries_.empty()) {
            // Only an empty take lowers the flag. Stopping after a non-empty batch would leave
            // later pushes returning false with nobody fetching.
            scheduled_ = false;
            return {};
        }
        taken.swap(entries_);
        // The stored iterators now point into `taken`, so they must go before the lock is
        // released.
        reset_indexes();
    }
    std::vector<std::string> batch;
    batch.reserve(taken.size());
    for (Entry& e : taken) {
        if (e.note) {
            try {
                batch.push_back(frame_(e.event, e.drop_note(e.dropped)));
            } catch (...) {
                // the note is lost; the events it counts were anyway
            }
        } else if (!e.message.empty()) {
            batch.push_back(std::move(e.message));
        }
    }
    return batch;
}

void EventBacklog::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    reset_indexes();
    // The next push asks for a fetch again. The drop count and the peak survive a clear.
    scheduled_ = false;
}

// Call with the mutex held and the list already emptied.
void EventBacklog::reset_indexes() {
    latest_.clear();
    droppable_.clear();
    notes_.clear();
    droppable_bytes_ = 0;
    stats_.bytes = 0;
}

EventBacklog::Stats EventBacklog::stats() const {
    std::lock_guard lock(mutex_);
    Stats s = stats_;
    // Drop notes are entries too and are counted here.
    s.waiting = entries_.size();
    return s;
}

}  // namespace ostrel::shell
