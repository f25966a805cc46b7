/*
 * Simulates a USB bus: it keeps the attached devices, hands out addresses, passes bulk transfers
 * to the device models, and takes devices off the bus and back when they ask for it. Plugs and
 * unplugs are queued as events under one mutex, and dispatch() calls the listeners once that mutex
 * is free. Transfers, plugging and lookups first bring back the devices whose time has come. A
 * VirtualClock triggers the same step at each advance; with another clock it waits for the next
 * such call.
 */
#include "q880/emu/emulated_bus.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

namespace q880::emu {

namespace {

// One stay of a device on the bus. A replug makes a new one with a fresh id, so transfers with the
// old id answer NoDevice, and the claim is gone with the old stay.
struct Attachment {
    std::uint64_t id = 0;
    std::uint8_t bus = 0;
    std::uint8_t port = 0;
    std::uint8_t address = 0;
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::uint8_t ep_out = 0;
    std::uint8_t ep_in = 0;
    bool kernel_driver = false;
    // Only compared, never dereferenced; null means the interface is free.
    const void* claim_owner = nullptr;
    std::shared_ptr<EmulatedDevice> device;

    PresentDevice info() const { return {id, bus, port, address, vendor_id, product_id, device}; }
};

// A device that has left the bus and is to return to the same port at `due`, in state `as`.
struct Reappearance {
    Clock::time_point due;
    std::shared_ptr<EmulatedDevice> device;
    std::uint8_t bus = 0;
    std::uint8_t port = 0;
    DeviceState as = DeviceState::Fes;
};

}  // namespace

// `mu` guards the lists, counters and event queue; functions ending in _locked, and
// allocate_address, expect it to be held.
struct EmulatedBus::State {
    std::shared_ptr<Clock> clock;
    std::mutex mu;
    std::vector<Attachment> attached;  // plug order
    std::uint64_t next_attachment = 1;
    std::map<std::uint8_t, std::uint8_t> next_address;  // per bus number
    std::vector<Reappearance> scheduled;
    std::map<std::size_t, Listener> listeners;
    std::size_t next_listener = 1;
    std::deque<BusEvent> events;
    // Held while listeners run, so events raised on several threads are delivered one at a time in
    // queue order. Taken before `mu`, never while holding it.
    std::mutex dispatch_mu;

    // The pointer is good only until `attached` changes, since plugging and unplugging move the
    // elements.
    Attachment* find_locked(std::uint64_t id) {
        for (auto& a : attached) {
            if (a.id == id) {
                return &a;
            }
        }
        return nullptr;
    }

    // Goes round 2..127 separately for each bus number, so a freed address is not reused at once:
    // a lone device plugged first gets 2, and 3 after a replug. The 126 tries cover the range
    // exactly once.
    std::uint8_t allocate_address(std::uint8_t bus) {
        auto& next = next_address.try_emplace(bus, std::uint8_t{2}).first->second;
        for (int tries = 0; tries < 126; ++tries) {
            const std::uint8_t candidate = next;
            next = next >= 127 ? 2 : static_cast<std::uint8_t>(next + 1);
            const bool used = std::any_of(
                attached.begin(), attached.end(),
                [&](const Attachment& a) { return a.bus == bus && a.address == candidate; });
            if (!used) {
                return candidate;
            }
        }
        return 0;  // bus full; the device gets address 0 like an unaddressed one
    }

    // The event takes its copy of the attachment before the erase and keeps the device alive until
    // delivered. `it` is invalid afterwards.
    void unplug_locked(std::vector<Attachment>::iterator it) {
        it->device->set_location(0, 0, 0);
        events.push_back({BusEvent::Kind::Unplugged, it->info()});
        attached.erase(it);
    }

