// Device-interface shim, Linux implementation over sysfs and usbfs.
//
// Only 1F3A:EFE8 devices are listed, sorted by sysfs name. The transport names them by
// location (bus number and hub port), which a device keeps while it stays plugged in: an
// index would shift to the next board as soon as one before it left the bus.
#include <dirent.h>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "trelk/devif_shim.h"
#include "trelk/trelk.h"
#include "usbfs_descriptors.hpp"

namespace trelk::usbfs {

// Finds boards in sysfs, describes them in Windows-style paths and properties, and moves bulk data
// through usbfs. usbfs_enum_open takes a snapshot that the index-based calls read until
// usbfs_enum_close frees it. A path from that snapshot goes to usbfs_create_file, which splits it
// again, looks up the bulk endpoints with the parser below, opens the node and claims interface 0.
// The resulting handle serves usbfs_device_control until usbfs_close_handle releases it. Callers
// reach all this through a replaceable table of functions.
bool bulk_endpoints(const std::string& blob, std::uint32_t active_config, unsigned char& ep_in,
                    unsigned char& ep_out) {
    const auto* d = reinterpret_cast<const unsigned char*>(blob.data());
    const size_t n = blob.size();
    // The blob must open with a device descriptor (type 1, 18 bytes); the configurations follow
    // it.
    if (n < 18 || d[1] != 1) return false;
    size_t pos = d[0];
    size_t chosen = std::string::npos, chosen_len = 0;
    while (pos + 9 <= n) {
        if (d[pos] < 2 || d[pos + 1] != 2) return false;
        // The total length is little-endian and covers the configuration with its interfaces and
        // endpoints, so adding it to pos reaches the next configuration. The minimum of 9 also
        // guarantees that the loop moves on.
        const size_t total = d[pos + 2] | (d[pos + 3] << 8);
        if (total < 9) return false;
        // The first configuration is kept as a fallback and replaced if a later one has the active
        // number. With configurations 1 and 2 and active 2, the second wins; with active 0 and no
        // such configuration, the first stays.
        if (chosen == std::string::npos || d[pos + 5] == active_config) {
            const bool exact = d[pos + 5] == active_config;
            chosen = pos;
            // A blob cut off in the middle of a configuration is still searched as far as it goes.
            chosen_len = std::min(total, n - pos);
            if (exact) break;
        }
        pos += total;
    }
    if (chosen == std::string::npos) return false;
    bool found = false;
    for (size_t p = chosen; p + 2 <= chosen + chosen_len;) {
        const size_t len = d[p];
        // A length below 2 would stall the walk, and one past the end would read outside the
        // configuration.
        if (len < 2 || p + len > chosen + chosen_len) break;
        // Type 5 is an endpoint, and the low two attribute bits equal 2 for bulk. Bit 7 of the
        // address gives the direction: 0x82 goes to ep_in and 0x01 to ep_out. If a direction
        // occurs more than once, the last one found stays.
        if (d[p + 1] == 5 && len >= 7 && (d[p + 3] & 3) == 2) {
            (d[p + 2] & 0x80 ? ep_in : ep_out) = d[p + 2];
            found = true;
        }
        p += len;
    }
    return found;
}

}  // namespace trelk::usbfs

