// A umockdev testbed with USB buses: root hubs and devices that can be plugged
// into ports and unplugged again, as the kernel would show them (sysfs,
// /dev/bus/usb, udev events). Thread-safe.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "usb_emulator/descriptors.hpp"
#include "usb_emulator/usb_function.hpp"
#include "usb_emulator/usbfs_node.hpp"

namespace usbemu {

class Testbed {
  public:
    // Needs the umockdev preload in this process (ensure_preloaded). Sets
    // $UMOCKDEV_DIR, which child processes inherit. `debug` logs every ioctl.
    explicit Testbed(bool debug = false);
    Testbed(const Testbed&) = delete;
    Testbed& operator=(const Testbed&) = delete;
    // Detaches every node and deletes the testbed's directory.
    ~Testbed();

    struct PlugOptions {
        std::optional<int> address;  // else the bus's next free one, like a real enumeration
        std::optional<std::string> kernel_driver;  // bound to interface 0 from the start
    };

    // Plugs a device into port `port` (1-based) of root hub `bus`. Port and
    // address must be free. Returns the node (valid after unplug too) or why
    // it failed.
    tl::expected<std::shared_ptr<UsbfsNode>, std::string> plug(
        int bus, int port, const DeviceIdentity& identity, std::shared_ptr<UsbFunction> function,
        const PlugOptions& options);
    tl::expected<std::shared_ptr<UsbfsNode>, std::string> plug(
        int bus, int port, const DeviceIdentity& identity, std::shared_ptr<UsbFunction> function) {
        return plug(bus, port, identity, std::move(function), PlugOptions{});
    }
    // The device leaves the bus (see UsbfsNode) and its port becomes free. Idempotent.
    void unplug(UsbfsNode& node);

    std::string root_dir() const;

  private:
    struct Bus {
        int next_address = 2;
    };
    void ensure_root_hub(int bus);

    mutable std::mutex mu_;
    void* tb_;  // UMockdevTestbed*
    bool debug_;
    std::map<int, Bus> buses_;
    std::map<UsbfsNode*, std::weak_ptr<UsbfsNode>> nodes_;  // plugged or not, until the node dies
};

}  // namespace usbemu
