// Windows device-interface transport; the OS is reached only through the devif shim.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "trelk/devif_shim.h"
#include "trelk/trelk.h"

namespace {

constexpr std::int64_t kSendPiece = 131072;

const TrelkDevifShim& shim() {
    return *trelk_devif_shim();
}

// Closes the enumeration on every way out.
struct SetGuard {
    TrelkDevifSet* set;
    ~SetGuard() {
        if (set) shim().enum_close(set);
    }
};

enum class Detail { Match, NoMatch, NoMemory };

// Reads the path of the interface at `index` and applies the path test. On a match with
// `keep`, the C-allocated path is handed over.
Detail read_detail(TrelkDevifSet* set, std::uint32_t index, char** keep) {
    const std::uint32_t size = shim().detail_size(set, index);
    if (size == 0) return Detail::NoMatch;
    char* path = static_cast<char*>(std::calloc(size + 1, 1));
    if (!path) return Detail::NoMemory;
    if (!shim().detail_path(set, index, path, size) || !trelk_winusb_path_matches(path)) {
        std::free(path);
        return Detail::NoMatch;
    }
    if (keep)
        *keep = path;
    else
        std::free(path);
    return Detail::Match;
}

// Counts matching interfaces: >= 0, or a negative code.
long count_matching(TrelkDevifSet* set) {
    long n = 0;
    for (std::uint32_t i = 0; shim().enum_interface(set, i); ++i) {
        const Detail d = read_detail(set, i, nullptr);
        if (d == Detail::NoMemory) return TRELK_E_MEMORY;
        if (d == Detail::Match) ++n;
    }
    return n;
}

bool read_u32_property(TrelkDevifSet* set, std::uint32_t index, int property, std::uint32_t& out) {
    std::uint32_t value = 0, returned = 0;
    if (!shim().get_property(set, index, property, &value, sizeof value, &returned) ||
        returned != sizeof value)
        return false;
    out = value;
    return true;
}

// Decimal number at `p`: accepted when 1..255, at least one digit, followed by one of `ends`
// or the end of the text.
bool port_digits(const char* p, const char* ends, std::uint32_t& out) {
    std::uint32_t v = 0;
    int digits = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        if (v < 1000) v = v * 10 + static_cast<std::uint32_t>(*p - '0');
        ++digits;
        ++p;
    }
    if (digits == 0 || v < 1 || v > 255) return false;
    if (*p != '\0' && !std::strchr(ends, *p)) return false;
    out = v;
    return true;
}

int open_detail_into(TrelkContext* ctx, char* path) {
    std::free(ctx->device_path);
    ctx->device_path = path;
    return TRELK_OK;
}

// The hub port from the location information ("Port_#N") or the last "#USB(N)" of the first
// location path: 1 found, 0 when the paths say there is none, -1 when neither source tells.
int hub_port(TrelkDevifSet* set, std::uint32_t index, std::uint32_t& port) {
    char buf[513];
    std::uint32_t returned = 0;

    std::memset(buf, 0, sizeof buf);
    if (shim().get_property(set, index, TRELK_DEVIF_PROP_LOCATION_INFORMATION, buf, 512,
                            &returned) &&
        std::strncmp(buf, "Port_#", 6) == 0 && port_digits(buf + 6, ".", port))
        return 1;

    std::memset(buf, 0, sizeof buf);
    if (shim().get_property(set, index, TRELK_DEVIF_PROP_LOCATION_PATHS, buf, 512, &returned)) {
        // Only the first path; walk its "#" pieces from the end.
        while (char* piece = std::strrchr(buf, '#')) {
            if (std::strncmp(piece, "#USB(", 5) == 0) return port_digits(piece + 5, ")", port);
            *piece = '\0';
        }
    }
    return -1;
}

bool located_by_shim() {
    return shim().location != nullptr;
}