    std::uint64_t plug_locked(const std::shared_ptr<EmulatedDevice>& device, std::uint8_t bus,
                              std::uint8_t port) {
        // Clears both the device's old place and the target port, so a device is attached once and
        // a port holds one device. Moving a device from port 3 to an occupied port 4 unplugs two.
        // The erase invalidates the iterator, hence the restart.
        for (auto it = attached.begin(); it != attached.end();) {
            if (it->device == device || (it->bus == bus && it->port == port)) {
                unplug_locked(it);
                it = attached.begin();
            } else {
                ++it;
            }
        }
        // Without this, a return still pending would replug the device a second time when it came
        // due.
        std::erase_if(scheduled, [&](const Reappearance& r) { return r.device == device; });
        if (device->state() == DeviceState::Off) {
            device->reenter(DeviceState::Fel);  // plugged in again: the boot ROM comes up
        }
        // IDs, endpoints and the kernel driver flag are copied here, so a later change of the
        // configuration shows only after the next plug.
        const DeviceConfig cfg = device->config();
        Attachment a;
        a.id = next_attachment++;
        a.bus = bus;
        a.port = port;
        a.address = allocate_address(bus);
        a.vendor_id = cfg.vendor_id;
        a.product_id = cfg.product_id;
        a.ep_out = cfg.endpoint_out;
        a.ep_in = cfg.endpoint_in;
        a.kernel_driver = cfg.kernel_driver_bound;
        a.device = device;
        device->set_location(bus, port, a.address);
        attached.push_back(a);
        events.push_back({BusEvent::Kind::Plugged, a.info()});
        return a.id;
    }

    void process_due_locked() {
        if (scheduled.empty()) {
            return;
        }
        const Clock::time_point now = clock->now();
        // Stable, so devices due at the same moment return in the order they were scheduled and
        // get their addresses in that order.
        std::stable_sort(
            scheduled.begin(), scheduled.end(),
            [](const Reappearance& x, const Reappearance& y) { return x.due < y.due; });
        while (!scheduled.empty() && scheduled.front().due <= now) {
            // Copied and removed before plugging, because plug_locked itself erases entries from
            // this list. The state is set first, since plug_locked would bring up a device that is
            // still Off in Fel.
            Reappearance r = scheduled.front();
            scheduled.erase(scheduled.begin());
            r.device->reenter(r.as);
            plug_locked(r.device, r.bus, r.port);
        }
    }

    // After a transfer: the device may have asked to leave the bus.
    void collect_request_locked(std::uint64_t id) {
        auto it = std::find_if(attached.begin(), attached.end(),
                               [&](const Attachment& a) { return a.id == id; });
        if (it == attached.end()) {
            return;
        }
        const auto req = it->device->take_bus_request();
        if (!req) {
            return;
        }
        // Copied out because unplug_locked erases the attachment `it` points to.
        auto device = it->device;
        const std::uint8_t bus = it->bus;
        const std::uint8_t port = it->port;
        unplug_locked(it);
        // The delay counts from the clock's time after the transfer: 500 ms asked for at 10 s is
        // due at 10.5 s. With no delay given, the device stays away until plug() is called.
        if (req->reappear_after) {
            scheduled.push_back(
                {clock->now() + std::chrono::duration_cast<Clock::duration>(*req->reappear_after),
                 device, bus, port, req->reappear_as});
        }
    }

