/*
 * Serves the devices of an EmulatedBus through a TrelkDevifShim function table, so that code which
 * lists device interfaces and opens them by path runs on emulated hardware. Constructing a
 * FakeDevif installs the table and makes that object the target of its static functions; the
 * destructor puts the previous table back. A caller opens a set, reads paths and properties by
 * index, and gives a path to create_file, which looks up the attachment in paths_ and claims
 * interface 0. device_control then moves data over the endpoints kept in the handle. live_ follows
 * the open sets and handles.
 */
#include "q880/emu/fake_devif.h"

#include <chrono>
#include <cstring>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "trelk/devif_shim.h"
#include "trelk/trelk.h"

// Snapshot taken by enum_open. The two vectors run in parallel, so one index serves both and keeps
// its meaning when the bus changes later.
struct TrelkDevifSet {
    std::vector<q880::emu::PresentDevice> devices;
    std::vector<std::string> paths;
};

namespace q880::emu {

namespace {

// The table holds plain functions with no context argument, so they reach their object through
// this pointer. fake() dereferences it unchecked: the table may only be used while a FakeDevif is
// alive.
FakeDevif* g_active = nullptr;

// State behind an open handle. Its address is also the owner token given to the bus for claim and
// release.
struct FakeDevifHandle {
    std::uint64_t attachment = 0;
    std::uint8_t ep_out = 0;
    std::uint8_t ep_in = 0;
};

// Reports the needed length even when nothing is copied, so a caller can probe with a null buffer,
// allocate and ask again. There is no partial copy: a 4-byte value with size 3 returns 0 and sets
// returned to 4.
int copy_property(const void* data, std::uint32_t length, void* buf, std::uint32_t size,
                  std::uint32_t* returned) {
    if (returned != nullptr) {
        *returned = length;
    }
    if (buf == nullptr || size < length) {
        return 0;
    }
    std::memcpy(buf, data, length);
    return 1;
}

}  // namespace

struct FakeDevif::Impl {
    static FakeDevif& fake() { return *g_active; }

    static TrelkDevifSet* enum_open() {
        if (fake().fail_enum_) {
            return nullptr;
        }
        auto* set = new TrelkDevifSet;
        set->devices = fake().bus_->present();
        for (const auto& d : set->devices) {
            set->paths.push_back(path_of(d));
            // Kept in the FakeDevif and not in the set, so create_file still accepts the path
            // after enum_close.
            fake().paths_[set->paths.back()] = d.attachment;
        }
        ++fake().live_.sets;
        return set;
    }

    static void enum_close(TrelkDevifSet* set) {
        if (set != nullptr) {
            delete set;
            --fake().live_.sets;
        }
    }

    // Also the bounds check for the functions below, which index devices and paths directly once
    // it has returned 1.
    static int enum_interface(TrelkDevifSet* set, std::uint32_t index) {
        return set != nullptr && index < set->devices.size() ? 1 : 0;
    }

    static std::uint32_t detail_size(TrelkDevifSet* set, std::uint32_t index) {
        if (enum_interface(set, index) == 0) {
            return 0;
        }
        // The + 1 counts the terminating NUL, so 0 is left to mean a bad set or index, and
        // detail_path relies on that.
        return static_cast<std::uint32_t>(set->paths[index].size() + 1);
    }

    static int detail_path(TrelkDevifSet* set, std::uint32_t index, char* path,
                           std::uint32_t size) {
        const std::uint32_t need = detail_size(set, index);
        if (need == 0 || path == nullptr || size < need) {
            return 0;
        }
        std::memcpy(path, set->paths[index].c_str(), need);
        return 1;
    }

    static int get_property(TrelkDevifSet* set, std::uint32_t index, int property, void* buf,
                            std::uint32_t size, std::uint32_t* returned) {
        if (enum_interface(set, index) == 0) {
            return 0;
        }
        const PresentDevice& d = set->devices[index];
        switch (property) {
            case TRELK_DEVIF_PROP_BUS_NUMBER: {
                // The override changes this property only; the location string below still shows
                // d.bus.
                const std::uint32_t v = fake().bus_number_.value_or(d.bus);
                return copy_property(&v, 4, buf, size, returned);
            }
            case TRELK_DEVIF_PROP_ADDRESS: {
                const std::uint32_t v = d.address;
                return copy_property(&v, 4, buf, size, returned);
            }
            case TRELK_DEVIF_PROP_LOCATION_INFORMATION: {
                // Port 3 on bus 1 gives "Port_#0003.Hub_#0001".
                const std::string s = fmt::format("Port_#{:04}.Hub_#{:04}", d.port, d.bus);
                return copy_property(s.c_str(), static_cast<std::uint32_t>(s.size() + 1), buf, size,
                                     returned);
            }
            case TRELK_DEVIF_PROP_LOCATION_PATHS: {
                std::string s = fmt::format("PCIROOT(0)#PCI(1400)#USBROOT(0)#USB({})", d.port);
                s.push_back('\0');  // end of this path; the terminating empty path follows
                // s.size() already includes the pushed NUL and the + 1 takes in the one from
                // c_str(), so two zero bytes close the value.
                return copy_property(s.c_str(), static_cast<std::uint32_t>(s.size() + 1), buf, size,
                                     returned);
            }
            default:
                return 0;
        }
    }

