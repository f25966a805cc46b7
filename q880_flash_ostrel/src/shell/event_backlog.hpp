// The events a host has been given and its page has not taken yet. A page that falls behind (a
// busy page, or one flooded by a child that prints without end) must not make the host's memory
// grow without end, nor hold up the answers of calls: what waits is bounded. A whole state
// (Latest) replaces the one still waiting; droppable events beyond the limits are dropped, the
// oldest first, and one note in their place says how many; every other event waits in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/host.hpp"

namespace ostrel::shell {

class EventBacklog {
  public:
    struct Limits {
        // Droppable events waiting at most: their count and the size of their messages.
        std::size_t droppable_count = 256;
        std::size_t droppable_bytes = 1 << 20;
    };
    // One event as the host's message to its page (a script call, a Server-Sent Event).
    using Frame = std::function<std::string(std::string_view event, const Json& payload)>;

    struct Stats {
        std::size_t waiting = 0;     // messages waiting now
        std::size_t bytes = 0;       // their size
        std::size_t peak_bytes = 0;  // the most that ever waited
        std::uint64_t dropped = 0;   // droppable events dropped so far
    };

    explicit EventBacklog(Frame frame);
    EventBacklog(Frame frame, Limits limits);

    // Adds one event; true when the host must schedule a delivery, because none is scheduled.
    bool push(std::string_view event, const Json& payload, const EventDelivery& delivery);
    // Everything waiting, in order, with the notes of dropped events. An empty batch ends the
    // scheduled delivery: the next push schedules one again.
    std::vector<std::string> take();
    // Forgets everything waiting (the page it was meant for is gone); nothing is scheduled.
    void clear();
    Stats stats() const;

  private:
    struct Entry {
        std::string event;
        EventDelivery::Kind kind;
        std::string message;
        Json (*drop_note)(std::uint64_t) = nullptr;
        // A note in place of dropped events (no message yet): how many.
        bool note = false;
        std::uint64_t dropped = 0;
    };
    using Entries = std::list<Entry>;

    // Drops a droppable event, counting it in its event's note.
    void drop(Entries::iterator it);
    void forget(Entries::iterator it);
    // The indexes and counts once nothing waits any more; the mutex is held.
    void reset_indexes();

    Frame frame_;
    Limits limits_;
    mutable std::mutex mutex_;
    Entries entries_;
    // The waiting state of each Latest event, the waiting droppable events oldest first, and
    // the note of each droppable event, if one waits.
    std::map<std::string, Entries::iterator, std::less<>> latest_;
    std::list<Entries::iterator> droppable_;
    std::map<std::string, Entries::iterator, std::less<>> notes_;
    std::size_t droppable_bytes_ = 0;
    bool scheduled_ = false;
    Stats stats_;
};

}  // namespace ostrel::shell
