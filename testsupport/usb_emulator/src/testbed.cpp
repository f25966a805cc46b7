/*
 * Keeps a umockdev testbed populated with emulated USB devices, each handed to the caller as a
 * shared node. Plugging first makes sure the bus has a root hub, then checks the port, picks an
 * address and attaches the node to the testbed. The node map holds weak references only, so
 * callers decide how long a node lives, and expired entries are swept on the next plug. One mutex
 * serializes plug, unplug and destruction.
 */
#include "usb_emulator/testbed.hpp"

#include <umockdev.h>

#include <cstdio>

#include "sysfs_record.hpp"
#include "usb_emulator/preload.hpp"

namespace usbemu {

namespace {

UMockdevTestbed* raw(void* tb) {
    return static_cast<UMockdevTestbed*>(tb);
}

constexpr int kRootHubPorts = 15;

}  // namespace

Testbed::Testbed(bool debug) : tb_(umockdev_testbed_new()), debug_(debug) {}

Testbed::~Testbed() {
    std::lock_guard lk(mu_);
    // Callers may still hold nodes after the testbed is freed. detach() clears a node's testbed
    // pointer, so its later destructor or unplug() makes no call into the freed object.
    for (auto& [ptr, weak] : nodes_)
        if (auto node = weak.lock()) node->detach();
    nodes_.clear();
    // deletes the testbed's directory (clients still connected do not hold it)
    g_object_unref(raw(tb_));
}

std::string Testbed::root_dir() const {
    gchar* dir = umockdev_testbed_get_root_dir(raw(tb_));
    std::string s = dir ? dir : "";
    g_free(dir);
    return s;
}

void Testbed::ensure_root_hub(int bus) {
    if (buses_.count(bus)) return;
    // Creating the entry also marks the hub as present, so later plugs on this bus return early
    // above.
    buses_[bus];
    char devnode[32];
    std::snprintf(devnode, sizeof devnode, "/dev/bus/usb/%03d/001", bus);
    std::vector<std::pair<std::string, std::string>> attrs = {
        {"idVendor", "1d6b"},
        {"idProduct", "0002"},
        {"bcdDevice", "0601"},
        {"bDeviceClass", "09"},
        {"bMaxPacketSize0", "64"},
        {"bNumConfigurations", "1"},
        {"bConfigurationValue", "1"},
        {"bNumInterfaces", " 1"},
        {"busnum", std::to_string(bus)},
        {"devnum", "1"},
        {"devpath", "0"},
        {"speed", "480"},
        {"version", " 2.00"},
        {"maxchild", std::to_string(kRootHubPorts)},
        {"dev", "189:" + std::to_string((bus - 1) * 128)},
        {"product", "EHCI Host Controller"},
    };
    // sysfs_record() derives MINOR as (bus - 1) * 128 + devnum - 1, which must agree with the
    // "dev" attribute: bus 2 with devnum 1 gives 128 in both.
    std::string record = sysfs_record("/devices/usb" + std::to_string(bus), devnode, bus, 1, attrs,
                                      root_hub_descriptors());
    GError* err = nullptr;
    if (!umockdev_testbed_add_from_string(raw(tb_), record.c_str(), &err)) {
        std::fprintf(stderr, "usb-emulator: cannot add root hub %d: %s\n", bus,
                     err ? err->message : "?");
        g_clear_error(&err);
    }
}

tl::expected<std::shared_ptr<UsbfsNode>, std::string> Testbed::plug(
    int bus, int port, const DeviceIdentity& identity, std::shared_ptr<UsbFunction> function,
    const PlugOptions& options) {
    const std::optional<int>& wanted = options.address;
    std::lock_guard lk(mu_);
    if (bus < 1 || bus > 127)
        return tl::unexpected("bus " + std::to_string(bus) + " out of range 1..127");
    if (port < 1 || port > kRootHubPorts)
        return tl::unexpected("port " + std::to_string(port) + " out of range 1.." +
                              std::to_string(kRootHubPorts));
    ensure_root_hub(bus);
    Bus& b = buses_[bus];
    for (auto it = nodes_.begin(); it != nodes_.end();)
        it = it->second.expired() ? nodes_.erase(it) : std::next(it);
    // Only live nodes on this bus count, so two buses can use the same address.
    auto in_use = [&](auto&& match) {
        for (auto& [ptr, weak] : nodes_)
            if (auto n = weak.lock(); n && n->busnum() == bus && match(*n)) return true;
        return false;
    };
    // An unplugged node frees its port at once, even while a caller still holds it.
    if (in_use([&](const UsbfsNode& n) { return n.port() == port && !n.removed_; }))
        return tl::unexpected("port " + std::to_string(bus) + "-" + std::to_string(port) +
                              " is taken");
    // like the kernel: the next free address, round robin over 2..127; an
    // unplugged node keeps its address while it lives (clients may hold it open)
    int address = 0;
    if (wanted) {
        if (*wanted < 2 || *wanted > 127 ||
            in_use([&](const UsbfsNode& n) { return n.devnum() == *wanted; }))
            return tl::unexpected("address " + std::to_string(*wanted) + " is not free on bus " +
                                  std::to_string(bus));
        address = *wanted;
        // An explicit address moves the round robin too: after 5 the search starts at 6, after 127
        // at 2.
        b.next_address = address >= 127 ? 2 : address + 1;
    }
    // 126 steps try each address in 2..127 once, and a nonzero address ends the loop early.
    for (int i = 0; i < 126 && !address; ++i) {
        int candidate = b.next_address;
        b.next_address = candidate >= 127 ? 2 : candidate + 1;
        if (!in_use([&](const UsbfsNode& n) { return n.devnum() == candidate; }))
            address = candidate;
    }
    if (!address) return tl::unexpected("bus " + std::to_string(bus) + " has no free address");

    std::shared_ptr<UsbfsNode> node(
        new UsbfsNode(tb_, bus, address, port, identity, std::move(function), debug_));
    // Set before attach(), so the first client to open the node already finds the driver bound.
    node->set_kernel_driver(options.kernel_driver);
    if (std::string err = node->attach(); !err.empty()) {
        // attach() can fail after its signal handlers are connected, so they are undone here.
        node->detach();
        return tl::unexpected(err);
    }
    nodes_[node.get()] = node;
    return node;
}

void Testbed::unplug(UsbfsNode& node) {
    std::lock_guard lk(mu_);
    node.unplug();
}

}  // namespace usbemu
