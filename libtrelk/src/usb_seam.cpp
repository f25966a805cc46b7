// The libusb call table: real libusb by default, a scripted one in tests.
#include "trelk/usb_seam.h"

namespace {

// Keeps one pointer to a table of USB functions, which starts at real libusb and can be swapped
// for another table. The entries are matched to the fields of TrelkUsbSeam by position, so the two
// orders must agree.
const TrelkUsbSeam kRealLibusb = {
    libusb_init,
    libusb_exit,
    libusb_get_device_list,
    libusb_free_device_list,
    libusb_get_device_descriptor,
    libusb_get_bus_number,
    libusb_get_port_number,
    libusb_get_device_address,
    libusb_open,
    libusb_close,
    libusb_get_device,
    libusb_kernel_driver_active,
    libusb_detach_kernel_driver,
    libusb_claim_interface,
    libusb_release_interface,
    libusb_get_active_config_descriptor,
    libusb_free_config_descriptor,
    libusb_bulk_transfer,
    libusb_strerror,
};

const TrelkUsbSeam* g_seam = &kRealLibusb;

}  // namespace

extern "C" {

const TrelkUsbSeam* trelk_usb_seam_default(void) {
    return &kRealLibusb;
}

const TrelkUsbSeam* trelk_usb_seam(void) {
    return g_seam;
}

// Null brings real libusb back. Only the pointer is kept, so the table must outlive its use.
const TrelkUsbSeam* trelk_usb_seam_install(const TrelkUsbSeam* seam) {
    const TrelkUsbSeam* previous = g_seam;
    g_seam = seam ? seam : &kRealLibusb;
    return previous;
}

}  // extern "C"
