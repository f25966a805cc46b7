// libusb transport: every libusb call goes through the seam table.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "trelk/trelk.h"
#include "trelk/usb_seam.h"

namespace {

// Finds, opens and drives the device through libusb, with bulk transfers as the only data path.
// Opening stores a library context and a handle in the TrelkContext, claiming then takes interface
// 0 and records the bulk endpoints, and closing undoes it all. Transfers need that order, because
// their handle and endpoint numbers come from those steps. The scans stand apart: each uses a
// short-lived context of its own and returns a heap array that the caller owns.
constexpr std::int64_t kSendPiece = 131072;

// Fetches the table on each use and keeps no copy, so a table changed between calls takes effect
// at once.
const TrelkUsbSeam& seam() {
    return *trelk_usb_seam();
}

bool is_wanted(const libusb_device_descriptor& d) {
    return d.idVendor == TRELK_VENDOR_ID && d.idProduct == TRELK_PRODUCT_ID;
}

// A device whose descriptor cannot be read counts as not wanted.
bool read_wanted(libusb_device* dev) {
    libusb_device_descriptor desc{};
    return seam().get_device_descriptor(dev, &desc) == 0 && is_wanted(desc);
}

// Only a timeout keeps its own code; other libusb errors merge into TRELK_E_USB_TRANSFER.
int transfer_error(int rc) {
    return rc == LIBUSB_ERROR_TIMEOUT ? TRELK_E_USB_TIMEOUT : TRELK_E_USB_TRANSFER;
}

// NOT_SUPPORTED is what libusb gives on Windows when the device has no usable driver, hence the
// separate wrong-driver code. ACCESS usually means missing permissions.
int open_error(int rc) {
    switch (rc) {
        case LIBUSB_ERROR_NOT_SUPPORTED:
        case LIBUSB_ERROR_NOT_FOUND:
            return TRELK_E_USB_WRONG_DRIVER;
        case LIBUSB_ERROR_ACCESS:
            return TRELK_E_USB_OPEN;
        default:
            return TRELK_E_USB_INIT;
    }
}

// The strerror entry may be null in the table; the result never is, so it can go straight to a %s.
const char* error_text(int rc) {
    const char* text = seam().strerror ? seam().strerror(rc) : nullptr;
    return text ? text : "";
}

// Opens the device list under a fresh library context kept in ctx (close releases it).
int begin_open(TrelkContext* ctx, libusb_device*** list, ssize_t* count) {
    libusb_context* usb = nullptr;
    if (seam().init(&usb) != 0) return TRELK_E_USB_INIT;
    // Stored before the list is fetched, so that closing can release the context even when listing
    // fails.
    ctx->usb_ctx = usb;
    *count = seam().get_device_list(usb, list);
    if (*count < 0) return TRELK_E_USB_DEVICE_NOT_FOUND;
    return TRELK_OK;
}

// Scan skeleton shared by the plain and the detailed scan.
template <typename Fill>
int scan_wanted(bool empty_is_error, Fill fill) {
    // Counts first, then calls `fill` only when at least one device matched, so its allocation is
    // never of size zero. `fill` must copy what it needs, since the list is freed right after it
    // returns.
    libusb_context* usb = nullptr;
    if (seam().init(&usb) != 0) return TRELK_E_USB_INIT;
    libusb_device** list = nullptr;
    const ssize_t n = seam().get_device_list(usb, &list);
    if (n < 0) {
        seam().exit(usb);
        return TRELK_E_USB_DEVICE_NOT_FOUND;
    }
    size_t wanted = 0;
    for (ssize_t i = 0; i < n; ++i)
        if (read_wanted(list[i])) ++wanted;
    int rc = TRELK_OK;
    if (wanted == 0)
        rc = empty_is_error ? TRELK_E_USB_DEVICE_NOT_FOUND : TRELK_OK;
    else
        rc = fill(list, n, wanted);
    // The 1 also drops the list's device references, which must happen before the context is torn
    // down.
    seam().free_device_list(list, 1);
    seam().exit(usb);
    return rc;
}

}  // namespace