// The shim's location of the interface at `index`, each number within a byte (a port is never 0).
bool shim_location(TrelkDevifSet* set, std::uint32_t index, std::uint8_t& bus, std::uint8_t& port) {
    std::uint32_t b = 0, p = 0;
    if (!shim().location(set, index, &b, &p) || b > 255 || p < 1 || p > 255) return false;
    bus = static_cast<std::uint8_t>(b);
    port = static_cast<std::uint8_t>(p);
    return true;
}

// Where a Windows-shaped shim's device is plugged in: its bus-number property and its hub port.
// The address is no location: it changes whenever the device comes back.
bool property_location(TrelkDevifSet* set, std::uint32_t index, std::uint8_t& bus,
                       std::uint8_t& port) {
    std::uint32_t b = 0, p = 0;
    if (!read_u32_property(set, index, TRELK_DEVIF_PROP_BUS_NUMBER, b) || b > 255 ||
        hub_port(set, index, p) != 1)
        return false;
    bus = static_cast<std::uint8_t>(b);
    port = static_cast<std::uint8_t>(p);
    return true;
}

// The scan entry of the matching interface at `index`: its location when the shim tells it (an
// unknown one as bus 0, port 0, which no open finds), else bus 0 and the index plus one.
ScannedDevice listed(TrelkDevifSet* set, std::uint32_t index) {
    ScannedDevice d{};
    if (located_by_shim()) {
        if (!shim_location(set, index, d.bus, d.port)) d.bus = d.port = 0;
    } else {
        d.bus = 0;
        d.port = static_cast<std::uint8_t>(index + 1);
    }
    d.vendor_id = TRELK_VENDOR_ID;
    d.product_id = TRELK_PRODUCT_ID;
    return d;
}

// Hands each matching interface, in index order, to `take` until `wanted` were taken; with
// `paths`, `take` gets a heap copy of the device path (to keep or free), else null. The number
// taken, or -1 when an allocation failed.
template <class Take>
long take_matching(TrelkDevifSet* set, long wanted, bool paths, Take take) {
    long taken = 0;
    for (std::uint32_t i = 0; taken < wanted && shim().enum_interface(set, i); ++i) {
        char* path = nullptr;
        const Detail d = read_detail(set, i, paths ? &path : nullptr);
        if (d == Detail::NoMemory) return -1;
        if (d != Detail::Match) continue;
        take(i, static_cast<size_t>(taken), path);
        ++taken;
    }
    return taken;
}

// One zero-filled `Entry` per matching interface, in index order, filled by `fill`; no match is
// "not found", as the plain scan reports it.
template <class Entry, class Fill>
int scan_matching(Entry** out, size_t* count, Fill fill) {
    if (!out || !count) return TRELK_E_NULL_PTR;
    *out = nullptr;
    *count = 0;
    SetGuard g{shim().enum_open()};
    if (!g.set) return TRELK_E_USB_INIT;
    const long wanted = count_matching(g.set);
    if (wanted < 0) return static_cast<int>(wanted);
    if (wanted == 0) return TRELK_E_USB_DEVICE_NOT_FOUND;
    auto* arr = static_cast<Entry*>(std::calloc(static_cast<size_t>(wanted), sizeof(Entry)));
    if (!arr) return TRELK_E_MEMORY;
    const long filled = take_matching(
        g.set, wanted, false, [&](std::uint32_t i, size_t n, char*) { fill(g.set, i, arr[n]); });
    if (filled < 0) {
        std::free(arr);
        return TRELK_E_MEMORY;
    }
    *out = arr;
    *count = static_cast<size_t>(filled);
    return TRELK_OK;
}

// Opens the one matching device at (bus, port) by the shim's locations. Two devices there
// (behind different hubs, say) are refused rather than one of them guessed.
int open_located(TrelkContext* ctx, TrelkDevifSet* set, std::uint8_t bus, std::uint8_t port) {
    char* chosen = nullptr;
    for (std::uint32_t i = 0; shim().enum_interface(set, i); ++i) {
        std::uint8_t b = 0, p = 0;
        if (!shim_location(set, i, b, p) || b != bus || p != port) continue;
        char* path = nullptr;
        const Detail d = read_detail(set, i, &path);
        if (d == Detail::NoMemory) {
            std::free(chosen);
            return TRELK_E_MEMORY;
        }
        if (d != Detail::Match) continue;
        if (chosen) {
            std::free(chosen);
            std::free(path);
            return TRELK_E_INVALID_PARAM;
        }
        chosen = path;
    }
    if (!chosen) return TRELK_E_USB_DEVICE_NOT_FOUND;
    return open_detail_into(ctx, chosen);
}

}  // namespace

