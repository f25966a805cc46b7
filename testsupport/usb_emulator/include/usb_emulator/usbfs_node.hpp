// One emulated USB device node: its sysfs entry (with the binary `descriptors`
// attribute), its /dev/bus/usb/BBB/DDD node, and an ioctl handler that
// behaves like the kernel's usbfs for it, so that unmodified libusb-1.0 or code
// using raw usbfs ioctls can drive a UsbFunction.
//
// Works inside a umockdev testbed; the process that uses the node must run
// under libumockdev-preload (see preload.hpp). Nodes are made by Testbed::plug.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "usb_emulator/descriptors.hpp"
#include "usb_emulator/usb_function.hpp"

namespace usbemu {

struct UsbfsStats {
    unsigned submits = 0;
    unsigned reaps = 0;
    unsigned reap_eagain =
        0;  // REAPURBNDELAY that found nothing (libusb polls an always-ready node)
    unsigned discards = 0;
    unsigned bulk_ioctls = 0;
    unsigned control_requests = 0;
    unsigned claims = 0;
    unsigned unclaimed_use = 0;  // transfers on an interface the fd had not claimed
    unsigned unknown_ioctls = 0;
    unsigned long long bytes_out = 0;
    unsigned long long bytes_in = 0;
};

// Capabilities a current kernel reports (libusb then sends one URB per transfer).
std::uint32_t current_kernel_caps();

class UsbfsNode {
  public:
    struct State;  // shared with umockdev's worker thread

    UsbfsNode(const UsbfsNode&) = delete;
    UsbfsNode& operator=(const UsbfsNode&) = delete;
    ~UsbfsNode();

    int busnum() const { return busnum_; }
    int devnum() const { return devnum_; }
    int port() const { return port_; }
    const std::string& devnode() const { return devnode_; }  // "/dev/bus/usb/001/002"
    const std::string& syspath() const { return syspath_; }  // "/sys/devices/usb1/1-1"
    bool plugged() const;

    // What USBDEVFS_GET_CAPABILITIES reports (libusb reads it when it opens).
    void set_caps(std::uint32_t caps);
    // Pretends a kernel driver is bound to interface 0; nullopt: none.
    void set_kernel_driver(std::optional<std::string> name);
    UsbfsStats stats() const;

  private:
    friend class Testbed;
    UsbfsNode(void* testbed, int busnum, int devnum, int port, const DeviceIdentity& identity,
              std::shared_ptr<UsbFunction> function, bool debug);
    // Attaches the handler and adds the sysfs entries; an error text on failure.
    std::string attach();
    // Leaves the bus: in-flight URBs complete with -ESHUTDOWN, later ioctls
    // fail with ENODEV, udev "remove" events go out while the sysfs entries
    // still exist, then the entries and the /dev node disappear. Idempotent.
    void unplug();
    // Stops serving ioctls (clients still connected get no answers from us).
    void detach();

    void* testbed_;  // UMockdevTestbed*, owned by the Testbed; null once detached
    int busnum_;
    int devnum_;
    int port_;
    std::string devnode_;
    std::string syspath_;
    std::string interface_syspath_;
    std::shared_ptr<State> state_;
    unsigned long ioctl_signal_ = 0;
    unsigned long connect_signal_ = 0;
    bool attached_ = false;
    bool removed_ = false;
};

}  // namespace usbemu
