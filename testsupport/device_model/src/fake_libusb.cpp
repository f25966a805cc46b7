/*
 * Answers libusb calls from an EmulatedBus through a TrelkUsbSeam table, which the FakeLibusb
 * constructor installs and the destructor swaps for the previous one. The opaque libusb pointers
 * are really FakeContext, FakeDevice and FakeHandle objects, cast back when a call comes in. A
 * list entry holds one reference to its device and an open handle holds another, so a handle can
 * outlive the list. Opening, claiming and transferring go by the attachment number on the bus,
 * while bus, port and address come from the snapshot made at listing. live_ counts objects not yet
 * freed, and the fail_ fields make chosen calls return an error.
 */
#include "q880/emu/fake_libusb.h"

#include <chrono>
#include <cstdint>
#include <span>

#include "trelk/usb_seam.h"

namespace q880::emu {

namespace {

// The libusb signatures have no room for a FakeLibusb pointer, so the static functions find the
// object here. It has to be set whenever one of them uses the bus or the counters.
FakeLibusb* g_active = nullptr;

// Carries no state; it gives each init its own pointer for exit to free.
struct FakeContext {
    int unused = 0;
};

// refs starts at 1 for the list entry that creates the object. info is a copy from listing time
// and stays readable after an unplug.
struct FakeDevice {
    int refs = 1;
    PresentDevice info;
};

struct FakeHandle {
    FakeDevice* device = nullptr;
};

// Configuration descriptor and everything it points to, in one allocation.
struct FakeConfig {
    // Has to stay the first member: callers are given its address, and free_config_descriptor
    // casts that back to the whole allocation.
    libusb_config_descriptor config{};
    libusb_interface interface {};
    libusb_interface_descriptor altsetting{};
    libusb_endpoint_descriptor endpoints[2]{};
};

FakeDevice* dev_of(libusb_device* d) {
    return reinterpret_cast<FakeDevice*>(d);
}
FakeHandle* handle_of(libusb_device_handle* h) {
    return reinterpret_cast<FakeHandle*>(h);
}

}  // namespace

struct FakeLibusb::Impl {
    static FakeLibusb& fake() { return *g_active; }

    // device_refs counts FakeDevice objects, not references: up once for each object in
    // get_device_list, down here at the last release. List a device, open it, then free the list
    // with unref: refs goes 1, 2, 1, and the object lives until close.
    static void unref(FakeDevice* d) {
        if (--d->refs == 0) {
            --fake().live_.device_refs;
            delete d;
        }
    }

    static int init(libusb_context** ctx) {
        if (fake().fail_init_ != 0) {
            return fake().fail_init_;
        }
        // A null ctx asks libusb for its default context, so nothing is allocated or counted, and
        // exit ignores null to match.
        if (ctx != nullptr) {
            *ctx = reinterpret_cast<libusb_context*>(new FakeContext);
            ++fake().live_.contexts;
        }
        return 0;
    }

    static void exit(libusb_context* ctx) {
        if (ctx != nullptr) {
            delete reinterpret_cast<FakeContext*>(ctx);
            --fake().live_.contexts;
        }
    }

    static ssize_t get_device_list(libusb_context*, libusb_device*** list) {
        if (fake().fail_list_ != 0) {
            return fake().fail_list_;
        }
        const auto present = fake().bus_->present();
        // One slot more than there are devices, for the null that ends the list. free_device_list
        // gets no count and stops at that null.
        auto** out = new libusb_device*[present.size() + 1];
        for (std::size_t i = 0; i < present.size(); ++i) {
            // Each listing makes new objects, so the same device has a different libusb_device
            // pointer in two lists. Compare bus, port and address instead of pointers.
            auto* d = new FakeDevice{1, present[i]};
            ++fake().live_.device_refs;
            out[i] = reinterpret_cast<libusb_device*>(d);
        }
        out[present.size()] = nullptr;
        *list = out;
        ++fake().live_.device_lists;
        return static_cast<ssize_t>(present.size());
    }

    static void free_device_list(libusb_device** list, int unref_devices) {
        if (list == nullptr) {
            return;
        }
        // An opened device survives this, because open took a reference of its own.
        if (unref_devices != 0) {
            for (auto** p = list; *p != nullptr; ++p) {
                unref(dev_of(*p));
            }
        }
        delete[] list;
        --fake().live_.device_lists;
    }

    static int get_device_descriptor(libusb_device* dev, libusb_device_descriptor* desc) {
        const FakeDevice* d = dev_of(dev);
        // Keyed by the emulated device and not by the FakeDevice, so the failure holds over
        // repeated listings.
        if (fake().bad_descriptor_.count(d->info.device.get()) != 0) {
            return LIBUSB_ERROR_IO;
        }
        *desc = libusb_device_descriptor{};
        desc->bLength = LIBUSB_DT_DEVICE_SIZE;
        desc->bDescriptorType = LIBUSB_DT_DEVICE;
        // BCD for USB 2.0, in keeping with the 512-byte bulk packets in the configuration
        // descriptor.
        desc->bcdUSB = 0x0200;
        desc->bMaxPacketSize0 = 64;
        desc->idVendor = d->info.vendor_id;
        desc->idProduct = d->info.product_id;
        desc->bcdDevice = 0x02B3;
        desc->bNumConfigurations = 1;
        return 0;
    }