extern "C" {

int trelk_winusb_path_matches(const char* path) {
    if (!path || !*path) return 0;
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "vid_%04x&pid_%04x", TRELK_VENDOR_ID, TRELK_PRODUCT_ID);
    const size_t n = std::strlen(path);
    char* lower = static_cast<char*>(std::malloc(n + 1));
    if (!lower) return 0;
    for (size_t i = 0; i <= n; ++i)
        lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(path[i])));
    const int hit = std::strstr(lower, wanted) != nullptr;
    std::free(lower);
    return hit;
}

uint32_t trelk_winusb_port_number(TrelkDevifSet* set, uint32_t index) {
    std::uint32_t port = 0;
    const int from_location = hub_port(set, index, port);
    if (from_location == 1) return port;
    if (from_location == 0) return 0;

    std::uint32_t address = 0;
    if (read_u32_property(set, index, TRELK_DEVIF_PROP_ADDRESS, address) && address <= 255)
        return address;
    return 0;
}

int trelk_winusb_send(void* handle, uint8_t endpoint, const void* data, int64_t length) {
    (void)endpoint;
    if (!handle || !data || length < 1) return TRELK_E_NULL_PTR;
    auto* p = static_cast<unsigned char*>(const_cast<void*>(data));
    int64_t remaining = length;
    while (remaining > 0) {
        const auto piece = static_cast<std::uint32_t>(std::min(remaining, kSendPiece));
        trelk_trace(p, piece, "SEND");
        std::uint32_t moved = 0;
        if (!shim().device_control(handle, TRELK_DEVIF_IOCTL_SEND, p, piece, &moved) || moved == 0)
            return TRELK_E_USB_TRANSFER;
        moved = std::min(moved, piece);
        p += moved;
        remaining -= moved;
    }
    return TRELK_OK;
}

int trelk_winusb_recv(void* handle, uint8_t endpoint, void* buffer, int64_t length) {
    (void)endpoint;
    if (!handle || !buffer || length < 1) return TRELK_E_NULL_PTR;
    const auto ask = static_cast<std::uint32_t>(std::min<int64_t>(length, 0xFFFFFFFF));
    std::uint32_t moved = 0;
    if (!shim().device_control(handle, TRELK_DEVIF_IOCTL_RECV, buffer, ask, &moved) || moved == 0)
        return TRELK_E_USB_TRANSFER;
    trelk_trace(buffer, std::min(moved, ask), "RECV");
    return TRELK_OK;
}

int trelk_winusb_open(TrelkContext* ctx, uint8_t bus, uint8_t port) {
    if (!ctx) return TRELK_E_NULL_PTR;
    SetGuard g{shim().enum_open()};
    if (!g.set) return TRELK_E_USB_INIT;
    if (port == 0) return TRELK_E_USB_DEVICE_NOT_FOUND;
    if (located_by_shim()) return open_located(ctx, g.set, bus, port);
    // The Windows way: the bus is not used, the port is the interface's index plus one.
    const std::uint32_t index = static_cast<std::uint32_t>(port) - 1;
    if (!shim().enum_interface(g.set, index)) return TRELK_E_USB_DEVICE_NOT_FOUND;
    char* path = nullptr;
    switch (read_detail(g.set, index, &path)) {
        case Detail::Match:
            return open_detail_into(ctx, path);
        case Detail::NoMemory:
            return TRELK_E_MEMORY;
        case Detail::NoMatch:
            break;
    }
    return TRELK_E_USB_DEVICE_NOT_FOUND;
}