extern "C" {

// Loops until all bytes are sent. A length below 1 is refused with the same code as a null
// pointer. On an error the number of bytes already sent is not reported.
int trelk_libusb_send(void* handle, uint8_t endpoint, const void* data, int64_t length) {
    if (!handle || !data || length < 1) return TRELK_E_NULL_PTR;
    auto* h = static_cast<libusb_device_handle*>(handle);
    auto* p = static_cast<unsigned char*>(const_cast<void*>(data));
    int64_t remaining = length;
    while (remaining > 0) {
        // 300000 bytes go as 131072, 131072 and 37856 when each piece moves whole; after a short
        // transfer the next piece starts at the first unsent byte.
        const int piece = static_cast<int>(std::min(remaining, kSendPiece));
        trelk_trace(p, piece, "SEND");
        int moved = 0;
        const int rc =
            seam().bulk_transfer(h, endpoint, p, piece, &moved, trelk_transfer_timeout());
        if (rc != 0) return transfer_error(rc);
        // A "successful" transfer that moved nothing would repeat forever.
        if (moved <= 0) return TRELK_E_USB_TRANSFER;
        // Keeps the pointer inside the buffer and `remaining` from going negative, whatever count
        // was reported.
        moved = std::min(moved, piece);
        p += moved;
        remaining -= moved;
    }
    return TRELK_OK;
}

// Succeeds only once the whole length has arrived; a short transfer does not end it. If 500 of 512
// bytes come, it asks for the other 12 and may time out there.
int trelk_libusb_recv(void* handle, uint8_t endpoint, void* buffer, int64_t length) {
    if (!handle || !buffer || length < 1) return TRELK_E_NULL_PTR;
    auto* h = static_cast<libusb_device_handle*>(handle);
    auto* p = static_cast<unsigned char*>(buffer);
    int64_t remaining = length;
    while (remaining > 0) {
        // libusb takes the length as an int, so larger requests are split at INT_MAX.
        const int ask = static_cast<int>(std::min<int64_t>(remaining, INT_MAX));
        int moved = 0;
        const int rc = seam().bulk_transfer(h, endpoint, p, ask, &moved, trelk_transfer_timeout());
        if (rc != 0) return transfer_error(rc);
        if (moved <= 0) return TRELK_E_USB_TRANSFER;
        moved = std::min(moved, ask);
        // Traced after the transfer and with the real count, as the buffer holds nothing new
        // before it.
        trelk_trace(p, moved, "RECV");
        p += moved;
        remaining -= moved;
    }
    return TRELK_OK;
}

// Opens the first wanted device in list order whose bus and port both match. If that open fails,
// the search ends and the context stays in ctx, so trelk_libusb_close is still due after an error.
int trelk_libusb_open(TrelkContext* ctx, uint8_t bus, uint8_t port) {
    if (!ctx) return TRELK_E_NULL_PTR;
    libusb_device** list = nullptr;
    ssize_t n = 0;
    if (int rc = begin_open(ctx, &list, &n); rc != TRELK_OK) return rc;
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device* dev = list[i];
        if (!read_wanted(dev)) continue;
        if (seam().get_bus_number(dev) != bus || seam().get_port_number(dev) != port) continue;
        libusb_device_handle* h = nullptr;
        const int rc = seam().open(dev, &h);
        if (rc == 0) {
            ctx->handle = h;
            // Freeing the list here leaves the handle valid, because libusb_open takes its own
            // reference on the device.
            seam().free_device_list(list, 1);
            return TRELK_OK;
        }
        std::fprintf(stderr, "ERROR: Can't connect to device at bus=%d port=%d: %s (rc=%d)\r\n",
                     bus, port, error_text(rc), rc);
        seam().free_device_list(list, 1);
        return open_error(rc);
    }
    seam().free_device_list(list, 1);
    return TRELK_E_USB_DEVICE_NOT_FOUND;
}

