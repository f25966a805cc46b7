/* The libusb calls of the libusb transport, as a table of function pointers.
 *
 * The transport never calls libusb directly: every call goes through the table
 * returned by trelk_usb_seam(). By default it points at the real libusb-1.0.
 * Tests install a replacement table (trelk_usb_seam_install) to script the
 * library's answers; the shipped program never does, and nothing reads the
 * environment to select one. Opaque libusb objects (libusb_context,
 * libusb_device, libusb_device_handle) are only handed back to the table, so a
 * replacement may use any pointers of its own for them.
 */
#ifndef TRELK_USB_SEAM_H
#define TRELK_USB_SEAM_H

#include <stdint.h>
#include <sys/types.h>

#include <libusb-1.0/libusb.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TrelkUsbSeam {
    int (*init)(libusb_context** ctx);
    void (*exit)(libusb_context* ctx);
    ssize_t (*get_device_list)(libusb_context* ctx, libusb_device*** list);
    void (*free_device_list)(libusb_device** list, int unref_devices);
    int (*get_device_descriptor)(libusb_device* dev, struct libusb_device_descriptor* desc);
    uint8_t (*get_bus_number)(libusb_device* dev);
    uint8_t (*get_port_number)(libusb_device* dev);
    uint8_t (*get_device_address)(libusb_device* dev);
    int (*open)(libusb_device* dev, libusb_device_handle** handle);
    void (*close)(libusb_device_handle* handle);
    /* The device behind an open handle (for its active configuration). */
    libusb_device* (*get_device)(libusb_device_handle* handle);
    int (*kernel_driver_active)(libusb_device_handle* handle, int interface_number);
    int (*detach_kernel_driver)(libusb_device_handle* handle, int interface_number);
    int (*claim_interface)(libusb_device_handle* handle, int interface_number);
    int (*release_interface)(libusb_device_handle* handle, int interface_number);
    int (*get_active_config_descriptor)(libusb_device* dev,
                                        struct libusb_config_descriptor** config);
    void (*free_config_descriptor)(struct libusb_config_descriptor* config);
    int (*bulk_transfer)(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                         int length, int* transferred, unsigned int timeout);
    /* Human-readable text of a libusb error code (libusb_strerror). */
    const char* (*strerror)(int code);
} TrelkUsbSeam;

/* The table pointing at the real libusb-1.0. */
const TrelkUsbSeam* trelk_usb_seam_default(void);

/* The table in use. */
const TrelkUsbSeam* trelk_usb_seam(void);

/* Test use only: makes `seam` the table in use (NULL restores the default) and
 * returns the one used before. The table must outlive its use; not thread-safe,
 * install it before any device work. */
const TrelkUsbSeam* trelk_usb_seam_install(const TrelkUsbSeam* seam);

#ifdef __cplusplus
}
#endif

#endif /* TRELK_USB_SEAM_H */
