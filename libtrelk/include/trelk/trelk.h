/* libtrelk core: USB transports, AWUC/AWUS containers, FEL and FES requests.
 *
 * Every function returns 0 on success or a negative error code (TRELK_E_*), unless said
 * otherwise. Heap memory handed out (scan arrays, texts) comes from the C allocator and is
 * released with free(). The only process-wide state is the backend value.
 */
#ifndef TRELK_TRELK_H
#define TRELK_TRELK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. -24 (a FEL request outside FEL mode) has no name of its own on purpose. */
enum {
    TRELK_OK = 0,
    TRELK_E_INVALID_PARAM = -1,
    TRELK_E_NULL_PTR = -2,
    TRELK_E_MEMORY = -3,
    TRELK_E_NOT_SUPPORTED = -4,
    TRELK_E_USB_INIT = -10,
    TRELK_E_USB_DEVICE_NOT_FOUND = -11,
    TRELK_E_USB_OPEN = -12,
    TRELK_E_USB_TRANSFER = -13,
    TRELK_E_USB_TIMEOUT = -14,
    TRELK_E_USB_WRONG_DRIVER = -15,
    TRELK_E_PROTOCOL = -20,
    TRELK_E_INVALID_RESPONSE = -21,
    TRELK_E_UNEXPECTED_STATUS = -22,
    TRELK_E_NOT_FEL_MODE = -24,
    TRELK_E_INVALID_STATE = -30,
    TRELK_E_INVALID_DEVICE_MODE = -31,
    TRELK_E_OPERATION_FAILED = -32,
    TRELK_E_DEVICE_BUSY = -33,
    TRELK_E_DEVICE_NOT_READY = -34,
    TRELK_E_FLASH_ACCESS = -40,
    TRELK_E_FLASH_SIZE_PROBE = -41,
    TRELK_E_FLASH_SET_ON_OFF = -42,
    TRELK_E_VERIFICATION = -50,
    TRELK_E_CRC_MISMATCH = -51,
    TRELK_E_FILE_OPEN = -60,
    TRELK_E_FILE_READ = -61,
    TRELK_E_FILE_WRITE = -62,
    TRELK_E_FILE_SIZE = -63
};

#define TRELK_VENDOR_ID 0x1F3Au
#define TRELK_PRODUCT_ID 0xEFE8u

/* Backend values: only LIBUSB selects the libusb transport. */
enum { TRELK_BACKEND_AUTO = 0, TRELK_BACKEND_LIBUSB = 1, TRELK_BACKEND_WINUSB = 2 };

/* Raw device modes of the FEL verify reply. */
enum {
    TRELK_MODE_NULL = 0,
    TRELK_MODE_FEL = 1,
    TRELK_MODE_SRV = 2,
    TRELK_MODE_UPDATE_COOL = 3,
    TRELK_MODE_UPDATE_HOT = 4
};

/* One device being used; the caller zero-fills it before the first call. */
typedef struct TrelkContext {
    void* handle;      /* libusb device handle, or the device-interface file handle */
    void* usb_ctx;     /* libusb library context (libusb transport only) */
    char* device_path; /* device-interface path, C allocator, owned (winusb transport only) */
    uint32_t ep_out;   /* bulk OUT endpoint (libusb transport only) */
    uint32_t ep_in;    /* bulk IN endpoint (libusb transport only) */
    uint8_t verify_reply[32]; /* last FEL verify reply: chip id u32 @8, mode u16 @16 */
} TrelkContext;

#pragma pack(push, 1)
/* One scan entry, 6 bytes on the wire of the API. */
typedef struct ScannedDevice {
    uint8_t bus;
    uint8_t port;
    uint16_t vendor_id;
    uint16_t product_id;
} ScannedDevice;
#pragma pack(pop)

/* One device of a located scan: the bus and port trelk_scan lists it by (what trelk_open takes)
 * and where it is plugged in: its bus number and the port on its hub. Unlike an address or a
 * position in an enumeration, a device keeps that location while it stays plugged in, also
 * when it leaves the bus and comes back in another mode. */