// Commits to the first matching device: if it cannot be opened, later matches are not tried. As
// with trelk_libusb_open, an error can leave a context that only closing releases.
int trelk_libusb_open_first(TrelkContext* ctx) {
    if (!ctx) return TRELK_E_NULL_PTR;
    libusb_device** list = nullptr;
    ssize_t n = 0;
    if (int rc = begin_open(ctx, &list, &n); rc != TRELK_OK) return rc;
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor desc{};
        if (seam().get_device_descriptor(list[i], &desc) != 0) break;
        if (!is_wanted(desc)) continue;
        libusb_device_handle* h = nullptr;
        const int rc = seam().open(list[i], &h);
        if (rc == 0) {
            ctx->handle = h;
            seam().free_device_list(list, 1);
            return TRELK_OK;
        }
        std::fprintf(stderr, "ERROR: Can't connect to device: %s (rc=%d)\r\n", error_text(rc), rc);
        seam().free_device_list(list, 1);
        return open_error(rc);
    }
    seam().free_device_list(list, 1);
    return TRELK_E_USB_DEVICE_NOT_FOUND;
}

// No match is an error here. On every failure past the argument check the outputs stay null and 0.
int trelk_libusb_scan(ScannedDevice** out, size_t* count) {
    if (!out || !count) return TRELK_E_NULL_PTR;
    *out = nullptr;
    *count = 0;
    return scan_wanted(true, [&](libusb_device** list, ssize_t n, size_t wanted) {
        auto* arr = static_cast<ScannedDevice*>(std::malloc(wanted * sizeof(ScannedDevice)));
        if (!arr) return static_cast<int>(TRELK_E_MEMORY);
        size_t filled = 0;
        // The descriptors are read a second time, so the bound on `filled` protects the array, and
        // `count` reports what was really filled.
        for (ssize_t i = 0; i < n && filled < wanted; ++i) {
            if (!read_wanted(list[i])) continue;
            arr[filled].bus = seam().get_bus_number(list[i]);
            arr[filled].port = seam().get_port_number(list[i]);
            arr[filled].vendor_id = TRELK_VENDOR_ID;
            arr[filled].product_id = TRELK_PRODUCT_ID;
            ++filled;
        }
        *out = arr;
        *count = filled;
        return static_cast<int>(TRELK_OK);
    });
}

// Unlike the other two scans, finding nothing is a success with a null array and a count of 0.
// Each entry owns a separately allocated path, to be freed before the array.
int trelk_libusb_scan_detailed(TrelkScanDetail** out, size_t* count) {
    if (!out || !count) return TRELK_E_NULL_PTR;
    *out = nullptr;
    *count = 0;
    return scan_wanted(false, [&](libusb_device** list, ssize_t n, size_t wanted) {
        auto* arr = static_cast<TrelkScanDetail*>(std::calloc(wanted, sizeof(TrelkScanDetail)));
        if (!arr) return static_cast<int>(TRELK_E_MEMORY);
        size_t filled = 0;
        for (ssize_t i = 0; i < n && filled < wanted; ++i) {
            if (!read_wanted(list[i])) continue;
            TrelkScanDetail& e = arr[filled];
            e.vendor_id = TRELK_VENDOR_ID;
            e.product_id = TRELK_PRODUCT_ID;
            e.bus = seam().get_bus_number(list[i]);
            e.address = seam().get_device_address(list[i]);
            e.port = seam().get_port_number(list[i]);
            // Bus 1, port 4 gives "libusb:1:4". libusb reports both numbers as bytes, so the
            // longest text is 14 characters.
            char text[32];
            std::snprintf(text, sizeof text, "libusb:%u:%u", e.bus, static_cast<unsigned>(e.port));
            e.path = strdup(text);
            if (!e.path) {
                // The current entry has no path yet, so only the entries before it need freeing.
                for (size_t j = 0; j < filled; ++j) std::free(arr[j].path);
                std::free(arr);
                return static_cast<int>(TRELK_E_MEMORY);
            }
            ++filled;
        }
        *out = arr;
        *count = filled;
        return static_cast<int>(TRELK_OK);
    });
}

