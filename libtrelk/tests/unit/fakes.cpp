/*
 * Replaces the two OS tables that libtrelk calls through, one for libusb and one for the device
 * interface, with functions that work on in-memory state. A test sets results and queued answers
 * in g_usb or g_dev, calls the library, then reads back the counters and recorded transfers. The
 * fixtures must reset that state and install the table before the library runs, and they put the
 * previous table back afterwards. Transfers are recorded before their answer is chosen, so failed
 * ones show up too. The state is global and unlocked, so a test must drive it from one thread at a
 * time.
 */
#include "fakes.hpp"

#include <algorithm>
#include <cstring>

namespace fake {

// ---- libusb ----------------------------------------------------------------------------

namespace {

Libusb g_usb;
// Only the addresses of these tokens matter: they give the library non-null opaque pointers that
// the fakes never read through.
int g_ctx_token;
int g_handle_token;

// Configuration storage handed out by get_active_config_descriptor.
std::vector<std::vector<libusb_endpoint_descriptor>> g_eps;
std::vector<libusb_interface_descriptor> g_alts;
libusb_interface g_itf;
// The config points at g_itf, which points into g_alts, whose entries point into g_eps. Static
// storage keeps that chain of raw pointers valid after f_get_config returns, until the next call
// rebuilds it.
libusb_config_descriptor g_cfg;

// A libusb_device pointer here is really the address of an element of g_usb.devices, so a test
// must not grow or shrink that vector while the library still holds one.
UsbDev* dev_of(libusb_device* d) {
    return reinterpret_cast<UsbDev*>(d);
}

int f_init(libusb_context** ctx) {
    // Counted before the result is chosen, so a failed init raises the counter as well; the
    // context is written only on success.
    ++g_usb.inits;
    if (g_usb.init_rc != 0) return g_usb.init_rc;
    *ctx = reinterpret_cast<libusb_context*>(&g_ctx_token);
    return 0;
}

void f_exit(libusb_context*) {
    ++g_usb.exits;
}

ssize_t f_get_device_list(libusb_context*, libusb_device*** list) {
    ++g_usb.lists;
    if (g_usb.list_fails) return LIBUSB_ERROR_NO_MEM;
    // One slot more than there are devices, for the null that ends a libusb list: two devices give
    // an array of three and a return value of 2.
    auto** arr = new libusb_device*[g_usb.devices.size() + 1];
    for (size_t i = 0; i < g_usb.devices.size(); ++i)
        arr[i] = reinterpret_cast<libusb_device*>(&g_usb.devices[i]);
    arr[g_usb.devices.size()] = nullptr;
    *list = arr;
    return static_cast<ssize_t>(g_usb.devices.size());
}

void f_free_device_list(libusb_device** list, int) {
    ++g_usb.list_frees;
    // Frees just the pointer array. The devices belong to g_usb.devices, so the unref argument has
    // nothing to act on.
    delete[] list;
}

int f_get_device_descriptor(libusb_device* d, libusb_device_descriptor* desc) {
    // A device with descriptor_ok off stays in the list but can't be identified, which lets a test
    // put an unreadable device among readable ones.
    if (!dev_of(d)->descriptor_ok) return LIBUSB_ERROR_IO;
    std::memset(desc, 0, sizeof *desc);
    desc->idVendor = dev_of(d)->vid;
    desc->idProduct = dev_of(d)->pid;
    return 0;
}

uint8_t f_bus(libusb_device* d) {
    return dev_of(d)->bus;
}
uint8_t f_port(libusb_device* d) {
    return dev_of(d)->port;
}
uint8_t f_address(libusb_device* d) {
    return dev_of(d)->address;
}

int f_open(libusb_device* d, libusb_device_handle** h) {
    ++g_usb.opens;
    if (dev_of(d)->open_rc != 0) return dev_of(d)->open_rc;
    // The distance from the start of the vector is the device's index. f_get_device uses it to
    // turn the one shared handle token back into a device.
    g_usb.opened_index = static_cast<int>(dev_of(d) - g_usb.devices.data());
    *h = reinterpret_cast<libusb_device_handle*>(&g_handle_token);
    return 0;
}

void f_close(libusb_device_handle*) {
    ++g_usb.closes;
}

// Answers from opened_index, since the handle carries no information of its own; null until an
// open has succeeded.
libusb_device* f_get_device(libusb_device_handle*) {
    return g_usb.opened_index >= 0
               ? reinterpret_cast<libusb_device*>(&g_usb.devices[g_usb.opened_index])
               : nullptr;
}

int f_kernel_driver_active(libusb_device_handle*, int) {
    return g_usb.kernel_driver_active;
}

int f_detach(libusb_device_handle*, int) {
    ++g_usb.detaches;
    return 0;
}

int f_claim(libusb_device_handle*, int) {
    ++g_usb.claims;
    return g_usb.claim_rc;
}

int f_release(libusb_device_handle*, int) {
    ++g_usb.releases;
    return 0;
}

// Builds the descriptor tree from altsettings on each call. The result replaces the one handed out
// before, so only one configuration can be in use at a time.
int f_get_config(libusb_device*, libusb_config_descriptor** cfg) {
    if (g_usb.config_rc != 0) return g_usb.config_rc;
    g_eps.clear();
    g_alts.clear();
    for (const auto& alt : g_usb.altsettings) {
        std::vector<libusb_endpoint_descriptor> eps;
        for (auto [addr, attr] : alt) {
            libusb_endpoint_descriptor e{};
            e.bEndpointAddress = addr;
            e.bmAttributes = attr;
            eps.push_back(e);
        }
        g_eps.push_back(std::move(eps));
    }
    for (auto& eps : g_eps) {
        libusb_interface_descriptor a{};
        a.bNumEndpoints = static_cast<uint8_t>(eps.size());
        a.endpoint = eps.data();
        g_alts.push_back(a);
    }
    // Taken only after the loop has finished, because push_back may move the elements of g_alts
    // and leave an earlier pointer dangling.
    g_itf.altsetting = g_alts.data();
    g_itf.num_altsetting = static_cast<int>(g_alts.size());
    g_cfg = libusb_config_descriptor{};
    g_cfg.bNumInterfaces = 1;
    g_cfg.interface = &g_itf;
    *cfg = &g_cfg;
    return 0;
}

void f_free_config(libusb_config_descriptor*) {
    // The tree lives in static storage, so there is nothing to delete; the count lets a test
    // compare it with successful reads.
    ++g_usb.config_frees;
}

int f_bulk(libusb_device_handle*, unsigned char ep, unsigned char* data, int length, int* moved,
           unsigned int timeout) {
    BulkCall call{ep, length, {}, timeout};
    // Bit 0x80 of the endpoint address marks an IN transfer. Only OUT bytes are copied, as an IN
    // buffer holds nothing from the caller yet.
    if (!(ep & 0x80)) call.out.assign(data, data + length);
    g_usb.bulk_calls.push_back(std::move(call));
    // Without a script the transfer reports full success, but an IN buffer keeps whatever it held
    // before.
    if (g_usb.bulk_script.empty()) {
        *moved = length;
        return 0;
    }
    BulkAnswer a = std::move(g_usb.bulk_script.front());
    g_usb.bulk_script.pop_front();
    // An explicit count wins, then the size of the data, then the asked length. For a length of
    // 64, moved 5 gives 5, moved -1 with 13 data bytes gives 13, and moved -1 without data gives
    // 64.
    int n = a.moved >= 0 ? a.moved : (a.data.empty() ? length : static_cast<int>(a.data.size()));
    n = std::min(n, length);
    // Copies no more than both the count and the scripted data allow, so a count larger than the
    // data leaves the tail of the buffer unchanged. The count is reported even when rc is an
    // error, which makes partial transfers possible to script.
    if ((ep & 0x80) && n > 0 && !a.data.empty())
        std::memcpy(data, a.data.data(), std::min<size_t>(static_cast<size_t>(n), a.data.size()));
    *moved = n;
    return a.rc;
}

const char* f_strerror(int code) {
    switch (code) {
        case LIBUSB_ERROR_NOT_SUPPORTED:
            return "Operation not supported or unimplemented on this platform";
        case LIBUSB_ERROR_ACCESS:
            return "Access denied (insufficient permissions)";
        case LIBUSB_ERROR_BUSY:
            return "Resource busy";
        case LIBUSB_ERROR_NOT_FOUND:
            return "Entity not found";
        // Codes without a case of their own, LIBUSB_ERROR_IO among them, share this text.
        default:
            return "Other error";
    }
}

// Filled by position, so the entries must stay in the order in which TrelkUsbSeam declares its
// members.
const TrelkUsbSeam kFakeUsb = {
    f_init,
    f_exit,
    f_get_device_list,
    f_free_device_list,
    f_get_device_descriptor,
    f_bus,
    f_port,
    f_address,
    f_open,
    f_close,
    f_get_device,
    f_kernel_driver_active,
    f_detach,
    f_claim,
    f_release,
    f_get_config,
    f_free_config,
    f_bulk,
    f_strerror,
};

}  // namespace

Libusb& libusb() {
    return g_usb;
}
const TrelkUsbSeam* usb_seam() {
    return &kFakeUsb;
}

void LibusbFixture::SetUp() {
    // Drops scripts, counters and devices left by an earlier test, before the table that uses them
    // goes in.
    g_usb = Libusb{};
    previous_ = trelk_usb_seam_install(&kFakeUsb);
    ASSERT_EQ(trelk_set_backend(TRELK_BACKEND_LIBUSB), 0);
}

void LibusbFixture::TearDown() {
    trelk_usb_seam_install(previous_);
    // The backend choice outlives the test, so it goes back to automatic for whichever test runs
    // next.
    trelk_set_backend(TRELK_BACKEND_AUTO);
}

// ---- device interface ------------------------------------------------------------------

namespace {

Devif g_dev;
int g_set_token;
int g_file_token;

TrelkDevifSet* d_enum_open() {
    ++g_dev.enum_opens;
    return g_dev.enum_fails ? nullptr : reinterpret_cast<TrelkDevifSet*>(&g_set_token);
}

void d_enum_close(TrelkDevifSet*) {
    ++g_dev.enum_closes;
}

int d_enum_interface(TrelkDevifSet*, uint32_t index) {
    return index < g_dev.interfaces.size() ? 1 : 0;
}

// The size includes the ending NUL, so a path of three characters gives 4. Zero stands for both an
// index past the end and an interface without a path.
uint32_t d_detail_size(TrelkDevifSet*, uint32_t index) {
    if (index >= g_dev.interfaces.size() || g_dev.interfaces[index].path.empty()) return 0;
    return static_cast<uint32_t>(g_dev.interfaces[index].path.size() + 1);
}

int d_detail_path(TrelkDevifSet*, uint32_t index, char* path, uint32_t size) {
    // Unlike the two functions above, at() throws on a bad index, so a library call with an index
    // it never enumerated fails the test loudly.
    const std::string& p = g_dev.interfaces.at(index).path;
    if (size < p.size() + 1) return 0;
    std::memcpy(path, p.c_str(), p.size() + 1);
    return 1;
}

int d_get_property(TrelkDevifSet*, uint32_t index, int property, void* buf, uint32_t size,
                   uint32_t* returned) {
    const Interface& itf = g_dev.interfaces.at(index);
    std::string bytes;
    switch (property) {
        case TRELK_DEVIF_PROP_BUS_NUMBER:
        case TRELK_DEVIF_PROP_ADDRESS: {
            const auto& v = property == TRELK_DEVIF_PROP_BUS_NUMBER ? itf.bus_number : itf.address;
            if (!v) return 0;
            std::uint32_t value = *v;
            bytes.assign(reinterpret_cast<const char*>(&value), 4);
            // Cuts or zero-pads the four bytes to number_size, which lets a test report a number
            // property with an unexpected size.
            bytes.resize(itf.number_size, '\0');
            break;
        }
        case TRELK_DEVIF_PROP_LOCATION_INFORMATION:
            if (!itf.location_information) return 0;
            // The stored text has no terminator, so one is added here; location_paths already
            // holds its own NULs and goes out as it is.
            bytes = *itf.location_information + '\0';
            break;
        case TRELK_DEVIF_PROP_LOCATION_PATHS:
            if (!itf.location_paths) return 0;
            bytes = *itf.location_paths;
            break;
        default:
            return 0;
    }
    *returned = static_cast<uint32_t>(bytes.size());
    // The needed size has been stored by now, so a caller with too small a buffer still learns how
    // much to allocate.
    if (size < bytes.size()) return 0;
    std::memcpy(buf, bytes.data(), bytes.size());
    return 1;
}

TrelkDevifHandle d_create_file(const char* path) {
    g_dev.created.emplace_back(path);
    return g_dev.create_fails ? TRELK_DEVIF_INVALID_HANDLE
                              : static_cast<TrelkDevifHandle>(&g_file_token);
}

int d_device_control(TrelkDevifHandle, uint32_t code, void* out, uint32_t length,
                     uint32_t* returned) {
    ControlCall call{code, length, {}};
    // The same buffer is the payload for a send and the destination for a receive, so only a send
    // has bytes worth recording.
    if (code == TRELK_DEVIF_IOCTL_SEND) {
        auto* p = static_cast<std::uint8_t*>(out);
        call.out.assign(p, p + length);
    }
    g_dev.calls.push_back(std::move(call));
    // Sends and receives have separate queues, so a test can script replies without counting the
    // sends between them.
    auto& script = code == TRELK_DEVIF_IOCTL_SEND ? g_dev.send_script : g_dev.recv_script;
    ControlAnswer a;
    bool automatic = script.empty();
    if (!script.empty()) {
        a = std::move(script.front());
        script.pop_front();
        // A default ControlAnswer in the queue uses up one turn but behaves as if nothing were
        // scripted. Tests put such entries first to reach a later receive.
        automatic = a.ok && a.data.empty() && a.returned < 0;
    }
    if (automatic && code == TRELK_DEVIF_IOCTL_RECV) {
        // The asked length alone selects the automatic reply, so a data read of 13, 32 or 8 bytes
        // gets one of these replies instead of default_reply.
        if (length == 13) {
            a.data = {'A', 'W', 'U', 'S', 0, 0, 0, 0, 0, 0, 0, 0, g_dev.status_byte};
        } else if (length == 32) {
            a.data = g_dev.verify_reply;
        } else if (length == 8) {
            a.data = g_dev.fel_status;
        } else {
            a.data = g_dev.default_reply;
        }
        a.data.resize(length, 0);
    }
    if (!a.ok) return 0;
    std::uint32_t n = length;
    if (a.returned >= 0)
        n = static_cast<std::uint32_t>(a.returned);
    else if (code == TRELK_DEVIF_IOCTL_RECV)
        n = static_cast<std::uint32_t>(a.data.size());
    // For a receive of 13 with three scripted bytes, n is 3 and three bytes are copied. A send
    // without an explicit count reports its full length.
    n = std::min(n, length);
    if (code == TRELK_DEVIF_IOCTL_RECV && n > 0 && !a.data.empty())
        std::memcpy(out, a.data.data(), std::min<size_t>(n, a.data.size()));
    *returned = n;
    return 1;
}

void d_close_handle(TrelkDevifHandle) {
    ++g_dev.handle_closes;
}

int d_location(TrelkDevifSet*, uint32_t index, uint32_t* bus, uint32_t* port) {
    const auto& location = g_dev.interfaces.at(index).location;
    if (!location) return 0;
    *bus = location->first;
    *port = location->second;
    return 1;
}

// Windows-shaped: no locations.
const TrelkDevifShim kFakeDevif = {
    d_enum_open,    d_enum_close,  d_enum_interface, d_detail_size,  d_detail_path,
    d_get_property, d_create_file, d_device_control, d_close_handle, nullptr,
};

// Differs from the table above only in the last slot, so a test can compare the library with and
// without location support.
const TrelkDevifShim kFakeLocatedDevif = {
    d_enum_open,    d_enum_close,  d_enum_interface, d_detail_size,  d_detail_path,
    d_get_property, d_create_file, d_device_control, d_close_handle, d_location,
};

}  // namespace

// Returns copies in call order with the receives left out, so two sends that are neighbours here
// may have had a receive between them.
std::vector<ControlCall> Devif::sends() const {
    std::vector<ControlCall> out;
    for (const auto& c : calls)
        if (c.code == TRELK_DEVIF_IOCTL_SEND) out.push_back(c);
    return out;
}

Devif& devif() {
    return g_dev;
}
const TrelkDevifShim* devif_shim() {
    return &kFakeDevif;
}
const TrelkDevifShim* located_devif_shim() {
    return &kFakeLocatedDevif;
}

void DevifFixture::SetUp() {
    g_dev = Devif{};
    previous_ = trelk_devif_shim_install(&kFakeDevif);
    ASSERT_EQ(trelk_set_backend(TRELK_BACKEND_AUTO), 0);
}

void DevifFixture::TearDown() {
    trelk_devif_shim_install(previous_);
}

TrelkContext claimed_context(std::uint16_t mode) {
    TrelkContext ctx{};
    // A null handle makes the library treat the context as closed, so a token is needed even
    // though no file was opened and no call was recorded.
    ctx.handle = &g_file_token;
    // The mode sits in bytes 16 and 17 of the verify reply, low byte first: 0x0102 is stored as
    // 0x02, 0x01.
    ctx.verify_reply[16] = static_cast<std::uint8_t>(mode);
    ctx.verify_reply[17] = static_cast<std::uint8_t>(mode >> 8);
    return ctx;
}

// The bytes 0x78, 0x56, 0x34, 0x12 give 0x12345678. Each byte is widened to unsigned before its
// shift, since a top byte of 0x80 or more would not fit a signed int; at() throws when the vector
// is too short.
std::uint32_t le32(const std::vector<std::uint8_t>& v, size_t at) {
    return static_cast<std::uint32_t>(v.at(at)) | (static_cast<std::uint32_t>(v.at(at + 1)) << 8) |
           (static_cast<std::uint32_t>(v.at(at + 2)) << 16) |
           (static_cast<std::uint32_t>(v.at(at + 3)) << 24);
}

std::uint16_t le16(const std::vector<std::uint8_t>& v, size_t at) {
    return static_cast<std::uint16_t>(v.at(at) | (v.at(at + 1) << 8));
}

}  // namespace fake