namespace {

using trelk::usbfs::bulk_endpoints;

// TrelkDevifSet stays an incomplete type: other shims (tests) bring their own layouts, and a
// class of that name defined here would clash with theirs at link time.
struct UsbfsSet {
    struct Entry {
        std::string sysname;
        std::string path;
        std::uint32_t busnum = 0;
        std::uint32_t devnum = 0;
        std::string devpath;
    };
    // Sorted once while the set is built and not changed later, so an index keeps its meaning for
    // the life of the set.
    std::vector<Entry> entries;
};

// Valid just for sets made by usbfs_enum_open; a null pointer stays null.
UsbfsSet* as_usbfs(TrelkDevifSet* set) {
    return reinterpret_cast<UsbfsSet*>(set);
}

// Written into each path by usbfs_enum_open and searched for by split_path, so both must use this
// same text.
constexpr std::string_view kPathTag = "vid_1f3a&pid_efe8#";

std::string g_sys_root = "/sys/bus/usb/devices";
std::string g_dev_root = "/dev/bus/usb";

// An endpoint of 0 means that none was found, and usbfs_device_control then refuses that
// direction.
struct UsbfsHandle {
    int fd = -1;
    unsigned char ep_out = 0;
    unsigned char ep_in = 0;
};

bool read_file(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool read_attr(const std::string& dir, const char* name, std::string& out) {
    if (!read_file(dir + "/" + name, out)) return false;
    // sysfs ends its values with a newline, which would otherwise fail the end check in
    // read_number.
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ' || out.back() == '\r'))
        out.pop_back();
    return true;
}

// Succeeds only if the whole text is a number that fits in 32 bits; on failure out keeps its old
// value, so callers can preset a default.
bool read_number(const std::string& dir, const char* name, int base, std::uint32_t& out) {
    std::string text;
    if (!read_attr(dir, name, text) || text.empty()) return false;
    char* end = nullptr;
    // strtoul sets errno on overflow but does not clear it, so an old error would look like a new
    // one.
    errno = 0;
    const unsigned long v = std::strtoul(text.c_str(), &end, base);
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFul) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
}

// Device sysfs names look like "1-1" or "1-1.4"; interfaces ("1-1:1.0") and root hubs
// ("usb1") are not devices we could want, and nothing else may reach a path.
bool plausible_sysname(std::string_view name) {
    // The character set drops "1-1:1.0" and "usb1", and leaves no slash that could lead out of the
    // sysfs directory. The hyphen test below drops "." and "..", which readdir also returns.
    if (name.empty() || name.find_first_not_of("0123456789-.") != std::string_view::npos)
        return false;
    return name.find('-') != std::string_view::npos;
}

// The hub port: the last number of devpath ("1.4" → 4).
std::uint32_t hub_port(const std::string& devpath) {
    const auto dot = devpath.rfind('.');
    return static_cast<std::uint32_t>(
        std::strtoul(devpath.c_str() + (dot == std::string::npos ? 0 : dot + 1), nullptr, 10));
}

// Gives the sysfs name of the hub the device hangs on: "1-1.4" yields "1-1", while "1-1" on bus 1
// sits on the root hub "usb1".
std::string parent_sysname(const UsbfsSet::Entry& e) {
    const auto dot = e.sysname.rfind('.');
    if (dot != std::string::npos) return e.sysname.substr(0, dot);
    return "usb" + std::to_string(e.busnum);
}

TrelkDevifSet* usbfs_enum_open() {
    auto* set = new (std::nothrow) UsbfsSet;
    // Null is returned when the set cannot be allocated; a missing directory gives an empty set.
    if (!set) return nullptr;
    // No usb bus in sysfs means no USB devices, not a failure.
    DIR* dir = opendir(g_sys_root.c_str());
    if (!dir) return reinterpret_cast<TrelkDevifSet*>(set);
    while (const dirent* de = readdir(dir)) {
        const std::string name = de->d_name;
        if (!plausible_sysname(name)) continue;
        const std::string dev_dir = g_sys_root + "/" + name;
        std::uint32_t vid = 0, pid = 0;
        // A device can leave the bus between readdir and these reads, so an entry that cannot be
        // read is skipped and the scan goes on.
        if (!read_number(dev_dir, "idVendor", 16, vid) ||
            !read_number(dev_dir, "idProduct", 16, pid))
            continue;
        if (vid != TRELK_VENDOR_ID || pid != TRELK_PRODUCT_ID) continue;
        UsbfsSet::Entry e;
        e.sysname = name;
        if (!read_number(dev_dir, "busnum", 10, e.busnum) ||
            !read_number(dev_dir, "devnum", 10, e.devnum))
            continue;
        // Without the attribute, the part of the name after the hyphen serves instead: "1-1.4"
        // gives "1.4".
        if (!read_attr(dev_dir, "devpath", e.devpath)) e.devpath = name.substr(name.find('-') + 1);
        char node[64];
        // Bus 1 and device 7 give "/001/007"; split_path later insists on exactly these
        // three-digit groups.
        std::snprintf(node, sizeof node, "/%03u/%03u", e.busnum, e.devnum);
        e.path =
            std::string("\\\\?\\usb#") + std::string(kPathTag) + name + "#" + g_dev_root + node;
        set->entries.push_back(std::move(e));
    }
    closedir(dir);
    std::sort(set->entries.begin(), set->entries.end(), [](const auto& a, const auto& b) {
        // Compares runs of digits as numbers, so "1-2" comes before "1-10".
        return strverscmp(a.sysname.c_str(), b.sysname.c_str()) < 0;
    });
    return reinterpret_cast<TrelkDevifSet*>(set);
}

void usbfs_enum_close(TrelkDevifSet* set) {
    delete as_usbfs(set);
}

// The one bounds check for the index-based calls: a null set or an index past the end gives null,
// which they report as 0.
const UsbfsSet::Entry* entry_at(TrelkDevifSet* handle, std::uint32_t index) {
    const UsbfsSet* set = as_usbfs(handle);
    return set && index < set->entries.size() ? &set->entries[index] : nullptr;
}

int usbfs_enum_interface(TrelkDevifSet* set, std::uint32_t index) {
    return entry_at(set, index) ? 1 : 0;
}

std::uint32_t usbfs_detail_size(TrelkDevifSet* set, std::uint32_t index) {
    const auto* e = entry_at(set, index);
    // Counts the terminating zero, so a buffer of this size is just enough for usbfs_detail_path.
    return e ? static_cast<std::uint32_t>(e->path.size() + 1) : 0;
}

int usbfs_detail_path(TrelkDevifSet* set, std::uint32_t index, char* path, std::uint32_t size) {
    const auto* e = entry_at(set, index);
    // The path is copied whole or not at all.
    if (!e || !path || size < e->path.size() + 1) return 0;
    std::memcpy(path, e->path.c_str(), e->path.size() + 1);
    return 1;
}

int put_property(const std::string& bytes, void* buf, std::uint32_t size, std::uint32_t* returned) {
    // The needed size is reported even when the copy fails, so a caller can ask with a null buffer
    // first and allocate afterwards.
    if (returned) *returned = static_cast<std::uint32_t>(bytes.size());
    if (!buf || size < bytes.size()) return 0;
    std::memcpy(buf, bytes.data(), bytes.size());
    return 1;
}

int usbfs_get_property(TrelkDevifSet* set, std::uint32_t index, int property, void* buf,
                       std::uint32_t size, std::uint32_t* returned) {
    const auto* e = entry_at(set, index);
    if (!e) return 0;
    switch (property) {
        case TRELK_DEVIF_PROP_BUS_NUMBER:
        case TRELK_DEVIF_PROP_ADDRESS: {
            const std::uint32_t v = property == TRELK_DEVIF_PROP_BUS_NUMBER ? e->busnum : e->devnum;
            // Passed on as the four raw bytes of the integer, in the byte order of the machine.
            return put_property(std::string(reinterpret_cast<const char*>(&v), sizeof v), buf, size,
                                returned);
        }
        case TRELK_DEVIF_PROP_LOCATION_INFORMATION: {
            // Stays 0 if the parent hub cannot be read; the text is still produced, for example
            // "Port_#0004.Hub_#0000".
            std::uint32_t hub = 0;
            (void)read_number(g_sys_root + "/" + parent_sysname(*e), "devnum", 10, hub);
            char text[64];
            std::snprintf(text, sizeof text, "Port_#%04u.Hub_#%04u", hub_port(e->devpath), hub);
            return put_property(std::string(text) + '\0', buf, size, returned);
        }
        case TRELK_DEVIF_PROP_LOCATION_PATHS: {
            // "USBROOT(0)#USB(1)#USB(4)": one #USB(n) per hop of devpath.
            std::string text = "USBROOT(" + std::to_string(e->busnum ? e->busnum - 1 : 0) + ")";
            size_t start = 0;
            // For "1.4" the first pass takes "1" and sets start to 2; the second finds no dot,
            // takes "4" and sets start to 4, past the size of 3, which ends the loop.
            while (start <= e->devpath.size()) {
                const size_t dot = std::min(e->devpath.find('.', start), e->devpath.size());
                text += "#USB(" + e->devpath.substr(start, dot - start) + ")";
                start = dot + 1;
            }
            // The property is a list of strings: the first zero ends the only entry and the second
            // ends the list.
            text.push_back('\0');
            text.push_back('\0');
            return put_property(text, buf, size, returned);
        }
        default:
            return 0;
    }
}

// Repeats a call that a signal interrupted, so callers see only real results. A repeated bulk
// transfer starts with its full timeout again.
int xioctl(int fd, unsigned long request, void* arg) {
    int rc;
    do {
        rc = ioctl(fd, request, arg);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

// Path: \\?\usb#vid_1f3a&pid_efe8#<sysname>#<dev root>/BBB/DDD
bool split_path(const char* path, std::string& sysname, std::string& node) {
    const std::string_view p = path;
    const auto tag = p.find(kPathTag);
    if (tag == std::string_view::npos) return false;
    const auto name_at = tag + kPathTag.size();
    const auto hash = p.find('#', name_at);
    if (hash == std::string_view::npos) return false;
    sysname = std::string(p.substr(name_at, hash - name_at));
    node = std::string(p.substr(hash + 1));
    if (!plausible_sysname(sysname)) return false;
    // Only a usbfs node of the form <dev root>/BBB/DDD.
    if (node.size() != g_dev_root.size() + 8 || node.compare(0, g_dev_root.size(), g_dev_root) != 0)
        return false;
    const std::string_view tail = std::string_view(node).substr(g_dev_root.size());
    for (size_t i = 0; i < tail.size(); ++i) {
        const bool slot_is_slash = i == 0 || i == 4;
        if (slot_is_slash ? tail[i] != '/' : (tail[i] < '0' || tail[i] > '9')) return false;
    }
    return true;
}

// Endpoints that cannot be found do not stop the opening; they stay 0 and the transfers fail
// later. Once the handle is allocated, each failing exit frees it, and closes the descriptor if it
// was opened.
TrelkDevifHandle usbfs_create_file(const char* path) {
    std::string sysname, node;
    if (!path || !split_path(path, sysname, node)) return TRELK_DEVIF_INVALID_HANDLE;

    const std::string dev_dir = g_sys_root + "/" + sysname;
    std::string blob;
    // Left at 0 if the attribute cannot be read, which makes the parser fall back on the first
    // configuration unless one is numbered 0.
    std::uint32_t active = 0;
    (void)read_number(dev_dir, "bConfigurationValue", 10, active);
    auto* h = new (std::nothrow) UsbfsHandle;
    if (!h) return TRELK_DEVIF_INVALID_HANDLE;
    // The sysfs copy first: the node's own descriptors are not readable under every emulator.
    if (!(read_file(dev_dir + "/descriptors", blob) &&
          bulk_endpoints(blob, active, h->ep_in, h->ep_out)))
        if (read_file(node, blob)) (void)bulk_endpoints(blob, active, h->ep_in, h->ep_out);

    // Opened for writing as well, because usbfs refuses claims and transfers on a read-only
    // descriptor.
    h->fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (h->fd < 0) {
        delete h;
        return TRELK_DEVIF_INVALID_HANDLE;
    }
    unsigned int ifno = 0;
    usbdevfs_getdriver drv{};
    drv.interface = 0;
    // A kernel driver bound to interface 0 would make the claim fail, so it is detached first. The
    // name "usbfs" means that the interface is held through usbfs itself, and there is no kernel
    // driver to detach.
    if (xioctl(h->fd, USBDEVFS_GETDRIVER, &drv) == 0 && std::strcmp(drv.driver, "usbfs") != 0) {
        usbdevfs_ioctl cmd{};
        cmd.ifno = 0;
        cmd.ioctl_code = USBDEVFS_DISCONNECT;
        (void)xioctl(h->fd, USBDEVFS_IOCTL, &cmd);
    }
    // The outcome of the detach is not checked above, since this claim decides whether the
    // interface can be used.
    if (xioctl(h->fd, USBDEVFS_CLAIMINTERFACE, &ifno) != 0) {
        close(h->fd);
        delete h;
        return TRELK_DEVIF_INVALID_HANDLE;
    }
    return h;
}

// The code picks the endpoint, and the endpoint alone sets the direction; out is the source when
// sending and the target when receiving. An unknown code leaves ep at 0 and is refused like a
// missing endpoint.
int usbfs_device_control(TrelkDevifHandle handle, std::uint32_t code, void* out,
                         std::uint32_t out_length, std::uint32_t* bytes_returned) {
    if (bytes_returned) *bytes_returned = 0;
    if (!handle || handle == TRELK_DEVIF_INVALID_HANDLE || (!out && out_length)) return 0;
    auto* h = static_cast<UsbfsHandle*>(handle);
    unsigned char ep = 0;
    if (code == TRELK_DEVIF_IOCTL_SEND)
        ep = h->ep_out;
    else if (code == TRELK_DEVIF_IOCTL_RECV)
        ep = h->ep_in;
    if (ep == 0) return 0;
    usbdevfs_bulktransfer bt{};
    bt.ep = ep;
    bt.len = out_length;
    // Taken from the calling thread, so trelk_set_transfer_timeout must be called on the thread
    // that does the transfer.
    bt.timeout = trelk_transfer_timeout();
    bt.data = out;
    const int rc = xioctl(h->fd, USBDEVFS_BULK, &bt);
    if (rc < 0) return 0;
    // A transfer shorter than asked for still counts as success, so callers must look at the byte
    // count.
    if (bytes_returned) *bytes_returned = static_cast<std::uint32_t>(rc);
    return 1;
}

// Does nothing for a null or invalid handle. The interface is released while the descriptor is
// still open, and the handle must not be used afterwards.
void usbfs_close_handle(TrelkDevifHandle handle) {
    if (!handle || handle == TRELK_DEVIF_INVALID_HANDLE) return;
    auto* h = static_cast<UsbfsHandle*>(handle);
    unsigned int ifno = 0;
    (void)xioctl(h->fd, USBDEVFS_RELEASEINTERFACE, &ifno);
    close(h->fd);
    delete h;
}

int usbfs_location(TrelkDevifSet* set, std::uint32_t index, std::uint32_t* bus,
                   std::uint32_t* port) {
    const auto* e = entry_at(set, index);
    if (!e || !bus || !port) return 0;
    const std::uint32_t hub = hub_port(e->devpath);
    // 0 stands for an unknown bus or port; the outputs are then left unwritten.
    if (e->busnum == 0 || hub == 0) return 0;
    *bus = e->busnum;
    *port = hub;
    return 1;
}

// The entries are positional and must keep the order of the fields in TrelkDevifShim.
const TrelkDevifShim kUsbfsShim = {
    usbfs_enum_open,    usbfs_enum_close,   usbfs_enum_interface, usbfs_detail_size,
    usbfs_detail_path,  usbfs_get_property, usbfs_create_file,    usbfs_device_control,
    usbfs_close_handle, usbfs_location,
};

const TrelkDevifShim* g_shim = &kUsbfsShim;

}  // namespace

extern "C" {

const TrelkDevifShim* trelk_devif_shim_default(void) {
    return &kUsbfsShim;
}

const TrelkDevifShim* trelk_devif_shim(void) {
    return g_shim;
}

// Null brings back the usbfs table. The returned pointer lets a caller restore the earlier table,
// and an installed table must stay alive while in use.
const TrelkDevifShim* trelk_devif_shim_install(const TrelkDevifShim* shim) {
    const TrelkDevifShim* previous = g_shim;
    g_shim = shim ? shim : &kUsbfsShim;
    return previous;
}

// A null argument keeps that root. Both strings are copied. Paths listed before a change of the
// device root no longer match it, and split_path then refuses them, so set the roots before
// enumerating.
void trelk_devif_usbfs_set_roots(const char* sysfs_usb_devices, const char* dev_bus_usb) {
    if (sysfs_usb_devices) g_sys_root = sysfs_usb_devices;
    if (dev_bus_usb) g_dev_root = dev_bus_usb;
}

}  // extern "C"
