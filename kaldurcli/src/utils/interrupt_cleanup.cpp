#include "utils/interrupt_cleanup.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>

namespace kaldur {

namespace {

// A fixed table: the handler may only touch memory that is always there and
// call async-signal-safe functions (unlink, _exit).
constexpr std::size_t kSlots = 64;
constexpr std::size_t kPathMax = 4096;
enum SlotState : int { kFree = 0, kFilling = 1, kReady = 2 };

struct Slot {
    std::atomic<int> state{kFree};
    char path[kPathMax] = {};
};

std::array<Slot, kSlots> g_slots;

extern "C" void remove_temporaries_and_exit(int signo) {
    for (Slot& slot : g_slots) {
        if (slot.state.load() == kReady) (void)::unlink(slot.path);
    }
    // As a shell reports a run that the signal ended: 128 and its number.
    ::_exit(128 + signo);
}

}  // namespace

TempFileGuard::TempFileGuard(const std::string& path) {
    if (path.size() >= kPathMax) return;
    for (std::size_t i = 0; i < kSlots; ++i) {
        int expected = kFree;
        if (g_slots[i].state.compare_exchange_strong(expected, kFilling)) {
            std::memcpy(g_slots[i].path, path.c_str(), path.size() + 1);
            g_slots[i].state.store(kReady);
            slot_ = static_cast<int>(i);
            return;
        }
    }
}

void TempFileGuard::release() {
    if (slot_ < 0) return;
    g_slots[static_cast<std::size_t>(slot_)].state.store(kFree);
    slot_ = -1;
}

// A closed terminal or a dropped remote login (SIGHUP) ends a run as surely as Ctrl+C.
InterruptCleanup::InterruptCleanup() : handler_(remove_temporaries_and_exit) {}

}  // namespace kaldur
