/* The device-interface shim under the "winusb" transport.
 *
 * The transport is written against the Windows USB device interface: enumerate
 * the present USB device interfaces by index, read each one's device path and
 * a few device properties, open the path and move bytes with two device-control
 * requests. This table is that surface. The default implementation on Linux is
 * usbfs: it lists the 1F3A:EFE8 devices under /sys/bus/usb/devices (sorted by
 * sysfs name), gives each the path
 *     \\?\usb#vid_1f3a&pid_efe8#<sysfs name>#/dev/bus/usb/BBB/DDD
 * opens and claims interface 0 of that node (detaching a kernel driver), and
 * turns the send/receive codes into USBDEVFS_BULK on the bulk OUT/IN endpoints
 * of the active configuration (read from the sysfs `descriptors` file). It also
 * tells each device's location (bus number and hub port), so the transport names
 * and opens devices by where they are plugged in, not by their position in the
 * enumeration, which shifts whenever another device comes or goes.
 * Tests install a replacement table with trelk_devif_shim_install; the shipped
 * program never does.
 */
#ifndef TRELK_DEVIF_SHIM_H
#define TRELK_DEVIF_SHIM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An open device path (a Windows file handle in shape). */
typedef void* TrelkDevifHandle;
#define TRELK_DEVIF_INVALID_HANDLE ((TrelkDevifHandle)(intptr_t)-1)

/* One enumeration of the present USB device interfaces. Opaque to the transport: each shim
 * casts its own state to this pointer type (the library never defines the struct). */
typedef struct TrelkDevifSet TrelkDevifSet;

/* Device properties of an interface's device. */
enum TrelkDevifProperty {
    TRELK_DEVIF_PROP_BUS_NUMBER = 0, /* u32 (4 bytes) */
    TRELK_DEVIF_PROP_ADDRESS = 1,    /* u32 (4 bytes) */
    TRELK_DEVIF_PROP_LOCATION_INFORMATION =
        2,                              /* NUL-terminated text, e.g. "Port_#0004.Hub_#0001" */
    TRELK_DEVIF_PROP_LOCATION_PATHS = 3 /* NUL-terminated texts, ended by an empty one */
};

/* Device-control codes of the transport. */
#define TRELK_DEVIF_IOCTL_SEND 0x22201Eu
#define TRELK_DEVIF_IOCTL_RECV 0x222021u

typedef struct TrelkDevifShim {
    /* Starts an enumeration of the present USB device interfaces; NULL on failure. */
    TrelkDevifSet* (*enum_open)(void);
    void (*enum_close)(TrelkDevifSet* set);
    /* 1 when an interface exists at `index`, 0 when there are no more. */
    int (*enum_interface)(TrelkDevifSet* set, uint32_t index);
    /* Bytes needed for the interface's device path including its NUL; 0 when it has none. */
    uint32_t (*detail_size)(TrelkDevifSet* set, uint32_t index);
    /* Copies the NUL-terminated device path into `path` (`size` bytes); 1 success, 0 failure. */
    int (*detail_path)(TrelkDevifSet* set, uint32_t index, char* path, uint32_t size);
    /* Reads one property (enum TrelkDevifProperty) into `buf` (`size` bytes); *returned gets
     * the property's length in bytes. 1 success, 0 failure (missing, or too small a buffer). */
    int (*get_property)(TrelkDevifSet* set, uint32_t index, int property, void* buf, uint32_t size,
                        uint32_t* returned);
    /* Opens a device path for reading and writing; TRELK_DEVIF_INVALID_HANDLE on failure. */
    TrelkDevifHandle (*create_file)(const char* path);
    /* Device-control request without input buffer: `out`/`out_length` is the data to send
     * (TRELK_DEVIF_IOCTL_SEND) or the buffer to fill (TRELK_DEVIF_IOCTL_RECV); *bytes_returned
     * gets the bytes moved. Nonzero on success, 0 on failure. */
    int (*device_control)(TrelkDevifHandle handle, uint32_t code, void* out, uint32_t out_length,
                          uint32_t* bytes_returned);
    void (*close_handle)(TrelkDevifHandle handle);
    /* Optional (NULL in a Windows-shaped table): where the interface's device is plugged in,
     * its bus number and the port on its hub, which the device keeps while it stays plugged
     * in, also across a re-enumeration. 1 when known, 0 otherwise. With it, the transport
     * lists and opens devices by this location instead of by enumeration index. */
    int (*location)(TrelkDevifSet* set, uint32_t index, uint32_t* bus, uint32_t* port);
} TrelkDevifShim;

/* The platform's table (usbfs on Linux). */
const TrelkDevifShim* trelk_devif_shim_default(void);

/* The table in use. */
const TrelkDevifShim* trelk_devif_shim(void);

/* Test use only: makes `shim` the table in use (NULL restores the default) and returns the one
 * used before. Not thread-safe; install it before any device work. */
const TrelkDevifShim* trelk_devif_shim_install(const TrelkDevifShim* shim);

/* Test use only: where the usbfs implementation looks (defaults "/sys/bus/usb/devices" and
 * "/dev/bus/usb"); NULL keeps a root as it is. Texts are copied. */
void trelk_devif_usbfs_set_roots(const char* sysfs_usb_devices, const char* dev_bus_usb);

#ifdef __cplusplus
}
#endif

#endif /* TRELK_DEVIF_SHIM_H */