typedef struct TrelkLocatedDevice {
    uint8_t bus;
    uint8_t port;
    uint8_t located; /* 1 when the location is known, 0 when the transport can't tell */
    uint8_t location_bus;
    uint8_t location_port;
} TrelkLocatedDevice;

/* One detailed scan entry, 24 bytes. */
typedef struct TrelkScanDetail {
    uint16_t vendor_id;
    uint16_t product_id;
    uint32_t bus;
    uint32_t address;
    uint8_t port;
    uint8_t reserved[3];
    char* path; /* C allocator, owned by the caller */
} TrelkScanDetail;

/* Answer of the FES verify requests; flag 0x6A617603 means valid. */
typedef struct FesVerifyReply {
    uint32_t flag;
    uint32_t fes_crc;
    uint32_t media_crc;
} FesVerifyReply;
#define TRELK_FES_VERIFY_VALID 0x6A617603u

/* A transport: eight operations, in this order. */
typedef struct TrelkBackendOps {
    int (*send)(void* handle, uint8_t endpoint, const void* data, int64_t length);
    int (*recv)(void* handle, uint8_t endpoint, void* buffer, int64_t length);
    int (*open_first)(TrelkContext* ctx);
    int (*open)(TrelkContext* ctx, uint8_t bus, uint8_t port);
    int (*scan)(ScannedDevice** out, size_t* count);
    int (*scan_detailed)(TrelkScanDetail** out, size_t* count);
    int (*claim)(TrelkContext* ctx);
    int (*close)(TrelkContext* ctx);
} TrelkBackendOps;

/* libusb transport */
int trelk_libusb_send(void* handle, uint8_t endpoint, const void* data, int64_t length);
int trelk_libusb_recv(void* handle, uint8_t endpoint, void* buffer, int64_t length);
int trelk_libusb_open_first(TrelkContext* ctx);
int trelk_libusb_open(TrelkContext* ctx, uint8_t bus, uint8_t port);
int trelk_libusb_scan(ScannedDevice** out, size_t* count);
int trelk_libusb_scan_detailed(TrelkScanDetail** out, size_t* count);
int trelk_libusb_claim(TrelkContext* ctx);
int trelk_libusb_close(TrelkContext* ctx);
/* libusb's bus number and port number are a location already. */
int trelk_libusb_scan_located(TrelkLocatedDevice** out, size_t* count);
extern const TrelkBackendOps trelk_libusb_backend;

/* Windows device-interface transport (Linux: usbfs, see devif_shim.h) */
int trelk_winusb_send(void* handle, uint8_t endpoint, const void* data, int64_t length);
int trelk_winusb_recv(void* handle, uint8_t endpoint, void* buffer, int64_t length);
int trelk_winusb_open_first(TrelkContext* ctx);
int trelk_winusb_open(TrelkContext* ctx, uint8_t bus, uint8_t port);
int trelk_winusb_scan(ScannedDevice** out, size_t* count);
int trelk_winusb_scan_detailed(TrelkScanDetail** out, size_t* count);
int trelk_winusb_claim(TrelkContext* ctx);
int trelk_winusb_close(TrelkContext* ctx);
/* The shim's location when its table has one; else the bus-number property and the hub port of
 * the location information or location paths (never the address, which changes). */
int trelk_winusb_scan_located(TrelkLocatedDevice** out, size_t* count);
extern const TrelkBackendOps trelk_winusb_backend;
/* 1 when the lower-cased path contains "vid_1f3a&pid_efe8", else 0 (also for NULL/""). */
int trelk_winusb_path_matches(const char* path);
/* Hub port of the interface at `index` of an enumeration (devif_shim.h): location information
 * "Port_#N", else the last "#USB(N)" of the first location path, else the address property
 * (when at most 255); 0 when none of them gives one. */
typedef struct TrelkDevifSet TrelkDevifSet;
uint32_t trelk_winusb_port_number(TrelkDevifSet* set, uint32_t index);

