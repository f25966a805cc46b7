// Backend choice, the dispatchers and the trace hook.
#include <cstddef>
#include <cstdint>

#include "trelk/trelk.h"

// Routes device calls to one of two transports through tables of function pointers.
// trelk_set_backend stores the choice, ops() turns it into a table again at every call, and a
// dispatcher that finds its slot null answers TRELK_E_NOT_SUPPORTED instead of jumping through it.
// The choice is shared by the whole process, while the transfer timeout belongs to the calling
// thread. The assertions pin the byte layout of the shared structs, so a change of field order or
// padding stops the build.
static_assert(sizeof(ScannedDevice) == 6, "scan entries are 6 packed bytes");
static_assert(offsetof(ScannedDevice, port) == 1 && offsetof(ScannedDevice, vendor_id) == 2 &&
              offsetof(ScannedDevice, product_id) == 4);
static_assert(sizeof(TrelkScanDetail) == 24, "detailed scan entries are 24 bytes");
static_assert(offsetof(TrelkScanDetail, bus) == 4 && offsetof(TrelkScanDetail, address) == 8 &&
              offsetof(TrelkScanDetail, port) == 12 && offsetof(TrelkScanDetail, path) == 16);
static_assert(sizeof(FesVerifyReply) == 12);
// Three pointers and 8 more bytes come before verify_reply, which puts it at offset 32 with 8-byte
// pointers.
static_assert(offsetof(TrelkContext, verify_reply) == 3 * sizeof(void*) + 8);

namespace {

// Written once before any device work, only read afterwards.
std::uint32_t g_backend = TRELK_BACKEND_AUTO;

// A new thread starts with the default, whatever other threads have set.
thread_local unsigned t_transfer_timeout = TRELK_TRANSFER_TIMEOUT_MS;

// Just the libusb value selects the libusb table; TRELK_BACKEND_AUTO lands on the winusb one.
const TrelkBackendOps& ops() {
    return g_backend == TRELK_BACKEND_LIBUSB ? trelk_libusb_backend : trelk_winusb_backend;
}

}  // namespace

extern "C" {

const TrelkBackendOps trelk_libusb_backend = {
    trelk_libusb_send, trelk_libusb_recv,          trelk_libusb_open_first, trelk_libusb_open,
    trelk_libusb_scan, trelk_libusb_scan_detailed, trelk_libusb_claim,      trelk_libusb_close,
};

const TrelkBackendOps trelk_winusb_backend = {
    trelk_winusb_send, trelk_winusb_recv,          trelk_winusb_open_first, trelk_winusb_open,
    trelk_winusb_scan, trelk_winusb_scan_detailed, trelk_winusb_claim,      trelk_winusb_close,
};

int trelk_set_backend(uint32_t value) {
    // A value above the last backend is refused and leaves the earlier choice in force.
    if (value > TRELK_BACKEND_WINUSB) return TRELK_E_INVALID_PARAM;
    g_backend = value;
    return TRELK_OK;
}

int trelk_usb_send(void* handle, uint8_t endpoint, const void* data, int64_t length) {
    auto fn = ops().send;
    return fn ? fn(handle, endpoint, data, length) : TRELK_E_NOT_SUPPORTED;
}

int trelk_usb_recv(void* handle, uint8_t endpoint, void* buffer, int64_t length) {
    auto fn = ops().recv;
    return fn ? fn(handle, endpoint, buffer, length) : TRELK_E_NOT_SUPPORTED;
}

int trelk_open(TrelkContext* ctx, uint8_t bus, uint8_t port) {
    auto fn = ops().open;
    return fn ? fn(ctx, bus, port) : TRELK_E_NOT_SUPPORTED;
}

int trelk_scan(ScannedDevice** out, size_t* count) {
    auto fn = ops().scan;
    return fn ? fn(out, count) : TRELK_E_NOT_SUPPORTED;
}

// Outside the table of eight: both transports always have it.
int trelk_scan_located(TrelkLocatedDevice** out, size_t* count) {
    return g_backend == TRELK_BACKEND_LIBUSB ? trelk_libusb_scan_located(out, count)
                                             : trelk_winusb_scan_located(out, count);
}

int trelk_claim(TrelkContext* ctx) {
    auto fn = ops().claim;
    return fn ? fn(ctx) : TRELK_E_NOT_SUPPORTED;
}

int trelk_close(TrelkContext* ctx) {
    auto fn = ops().close;
    return fn ? fn(ctx) : TRELK_E_NOT_SUPPORTED;
}

// Returns the old value so that a caller can put it back after one unusual transfer. Zero is not
// stored: it brings back the default.
unsigned trelk_set_transfer_timeout(unsigned milliseconds) {
    const unsigned previous = t_transfer_timeout;
    t_transfer_timeout = milliseconds == 0 ? TRELK_TRANSFER_TIMEOUT_MS : milliseconds;
    return previous;
}

unsigned trelk_transfer_timeout(void) {
    return t_transfer_timeout;
}

// A hook for a debugger breakpoint or a future wire log; records nothing.
void trelk_trace(const void* buffer, int64_t length, const char* direction) {
    (void)buffer;
    (void)length;
    (void)direction;
}

}  // extern "C"
