// A set of USB buses holding emulated devices, with plug/unplug, addresses,
// interface claims and the re-appearance of devices that re-enumerate.
//
//   auto clock = std::make_shared<VirtualClock>();
//   EmulatedBus bus(clock);
//   auto dev = std::make_shared<EmulatedDevice>();
//   bus.plug(dev, 1, 3);                     // bus 1, port 3, next free address
//   bus.add_listener([](const BusEvent &e) { /* mirror into an OS-level emulator */ });
//
// Every plug (also a scheduled re-appearance) gives a new attachment id and a
// new address; handles hold attachment ids, so a handle of a device that left
// the bus gets NoDevice even after the device is back. Scheduled re-appearances
// happen when their time has come on the bus's clock: on every bus call and,
// with a VirtualClock, as soon as the clock is advanced.
//
// Thread-safe. Listeners run outside the bus lock, in event order, on the thread
// that caused the event; they may call the bus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "q880/emu/clock.h"
#include "q880/emu/emulated_device.h"

namespace q880::emu {

struct PresentDevice {
    std::uint64_t attachment = 0;
    std::uint8_t bus = 0;
    std::uint8_t port = 0;
    std::uint8_t address = 0;
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::shared_ptr<EmulatedDevice> device;
};

struct BusEvent {
    enum class Kind : std::uint8_t { Plugged, Unplugged } kind = Kind::Plugged;
    PresentDevice device;
};

enum class ClaimResult : std::uint8_t { Ok, Busy, NoDevice, NotFound };

class EmulatedBus {
  public:
    using Listener = std::function<void(const BusEvent&)>;

    explicit EmulatedBus(std::shared_ptr<Clock> clock = std::make_shared<VirtualClock>());
    ~EmulatedBus();
    EmulatedBus(const EmulatedBus&) = delete;
    EmulatedBus& operator=(const EmulatedBus&) = delete;

    Clock& clock() const;
    std::shared_ptr<Clock> clock_ptr() const;

    // Plugs `device` into `port` of `bus` and gives it the bus's next address. A device that is
    // present elsewhere is moved; a device already in the port is unplugged first. A device in
    // FEL or FES state stays so; one that is Off comes up in FEL mode. Returns the attachment.
    std::uint64_t plug(const std::shared_ptr<EmulatedDevice>& device, std::uint8_t bus,
                       std::uint8_t port);
    // Pulls the device (and cancels its scheduled re-appearance). False when it was not present.
    bool unplug(const std::shared_ptr<EmulatedDevice>& device);

    // Present devices in plug order (the order an enumeration reports them).
    std::vector<PresentDevice> present();
    std::optional<PresentDevice> find(std::uint64_t attachment);
    std::optional<PresentDevice> at_port(std::uint8_t bus, std::uint8_t port);
    std::optional<PresentDevice> at_address(std::uint8_t bus, std::uint8_t address);
    std::optional<PresentDevice> find_device(const EmulatedDevice& device);

    // Transfers on an endpoint of an attached device. A wrong endpoint gives Error; a device
    // that is not (or no longer) attached under this id gives NoDevice.
    TransferResult bulk_out(std::uint64_t attachment, std::uint8_t endpoint,
                            std::span<const std::uint8_t> data);
    TransferResult bulk_in(std::uint64_t attachment, std::uint8_t endpoint,
                           std::span<std::uint8_t> buffer);

    // Interface claims (one owner per interface and attachment); only interface 0 exists.
    ClaimResult claim(std::uint64_t attachment, int interface_number, const void* owner);
    void release(std::uint64_t attachment, int interface_number, const void* owner);
    // Releases every claim of `owner` (a closed handle).
    void release_all(const void* owner);
    // Kernel-driver state of interface 0 (from the device's config at plug time).
    std::optional<bool> kernel_driver_active(std::uint64_t attachment);
    bool detach_kernel_driver(std::uint64_t attachment);

    std::size_t add_listener(Listener listener);
    void remove_listener(std::size_t id);

    // Brings back every device whose re-appearance is due. Called by every member above.
    void process_due();
    // Devices waiting to re-appear.
    std::size_t pending_reappearances();

    struct State;

  private:
    std::shared_ptr<State> state_;
    std::size_t clock_observer_ = 0;
};

}  // namespace q880::emu