    // These three read the snapshot without asking the bus, so they still answer after the device
    // is unplugged.
    static std::uint8_t get_bus_number(libusb_device* dev) { return dev_of(dev)->info.bus; }
    static std::uint8_t get_port_number(libusb_device* dev) { return dev_of(dev)->info.port; }
    static std::uint8_t get_device_address(libusb_device* dev) { return dev_of(dev)->info.address; }

    static int open(libusb_device* dev, libusb_device_handle** handle) {
        FakeDevice* d = dev_of(dev);
        // The device may have left since it was listed. That is checked first, so an absent device
        // gives NO_DEVICE even if its config asks for another refusal.
        if (!fake().bus_->find(d->info.attachment)) {
            return LIBUSB_ERROR_NO_DEVICE;
        }
        switch (d->info.device->config().open_refusal) {
            case OpenRefusal::None:
                break;
            case OpenRefusal::Access:
                return LIBUSB_ERROR_ACCESS;
            case OpenRefusal::NotSupported:
                return LIBUSB_ERROR_NOT_SUPPORTED;
            case OpenRefusal::NotFound:
                return LIBUSB_ERROR_NOT_FOUND;
            case OpenRefusal::Busy:
                return LIBUSB_ERROR_BUSY;
            case OpenRefusal::Other:
                return LIBUSB_ERROR_OTHER;
        }
        // Lets the device outlive free_device_list; close gives this reference back.
        ++d->refs;
        *handle = reinterpret_cast<libusb_device_handle*>(new FakeHandle{d});
        ++fake().live_.handles;
        return 0;
    }

    static void close(libusb_device_handle* handle) {
        if (handle == nullptr) {
            return;
        }
        FakeHandle* h = handle_of(handle);
        // Claims go first, as they are filed under the address of h. The unref needs h->device, so
        // h is deleted last.
        fake().bus_->release_all(h);
        unref(h->device);
        delete h;
        --fake().live_.handles;
    }

    // Adds no reference, so the result is good only while the handle is open or some other
    // reference is held.
    static libusb_device* get_device(libusb_device_handle* handle) {
        return reinterpret_cast<libusb_device*>(handle_of(handle)->device);
    }

    // Fixed when the device was listed. A device that comes back gets a new number, so an old
    // handle keeps failing and never reaches the new attachment.
    static std::uint64_t attachment(libusb_device_handle* handle) {
        return handle_of(handle)->device->info.attachment;
    }

    static int kernel_driver_active(libusb_device_handle* handle, int interface_number) {
        // An empty result means the device is gone, while false means it is present with no driver
        // bound, so emptiness is tested before the value is read.
        const auto active = fake().bus_->kernel_driver_active(attachment(handle));
        if (!active) {
            return LIBUSB_ERROR_NO_DEVICE;
        }
        if (interface_number != 0) {
            return LIBUSB_ERROR_NOT_FOUND;
        }
        return *active ? 1 : 0;
    }

    static int detach_kernel_driver(libusb_device_handle* handle, int interface_number) {
        // Looked up separately because the bool from detach_kernel_driver cannot tell a missing
        // device from other failures.
        if (!fake().bus_->find(attachment(handle))) {
            return LIBUSB_ERROR_NO_DEVICE;
        }
        if (interface_number != 0 || !fake().bus_->detach_kernel_driver(attachment(handle))) {
            return LIBUSB_ERROR_NOT_FOUND;
        }
        return 0;
    }

    static int claim_interface(libusb_device_handle* handle, int interface_number) {
        // The handle is the owner, so two handles on one device compete, and the second gets BUSY
        // until the first releases or closes.
        switch (fake().bus_->claim(attachment(handle), interface_number, handle_of(handle))) {
            case ClaimResult::Ok:
                return 0;
            case ClaimResult::Busy:
                return LIBUSB_ERROR_BUSY;
            case ClaimResult::NoDevice:
                return LIBUSB_ERROR_NO_DEVICE;
            case ClaimResult::NotFound:
                return LIBUSB_ERROR_NOT_FOUND;
        }
        return LIBUSB_ERROR_OTHER;
    }

    static int release_interface(libusb_device_handle* handle, int interface_number) {
        fake().bus_->release(attachment(handle), interface_number, handle_of(handle));
        // The status depends only on the device being present, whatever release found to do.
        return fake().bus_->find(attachment(handle)) ? 0 : LIBUSB_ERROR_NO_DEVICE;
    }