int trelk_libusb_scan_located(TrelkLocatedDevice** out, size_t* count) {
    if (!out || !count) return TRELK_E_NULL_PTR;
    *out = nullptr;
    *count = 0;
    return scan_wanted(true, [&](libusb_device** list, ssize_t n, size_t wanted) {
        auto* arr =
            static_cast<TrelkLocatedDevice*>(std::calloc(wanted, sizeof(TrelkLocatedDevice)));
        if (!arr) return static_cast<int>(TRELK_E_MEMORY);
        size_t filled = 0;
        for (ssize_t i = 0; i < n && filled < wanted; ++i) {
            if (!read_wanted(list[i])) continue;
            TrelkLocatedDevice& e = arr[filled++];
            e.bus = seam().get_bus_number(list[i]);
            e.port = seam().get_port_number(list[i]);
            // libusb answers port 0 when it does not know the port.
            e.located = e.port != 0 ? 1 : 0;
            // Without a known port the bus alone is no location, so the pair reads 0, 0: bus 3
            // with port 0 still reports bus 3, but location_bus 0.
            e.location_bus = e.located ? e.bus : 0;
            e.location_port = e.port;
        }
        *out = arr;
        *count = filled;
        return static_cast<int>(TRELK_OK);
    });
}

int trelk_libusb_claim(TrelkContext* ctx) {
    if (!ctx || !ctx->handle) return TRELK_E_USB_INIT;
    auto* h = static_cast<libusb_device_handle*>(ctx->handle);
    // The result is ignored on purpose of flow: if the driver still holds the interface, the claim
    // below fails and reports it. Platforms without this query return an error rather than 1 and
    // skip the detach.
    if (seam().kernel_driver_active(h, 0) == 1) (void)seam().detach_kernel_driver(h, 0);
    if (seam().claim_interface(h, 0) != 0) return TRELK_E_USB_INIT;
    libusb_config_descriptor* cfg = nullptr;
    if (seam().get_active_config_descriptor(seam().get_device(h), &cfg) != 0 || !cfg)
        return TRELK_E_USB_INIT;
    for (int i = 0; i < cfg->bNumInterfaces; ++i) {
        const libusb_interface& itf = cfg->interface[i];
        for (int a = 0; a < itf.num_altsetting; ++a) {
            const libusb_interface_descriptor& alt = itf.altsetting[a];
            for (int e = 0; e < alt.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& ep = alt.endpoint[e];
                // The low two bits of bmAttributes give the transfer type. Bit 7 of the address
                // gives the direction: 0x82 is stored as ep_in, 0x01 as ep_out. With several bulk
                // endpoints in one direction, the last one walked is kept.
                if ((ep.bmAttributes & 3) != LIBUSB_TRANSFER_TYPE_BULK) continue;
                if (ep.bEndpointAddress & 0x80)
                    ctx->ep_in = ep.bEndpointAddress;
                else
                    ctx->ep_out = ep.bEndpointAddress;
            }
        }
    }
    seam().free_config_descriptor(cfg);
    return TRELK_OK;
}

// Works on a partly opened context and can be repeated, since each pointer is tested and then
// cleared. The handle must be closed before the library context it belongs to.
int trelk_libusb_close(TrelkContext* ctx) {
    if (!ctx) return TRELK_E_NULL_PTR;
    if (ctx->handle) {
        auto* h = static_cast<libusb_device_handle*>(ctx->handle);
        (void)seam().release_interface(h, 0);
        seam().close(h);
        ctx->handle = nullptr;
    }
    if (ctx->usb_ctx) {
        seam().exit(static_cast<libusb_context*>(ctx->usb_ctx));
        ctx->usb_ctx = nullptr;
    }
    ctx->ep_out = 0;
    ctx->ep_in = 0;
    return TRELK_OK;
}

}  // extern "C"