    void dispatch() {
        // A listener that calls the bus must not re-enter dispatch on the same thread;
        // the outer loop delivers whatever its call produced.
        thread_local std::vector<const State*> active;
        // A list of states rather than a flag, so a listener of one bus may drive another and have
        // that one's events delivered at once.
        if (std::find(active.begin(), active.end(), this) != active.end()) {
            return;
        }
        std::lock_guard dlock(dispatch_mu);
        active.push_back(this);
        for (;;) {
            BusEvent e;
            std::vector<Listener> copy;
            {
                std::lock_guard lock(mu);
                if (events.empty()) {
                    break;
                }
                e = std::move(events.front());
                events.pop_front();
                // Copied anew for each event, so a listener added or removed by another listener
                // counts from the next event on, and listeners can call the bus without deadlock.
                for (const auto& [id, fn] : listeners) {
                    copy.push_back(fn);
                }
            }
            for (const auto& fn : copy) {
                fn(e);
            }
        }
        active.erase(std::find(active.begin(), active.end(), this));
    }
};

EmulatedBus::EmulatedBus(std::shared_ptr<Clock> clock) : state_(std::make_shared<State>()) {
    state_->clock = std::move(clock);
    if (auto* vc = dynamic_cast<VirtualClock*>(state_->clock.get())) {
        // A clock notification already under way can still arrive after the destructor has
        // unobserved; the weak pointer then comes up empty and nothing is touched.
        std::weak_ptr<State> weak = state_;
        clock_observer_ = vc->observe([weak](Clock::time_point) {
            if (auto s = weak.lock()) {
                {
                    // process_due_locked reads the clock again here, which works because the clock
                    // calls its observers with its own mutex free.
                    std::lock_guard lock(s->mu);
                    s->process_due_locked();
                }
                s->dispatch();
            }
        });
    }
}

EmulatedBus::~EmulatedBus() {
    if (auto* vc = dynamic_cast<VirtualClock*>(state_->clock.get())) {
        vc->unobserve(clock_observer_);
    }
}

Clock& EmulatedBus::clock() const {
    return *state_->clock;
}

std::shared_ptr<Clock> EmulatedBus::clock_ptr() const {
    return state_->clock;
}

std::uint64_t EmulatedBus::plug(const std::shared_ptr<EmulatedDevice>& device, std::uint8_t bus,
                                std::uint8_t port) {
    std::uint64_t id;
    {
        std::lock_guard lock(state_->mu);
        // Overdue returns go first, so their events precede this plug and a device that just came
        // back to this port is displaced by it.
        state_->process_due_locked();
        // Listeners run before the id is returned, so one of them may already have unplugged this
        // attachment.
        id = state_->plug_locked(device, bus, port);
    }
    state_->dispatch();
    return id;
}

bool EmulatedBus::unplug(const std::shared_ptr<EmulatedDevice>& device) {
    bool found = false;
    {
        std::lock_guard lock(state_->mu);
        state_->process_due_locked();
        // A device waiting to return counts as found: its return is cancelled and true is
        // answered, but no event is queued because it was already off the bus.
        const auto n = std::erase_if(state_->scheduled,
                                     [&](const Reappearance& r) { return r.device == device; });
        found = n > 0;
        auto it = std::find_if(state_->attached.begin(), state_->attached.end(),
                               [&](const Attachment& a) { return a.device == device; });
        if (it != state_->attached.end()) {
            state_->unplug_locked(it);
            found = true;
        }
    }
    state_->dispatch();
    return found;
}

// A snapshot in plug order, taken before the listeners run; what they change is not in it.
std::vector<PresentDevice> EmulatedBus::present() {
    std::vector<PresentDevice> out;
    {
        std::lock_guard lock(state_->mu);
        state_->process_due_locked();
        for (const auto& a : state_->attached) {
            out.push_back(a.info());
        }
    }
    state_->dispatch();
    return out;
}

std::optional<PresentDevice> EmulatedBus::find(std::uint64_t attachment) {
    std::optional<PresentDevice> out;
    {
        std::lock_guard lock(state_->mu);
        state_->process_due_locked();
        if (auto* a = state_->find_locked(attachment)) {
            out = a->info();
        }
    }
    state_->dispatch();
    return out;
}

std::optional<PresentDevice> EmulatedBus::at_port(std::uint8_t bus, std::uint8_t port) {
    for (const auto& d : present()) {
        if (d.bus == bus && d.port == port) {
            return d;
        }
    }
    return std::nullopt;
}

// Addresses change with each replug, so one noted earlier may find nothing or a different device.
std::optional<PresentDevice> EmulatedBus::at_address(std::uint8_t bus, std::uint8_t address) {
    for (const auto& d : present()) {
        if (d.bus == bus && d.address == address) {
            return d;
        }
    }
    return std::nullopt;
}

std::optional<PresentDevice> EmulatedBus::find_device(const EmulatedDevice& device) {
    for (const auto& d : present()) {
        if (d.device.get() == &device) {
            return d;
        }
    }
    return std::nullopt;
}

// A wrong endpoint answers Error without reaching the device. The device runs under the bus mutex,
// so transfers on one bus never overlap.
TransferResult EmulatedBus::bulk_out(std::uint64_t attachment, std::uint8_t endpoint,
                                     std::span<const std::uint8_t> data) {
    TransferResult r{TransferStatus::NoDevice, 0};
    {
        std::lock_guard lock(state_->mu);
        state_->process_due_locked();
        if (auto* a = state_->find_locked(attachment)) {
            if (endpoint != a->ep_out) {
                r = {TransferStatus::Error, 0};
            } else {
                r = a->device->bulk_out(data);
                // The transfer that makes a device leave still returns its own result; the next
                // one with this id gets NoDevice. `a` may be invalid from here on.
                state_->collect_request_locked(attachment);
            }
        }
    }
    state_->dispatch();
    return r;
}

TransferResult EmulatedBus::bulk_in(std::uint64_t attachment, std::uint8_t endpoint,
                                    std::span<std::uint8_t> buffer) {
    TransferResult r{TransferStatus::NoDevice, 0};
    {
        std::lock_guard lock(state_->mu);
        state_->process_due_locked();
        if (auto* a = state_->find_locked(attachment)) {
            if (endpoint != a->ep_in) {
                r = {TransferStatus::Error, 0};
            } else {
                r = a->device->bulk_in(buffer);
                // Checked after reads too, so a wish to leave takes effect after a transfer in
                // either direction.
                state_->collect_request_locked(attachment);
            }
        }
    }
    state_->dispatch();
    return r;
}

ClaimResult EmulatedBus::claim(std::uint64_t attachment, int interface_number, const void* owner) {
    std::lock_guard lock(state_->mu);
    state_->process_due_locked();
    auto* a = state_->find_locked(attachment);
    if (a == nullptr) {
        return ClaimResult::NoDevice;
    }
    if (interface_number != 0) {
        return ClaimResult::NotFound;
    }
    // A bound kernel driver blocks everyone until it is detached. Claiming again as the same owner
    // succeeds but is not counted, so one release frees the interface.
    if (a->kernel_driver || (a->claim_owner != nullptr && a->claim_owner != owner)) {
        return ClaimResult::Busy;
    }
    a->claim_owner = owner;
    return ClaimResult::Ok;
}

// Ignored for another owner's claim or an attachment that is gone.
void EmulatedBus::release(std::uint64_t attachment, int interface_number, const void* owner) {
    std::lock_guard lock(state_->mu);
    if (auto* a = state_->find_locked(attachment);
        a != nullptr && interface_number == 0 && a->claim_owner == owner) {
        a->claim_owner = nullptr;
    }
}

void EmulatedBus::release_all(const void* owner) {
    std::lock_guard lock(state_->mu);
    for (auto& a : state_->attached) {
        if (a.claim_owner == owner) {
            a.claim_owner = nullptr;
        }
    }
}

// No value means the attachment is gone, as opposed to false for one without a driver.
std::optional<bool> EmulatedBus::kernel_driver_active(std::uint64_t attachment) {
    std::lock_guard lock(state_->mu);
    if (auto* a = state_->find_locked(attachment)) {
        return a->kernel_driver;
    }
    return std::nullopt;
}

// Lasts for this attachment only: a replug takes the flag from the configuration again, so it must
// be detached again. False means an unknown id or no bound driver.
bool EmulatedBus::detach_kernel_driver(std::uint64_t attachment) {
    std::lock_guard lock(state_->mu);
    if (auto* a = state_->find_locked(attachment); a != nullptr && a->kernel_driver) {
        a->kernel_driver = false;
        return true;
    }
    return false;
}

std::size_t EmulatedBus::add_listener(Listener listener) {
    std::lock_guard lock(state_->mu);
    const std::size_t id = state_->next_listener++;
    state_->listeners.emplace(id, std::move(listener));
    return id;
}

void EmulatedBus::remove_listener(std::size_t id) {
    std::lock_guard lock(state_->mu);
    state_->listeners.erase(id);
}

// Lets a caller on a clock that does not announce its advances bring back due devices without any
// other bus call.
void EmulatedBus::process_due() {
    {
        std::lock_guard lock(state_->mu);
        state_->process_due_locked();
    }
    state_->dispatch();
}

std::size_t EmulatedBus::pending_reappearances() {
    std::size_t n;
    {
        std::lock_guard lock(state_->mu);
        // Due entries are plugged in first and not counted: with returns at 1 s and 3 s and the
        // clock at 2 s, the answer is 1.
        state_->process_due_locked();
        n = state_->scheduled.size();
    }
    state_->dispatch();
    return n;
}

}  // namespace q880::emu