    static int get_active_config_descriptor(libusb_device* dev, libusb_config_descriptor** config) {
        if (fake().fail_config_ != 0) {
            return fake().fail_config_;
        }
        const FakeDevice* d = dev_of(dev);
        if (!fake().bus_->find(d->info.attachment)) {
            return LIBUSB_ERROR_NO_DEVICE;
        }
        const DeviceConfig cfg = d->info.device->config();
        // The descriptors link to each other inside this one allocation, so a single delete frees
        // them, and the struct must not be copied once linked.
        auto* c = new FakeConfig;
        const std::uint8_t eps[2] = {cfg.endpoint_out, cfg.endpoint_in};
        for (int i = 0; i < 2; ++i) {
            auto& e = c->endpoints[i];
            e.bLength = LIBUSB_DT_ENDPOINT_SIZE;
            e.bDescriptorType = LIBUSB_DT_ENDPOINT;
            e.bEndpointAddress = eps[i];
            e.bmAttributes = LIBUSB_TRANSFER_TYPE_BULK;
            e.wMaxPacketSize = 512;
        }
        c->altsetting.bLength = LIBUSB_DT_INTERFACE_SIZE;
        c->altsetting.bDescriptorType = LIBUSB_DT_INTERFACE;
        c->altsetting.bInterfaceNumber = 0;
        c->altsetting.bNumEndpoints = 2;
        c->altsetting.bInterfaceClass = 0xFF;
        c->altsetting.endpoint = c->endpoints;
        c->interface.altsetting = &c->altsetting;
        c->interface.num_altsetting = 1;
        c->config.bLength = LIBUSB_DT_CONFIG_SIZE;
        c->config.bDescriptorType = LIBUSB_DT_CONFIG;
        c->config.bNumInterfaces = 1;
        c->config.bConfigurationValue = 1;
        // Only bit 7 is set, which USB requires; self-powered and remote wakeup stay off.
        c->config.bmAttributes = 0x80;
        // Counted in units of 2 mA, so this is 500 mA.
        c->config.MaxPower = 250;
        c->config.interface = &c->interface;
        *config = &c->config;
        ++fake().live_.configs;
        return 0;
    }

    static void free_config_descriptor(libusb_config_descriptor* config) {
        if (config != nullptr) {
            delete reinterpret_cast<FakeConfig*>(config);  // config is the first member
            --fake().live_.configs;
        }
    }

    static int bulk_transfer(libusb_device_handle* handle, unsigned char endpoint,
                             unsigned char* data, int length, int* transferred,
                             unsigned int timeout) {
        if (transferred != nullptr) {
            *transferred = 0;
        }
        if (length < 0 || (data == nullptr && length > 0)) {
            return LIBUSB_ERROR_INVALID_PARAM;
        }
        const auto n = static_cast<std::size_t>(length);
        // Bit 7 of an endpoint address is its direction: 0x82 reads, 0x01 writes.
        const TransferResult r =
            (endpoint & 0x80) != 0 ? fake().bus_->bulk_in(attachment(handle), endpoint,
                                                          std::span<std::uint8_t>(data, n))
                                   : fake().bus_->bulk_out(attachment(handle), endpoint,
                                                           std::span<const std::uint8_t>(data, n));
        // Stored before the status is examined, so a transfer that fails can still report the
        // bytes it moved.
        if (transferred != nullptr) {
            *transferred = static_cast<int>(r.bytes);
        }
        switch (r.status) {
            case TransferStatus::Ok:
                return 0;
            case TransferStatus::Timeout:
                ++fake().timeouts_;
                // Spends the caller's time-out on the bus clock, so code that measures time there
                // sees the wait. A timeout of 0 adds none.
                fake().bus_->clock().sleep_for(std::chrono::milliseconds(timeout));
                return LIBUSB_ERROR_TIMEOUT;
            case TransferStatus::Error:
                return LIBUSB_ERROR_PIPE;
            case TransferStatus::NoDevice:
                return LIBUSB_ERROR_NO_DEVICE;
        }
        return LIBUSB_ERROR_OTHER;
    }

    // The text comes from the real libusb, so the library must still be linked.
    static const char* strerror(int code) { return libusb_strerror(code); }

    // The initialisers are positional and must follow the field order of TrelkUsbSeam. The bus,
    // port and address getters share one signature, so swapping them would still compile.
    static constexpr TrelkUsbSeam kTable = {
        init,
        exit,
        get_device_list,
        free_device_list,
        get_device_descriptor,
        get_bus_number,
        get_port_number,
        get_device_address,
        open,
        close,
        get_device,
        kernel_driver_active,
        detach_kernel_driver,
        claim_interface,
        release_interface,
        get_active_config_descriptor,
        free_config_descriptor,
        bulk_transfer,
        strerror,
    };
};

FakeLibusb::FakeLibusb(std::shared_ptr<EmulatedBus> bus) : bus_(std::move(bus)) {
    g_active = this;
    previous_ = trelk_usb_seam_install(&Impl::kTable);
}

FakeLibusb::~FakeLibusb() {
    trelk_usb_seam_install(previous_);
    // A newer FakeLibusb may have replaced this one as the active object; its pointer is then left
    // in place.
    if (g_active == this) {
        g_active = nullptr;
    }
}

const TrelkUsbSeam* FakeLibusb::table() const {
    return &Impl::kTable;
}

FakeLibusb::Live FakeLibusb::live_objects() const {
    return live_;
}

}  // namespace q880::emu