    static TrelkDevifHandle create_file(const char* path) {
        if (path == nullptr) {
            return TRELK_DEVIF_INVALID_HANDLE;
        }
        const auto it = fake().paths_.find(path);
        if (it == fake().paths_.end()) {
            return TRELK_DEVIF_INVALID_HANDLE;
        }
        // Knowing the path is not enough: its attachment must still be on the bus, so a path from
        // before an unplug fails here.
        const auto present = fake().bus_->find(it->second);
        if (!present) {
            return TRELK_DEVIF_INVALID_HANDLE;
        }
        auto* h = new FakeDevifHandle{it->second, 0, 0};
        (void)fake().bus_->detach_kernel_driver(it->second);  // as the usbfs shim does
        // A bound kernel driver would make this claim answer Busy, hence the detach before it. The
        // handle count goes up only after success, so the failure path just frees h.
        if (fake().bus_->claim(it->second, 0, h) != ClaimResult::Ok) {
            delete h;
            return TRELK_DEVIF_INVALID_HANDLE;
        }
        const DeviceConfig cfg = present->device->config();
        h->ep_out = cfg.endpoint_out;
        h->ep_in = cfg.endpoint_in;
        ++fake().live_.handles;
        return h;
    }

    static int device_control(TrelkDevifHandle handle, std::uint32_t code, void* out,
                              std::uint32_t out_length, std::uint32_t* bytes_returned) {
        // Cleared first so that every failure below reports zero bytes.
        if (bytes_returned != nullptr) {
            *bytes_returned = 0;
        }
        if (handle == nullptr || handle == TRELK_DEVIF_INVALID_HANDLE ||
            (out == nullptr && out_length > 0)) {
            ++fake().failed_requests_;
            return 0;
        }
        auto* h = static_cast<FakeDevifHandle*>(handle);
        TransferResult r;
        // Despite its name, out is the source of the data for SEND and the destination for RECV.
        if (code == TRELK_DEVIF_IOCTL_SEND) {
            r = fake().bus_->bulk_out(
                h->attachment, h->ep_out,
                std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(out), out_length));
        } else if (code == TRELK_DEVIF_IOCTL_RECV) {
            r = fake().bus_->bulk_in(
                h->attachment, h->ep_in,
                std::span<std::uint8_t>(static_cast<std::uint8_t*>(out), out_length));
        } else {
            ++fake().failed_requests_;
            return 0;
        }
        if (r.status != TransferStatus::Ok) {
            ++fake().failed_requests_;
            // The request waited out the transfer time-out before it failed.
            if (r.status == TransferStatus::Timeout)
                fake().bus_->clock().sleep_for(std::chrono::milliseconds(trelk_transfer_timeout()));
            return 0;
        }
        if (bytes_returned != nullptr) {
            *bytes_returned = static_cast<std::uint32_t>(r.bytes);
        }
        return 1;
    }

    static void close_handle(TrelkDevifHandle handle) {
        if (handle == nullptr || handle == TRELK_DEVIF_INVALID_HANDLE) {
            return;
        }
        auto* h = static_cast<FakeDevifHandle*>(handle);
        // Must use the same h that create_file claimed with, and come before the delete, because
        // the bus knows the claim by that address.
        fake().bus_->release(h->attachment, 0, h);
        delete h;
        --fake().live_.handles;
    }

    // Windows-shaped: no location slot, so the transport numbers devices by enumeration
    // index and finds where they are plugged in from the properties.
    static constexpr TrelkDevifShim kTable = {
        enum_open,    enum_close,  enum_interface, detail_size,  detail_path,
        get_property, create_file, device_control, close_handle, nullptr,
    };
};

FakeDevif::FakeDevif(std::shared_ptr<EmulatedBus> bus) : bus_(std::move(bus)) {
    // Set before the table goes in, so the first call through it already finds its object.
    g_active = this;
    previous_ = trelk_devif_shim_install(&Impl::kTable);
}

FakeDevif::~FakeDevif() {
    trelk_devif_shim_install(previous_);
    // Leaves the pointer alone if a later FakeDevif has taken it over.
    if (g_active == this) {
        g_active = nullptr;
    }
}

const TrelkDevifShim* FakeDevif::table() const {
    return &Impl::kTable;
}

// The attachment number is part of the path, so two attachments of one device on the same port get
// different paths. Bus 1, port 4, attachment 7 gives "b001&p004&a7" in the middle. The doubled
// braces are fmt's escape for single ones.
std::string FakeDevif::path_of(const PresentDevice& device) {
    return fmt::format(
        "\\\\?\\usb#vid_{:04x}&pid_{:04x}#emu&b{:03}&p{:03}&a{}#{{a5dcbf10-6530-11d2-901f-"
        "00c04fb951ed}}",
        device.vendor_id, device.product_id, device.bus, device.port, device.attachment);
}

}  // namespace q880::emu