int trelk_winusb_open_first(TrelkContext* ctx) {
    if (!ctx) return TRELK_E_NULL_PTR;
    SetGuard g{shim().enum_open()};
    if (!g.set) return TRELK_E_USB_INIT;
    for (std::uint32_t i = 0; shim().enum_interface(g.set, i); ++i) {
        char* path = nullptr;
        switch (read_detail(g.set, i, &path)) {
            case Detail::Match:
                return open_detail_into(ctx, path);
            case Detail::NoMemory:
                return TRELK_E_MEMORY;
            case Detail::NoMatch:
                break;
        }
    }
    return TRELK_E_USB_DEVICE_NOT_FOUND;
}

int trelk_winusb_scan(ScannedDevice** out, size_t* count) {
    return scan_matching(out, count, [](TrelkDevifSet* set, std::uint32_t i, ScannedDevice& e) {
        e = listed(set, i);
    });
}

int trelk_winusb_scan_located(TrelkLocatedDevice** out, size_t* count) {
    return scan_matching(
        out, count, [](TrelkDevifSet* set, std::uint32_t i, TrelkLocatedDevice& e) {
            const ScannedDevice entry = listed(set, i);
            e.bus = entry.bus;
            e.port = entry.port;
            e.located =
                (located_by_shim() ? shim_location(set, i, e.location_bus, e.location_port)
                                   : property_location(set, i, e.location_bus, e.location_port))
                    ? 1
                    : 0;
            if (!e.located) e.location_bus = e.location_port = 0;
        });
}

int trelk_winusb_scan_detailed(TrelkScanDetail** out, size_t* count) {
    if (!out || !count) return TRELK_E_NULL_PTR;
    *out = nullptr;
    *count = 0;
    SetGuard g{shim().enum_open()};
    if (!g.set) return TRELK_E_USB_INIT;
    const long wanted = count_matching(g.set);
    if (wanted < 0) return static_cast<int>(wanted);
    if (wanted == 0) return TRELK_OK;
    auto* arr = static_cast<TrelkScanDetail*>(
        std::calloc(static_cast<size_t>(wanted), sizeof(TrelkScanDetail)));
    if (!arr) return TRELK_E_MEMORY;
    size_t kept = 0;
    const long filled =
        take_matching(g.set, wanted, true, [&](std::uint32_t i, size_t n, char* path) {
            TrelkScanDetail& e = arr[n];
            e.vendor_id = TRELK_VENDOR_ID;
            e.product_id = TRELK_PRODUCT_ID;
            (void)read_u32_property(g.set, i, TRELK_DEVIF_PROP_BUS_NUMBER, e.bus);
            (void)read_u32_property(g.set, i, TRELK_DEVIF_PROP_ADDRESS, e.address);
            const std::uint32_t port = trelk_winusb_port_number(g.set, i);
            e.port = port < 256 ? static_cast<std::uint8_t>(port) : 0;
            e.path = path;
            kept = n + 1;
        });
    if (filled < 0) {
        for (size_t j = 0; j < kept; ++j) std::free(arr[j].path);
        std::free(arr);
        return TRELK_E_MEMORY;
    }
    *out = arr;
    *count = static_cast<size_t>(filled);
    return TRELK_OK;
}

int trelk_winusb_claim(TrelkContext* ctx) {
    if (!ctx || !ctx->device_path) return TRELK_E_NULL_PTR;
    ctx->handle = shim().create_file(ctx->device_path);
    return ctx->handle == TRELK_DEVIF_INVALID_HANDLE ? TRELK_E_USB_OPEN : TRELK_OK;
}

int trelk_winusb_close(TrelkContext* ctx) {
    if (!ctx) return TRELK_E_NULL_PTR;
    if (ctx->handle && ctx->handle != TRELK_DEVIF_INVALID_HANDLE) shim().close_handle(ctx->handle);
    ctx->handle = nullptr;
    std::free(ctx->device_path);
    ctx->device_path = nullptr;
    return TRELK_OK;
}

}  // extern "C"