/* Backend choice: 0 auto, 1 libusb, 2 winusb; above 2 gives -1 and keeps the value. */
int trelk_set_backend(uint32_t value);

/* Dispatchers: libusb table when the backend value is exactly 1, the Windows table otherwise. */
int trelk_usb_send(void* handle, uint8_t endpoint, const void* data, int64_t length);
int trelk_usb_recv(void* handle, uint8_t endpoint, void* buffer, int64_t length);
int trelk_open(TrelkContext* ctx, uint8_t bus, uint8_t port);
int trelk_scan(ScannedDevice** out, size_t* count);
int trelk_claim(TrelkContext* ctx);
int trelk_close(TrelkContext* ctx);
/* The devices of trelk_scan, in its order and with its codes, each with its location. */
int trelk_scan_located(TrelkLocatedDevice** out, size_t* count);

/* Time-out of each bulk transfer of both transports, in milliseconds. It belongs to the calling
 * thread: a request that must not wait long (a poll) shortens it around itself. 0 restores the
 * default. Returns the value in force before. */
#define TRELK_TRANSFER_TIMEOUT_MS 60000u
unsigned trelk_set_transfer_timeout(unsigned milliseconds);
unsigned trelk_transfer_timeout(void);

/* Called with every piece just before it is sent ("SEND") and just after it arrived ("RECV"). */
void trelk_trace(const void* buffer, int64_t length, const char* direction);

/* AWUC/AWUS containers */
int trelk_send_request(TrelkContext* ctx, uint8_t request, uint32_t length);
int trelk_read_status(TrelkContext* ctx); /* negative code, or the status byte 0..255 */
int trelk_usb_read(TrelkContext* ctx, void* buffer, uint32_t length);
int trelk_usb_write(TrelkContext* ctx, const void* data, uint32_t length);

/* FEL requests */
int trelk_fel_request(TrelkContext* ctx, uint16_t command, uint32_t address, uint32_t length);
int trelk_fel_status(TrelkContext* ctx); /* negative code, or status byte 4 */
int trelk_fel_verify(TrelkContext* ctx);
int trelk_fel_exec(TrelkContext* ctx, uint32_t address);
int trelk_fel_read(TrelkContext* ctx, uint32_t address, void* buffer, int64_t length);
int trelk_fel_write(TrelkContext* ctx, uint32_t address, const void* data, int64_t length);
uint16_t trelk_get_mode(const TrelkContext* ctx);
const char* trelk_mode_name(const TrelkContext* ctx);

/* FES requests (device in mode 2 only) */
enum { TRELK_FES_DIR_SEND = 0, TRELK_FES_DIR_RECV = 1, TRELK_FES_DIR_NONE = 2 };
int trelk_fes_command(TrelkContext* ctx, int direction, uint16_t command, const void* params,
                      size_t params_length, void* data, int64_t data_length);
int trelk_fes_transfer(TrelkContext* ctx, uint16_t command, const void* data, int64_t length,
                       uint32_t address, uint32_t data_type);
int trelk_fes_download(TrelkContext* ctx, const void* data, int64_t length, uint32_t address,
                       uint32_t data_type);
int trelk_fes_flash_set(TrelkContext* ctx, int on);
int trelk_fes_query_storage(TrelkContext* ctx, uint32_t* out);
int trelk_fes_flash_size_probe(TrelkContext* ctx, uint32_t* out);
int trelk_fes_query_secure(TrelkContext* ctx, uint32_t* out);
int trelk_fes_verify_value(TrelkContext* ctx, uint32_t address, uint64_t length,
                           FesVerifyReply* out);
int trelk_fes_verify_status(TrelkContext* ctx, uint32_t tag, FesVerifyReply* out);
int trelk_fes_tool_mode(TrelkContext* ctx, uint32_t tool_mode, uint32_t next_mode);
/* 1 when a data-type value addresses bytes ((value & 0x7FFF) != 0), 0 for 512-byte sectors. */
int trelk_fes_data_type_is_byte_addressed(uint32_t data_type);

#ifdef __cplusplus
}
#endif

#endif /* TRELK_TRELK_H */
