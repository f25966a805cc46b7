// The device-interface shim of libtrelk's "winusb" transport, served by an EmulatedBus.
//
//   FakeDevif devif(bus);         // installed while it lives (trelk_devif_shim_install)
//   trelk_set_backend(0);         // or 2: the device-interface transport
//
// The enumeration lists every present device (also ones with other IDs) in plug
// order, with Windows-shaped paths
//   \\?\usb#vid_1f3a&pid_efe8#emu&b001&p003&a42#{a5dcbf10-6530-11d2-901f-00c04fb951ed}
// and the properties bus number, address, "Port_#0003.Hub_#0001" and
// "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)". create_file detaches a kernel driver
// and claims interface 0 (a second open of the same device fails), device_control
// moves bytes through the bus; a transfer that fails or times out is a failed
// request (one that times out first waits the calling thread's transfer time-out
// on the bus clock). Only one FakeDevif may be installed at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "q880/emu/emulated_bus.h"

struct TrelkDevifShim;

namespace q880::emu {

class FakeDevif {
  public:
    explicit FakeDevif(std::shared_ptr<EmulatedBus> bus);
    ~FakeDevif();  // restores the shim installed before
    FakeDevif(const FakeDevif&) = delete;
    FakeDevif& operator=(const FakeDevif&) = delete;

    const TrelkDevifShim* table() const;
    EmulatedBus& bus() const { return *bus_; }

    void fail_enumeration(bool fail) { fail_enum_ = fail; }
    // The bus-number property of every device answers `value` instead of the device's bus, as
    // where every controller reports the same one (none: the device's own bus again).
    void report_bus_number(std::optional<std::uint32_t> value) { bus_number_ = value; }
    // The path of a present device as the enumeration shows it.
    static std::string path_of(const PresentDevice& device);

    struct Live {
        std::size_t sets = 0;
        std::size_t handles = 0;
        std::size_t total() const { return sets + handles; }
    };
    Live live_objects() const { return live_; }
    std::size_t failed_requests() const { return failed_requests_; }

    struct Impl;

  private:
    friend struct Impl;
    std::shared_ptr<EmulatedBus> bus_;
    const TrelkDevifShim* previous_ = nullptr;
    bool fail_enum_ = false;
    std::optional<std::uint32_t> bus_number_;
    std::map<std::string, std::uint64_t> paths_;  // path -> attachment, filled by enumerations
    Live live_;
    std::size_t failed_requests_ = 0;
};

}  // namespace q880::emu
