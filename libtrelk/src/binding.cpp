// C++ binding: one operation per core function, negative codes turned into TrelkError.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "trelk/trelk.hpp"
#include "wire.hpp"

namespace trelk {

namespace {

// Wraps the C core for C++ callers: a call passes the device's context to a core function, and
// check() or error_from_code turns its return code into a Result. The table below links error
// kinds, codes and texts, and is searched by code when an error is made and by kind when it is
// printed. Scans also copy the core's array into a vector and free it, so no C memory reaches the
// caller. Chunked downloads are the exception to plain forwarding: they build their own FES
// commands in a loop.
struct ErrorRow {
    TrelkError::Kind kind;
    std::int32_t code;
    const char* name;
    const char* message;
};

using K = TrelkError::Kind;

// The array size must equal the number of rows. A row too many does not compile, while a row too
// few leaves a zero-filled entry with null texts at the end. There is no row for 0, because
// success is not an error.
constexpr std::array<ErrorRow, 27> kErrors = {{
    {K::InvalidParam, -1, "InvalidParam", "Invalid parameter"},
    {K::NullPtr, -2, "NullPtr", "Null pointer error"},
    {K::Memory, -3, "Memory", "Memory allocation error"},
    {K::NotSupported, -4, "NotSupported", "Operation not supported"},
    {K::UsbInit, -10, "UsbInit", "USB initialization failed"},
    {K::UsbDeviceNotFound, -11, "UsbDeviceNotFound", "Device not found"},
    {K::UsbOpen, -12, "UsbOpen", "Failed to open device"},
    {K::UsbTransfer, -13, "UsbTransfer", "USB transfer failed"},
    {K::UsbTimeout, -14, "UsbTimeout", "USB transfer timeout"},
    {K::UsbWrongDriver, -15, "UsbWrongDriver",
     "Wrong USB driver installed, please use Zadig to install WinUSB driver"},
    {K::Protocol, -20, "Protocol", "Protocol error"},
    {K::InvalidResponse, -21, "InvalidResponse", "Invalid response from device"},
    {K::UnexpectedStatus, -22, "UnexpectedStatus", "Unexpected status code"},
    {K::InvalidState, -30, "InvalidState", "Invalid device state"},
    {K::InvalidDeviceMode, -31, "InvalidDeviceMode", "Invalid device mode"},
    {K::OperationFailed, -32, "OperationFailed", "Operation failed"},
    {K::DeviceBusy, -33, "DeviceBusy", "Device is busy"},
    {K::DeviceNotReady, -34, "DeviceNotReady", "Device not ready"},
    {K::FlashAccess, -40, "FlashAccess", "Flash access error"},
    {K::FlashSizeProbe, -41, "FlashSizeProbe", "Flash size probing failed"},
    {K::FlashSetOnOff, -42, "FlashSetOnOff", "Failed to set flash on/off"},
    {K::Verification, -50, "Verification", "Verification failed"},
    {K::CrcMismatch, -51, "CrcMismatch", "CRC mismatch error"},
    {K::FileOpen, -60, "FileOpen", "Failed to open file"},
    {K::FileRead, -61, "FileRead", "Failed to read file"},
    {K::FileWrite, -62, "FileWrite", "Failed to write file"},
    {K::FileSize, -63, "FileSize", "File size error"},
}};

// Null means that the kind has no row, and the callers then fall back on the stored raw code.
const ErrorRow* row_of(K kind) {
    for (const auto& r : kErrors)
        if (r.kind == kind) return &r;
    return nullptr;
}

// Anything but TRELK_OK becomes an error, so a code missing from the table still fails the call
// and comes out as an unknown error carrying its number.
Result<void> check(int rc) {
    if (rc == TRELK_OK) return {};
    return tl::unexpected(error_from_code(rc));
}

// The largest length that fits in 32 bits, one byte short of 4 GiB.
constexpr std::uint64_t kMaxDownload = 0xFFFFFFFFull;

}  // namespace

std::int32_t TrelkError::code() const {
    const ErrorRow* r = row_of(kind_);
    return r ? r->code : unknown_code_;
}

std::string TrelkError::message() const {
    const ErrorRow* r = row_of(kind_);
    return r ? std::string(r->message) : fmt::format("Unknown error: {}", unknown_code_);
}

std::string TrelkError::debug() const {
    const ErrorRow* r = row_of(kind_);
    return r ? std::string(r->name) : fmt::format("Unknown({})", unknown_code_);
}

std::ostream& operator<<(std::ostream& os, const TrelkError& e) {
    return os << e.debug();
}

// The code must not be 0: that is a caller's mistake and ends the process. A code without a row,
// such as -99, is kept as it is and prints as "Unknown(-99)".
TrelkError error_from_code(std::int32_t code) {
    if (code == 0) {
        std::fputs(
            "internal error: entered unreachable code: Success code should not be converted to "
            "error\n",
            stderr);
        std::abort();
    }
    for (const auto& r : kErrors)
        if (r.code == code) return TrelkError(r.kind);
    return TrelkError::unknown(code);
}

std::string error_message(const TrelkError& error) {
    return error.message();
}

std::string DeviceMode::name() const {
    switch (kind_) {
        case Kind::Null:
            return "Null";
        case Kind::Fel:
            return "Fel";
        case Kind::Srv:
            return "Srv";
        case Kind::UpdateCool:
            return "UpdateCool";
        case Kind::UpdateHot:
            return "UpdateHot";
        case Kind::Unknown:
            break;
    }
    // An unknown mode keeps its raw number, so the text still tells which value was read.
    return fmt::format("Unknown({})", raw_);
}

std::ostream& operator<<(std::ostream& os, const DeviceMode& m) {
    return os << m.name();
}

Result<void> set_usb_backend(std::uint8_t value) {
    return check(trelk_set_backend(value));
}

Result<std::vector<ScannedDevice>> scan_devices() {
    ::ScannedDevice* entries = nullptr;
    size_t count = 0;
    const int rc = trelk_scan(&entries, &count);
    if (rc != TRELK_OK) {
        // The array belongs to this function even when the scan fails; if nothing was allocated,
        // the pointer is still null and free does nothing.
        std::free(entries);
        return tl::unexpected(error_from_code(rc));
    }
    // The C struct and the binding's ScannedDevice are separate types, so the fields are copied
    // one by one.
    std::vector<ScannedDevice> list(count);
    for (size_t i = 0; i < count; ++i) {
        list[i].bus = entries[i].bus;
        list[i].port = entries[i].port;
        list[i].vendor_id = entries[i].vendor_id;
        list[i].product_id = entries[i].product_id;
    }
    std::free(entries);
    return list;
}

Result<std::vector<LocatedDevice>> scan_devices_located() {
    ::TrelkLocatedDevice* entries = nullptr;
    size_t count = 0;
    const int rc = trelk_scan_located(&entries, &count);
    if (rc != TRELK_OK) {
        std::free(entries);
        return tl::unexpected(error_from_code(rc));
    }
    std::vector<LocatedDevice> list(count);
    for (size_t i = 0; i < count; ++i) {
        const ::TrelkLocatedDevice& e = entries[i];
        // The vendor and product ids are filled in from the constants, not read from the entry.
        list[i].device = ScannedDevice{e.bus, e.port, TRELK_VENDOR_ID, TRELK_PRODUCT_ID};
        // The location stays unset unless the core marked the entry as located, so callers must
        // test it before use.
        if (e.located) list[i].location = UsbLocation{e.location_bus, e.location_port};
    }
    std::free(entries);
    return list;
}

TrelkDevice device_new() {
    return TrelkDevice{};
}

Result<void> device_open(TrelkDevice& device, std::uint8_t bus, std::uint8_t port) {
    return check(trelk_open(&device.ctx, bus, port));
}

Result<void> device_claim(TrelkDevice& device) {
    return check(trelk_claim(&device.ctx));
}

Result<void> device_init(TrelkDevice& device) {
    return check(trelk_fel_verify(&device.ctx));
}

DeviceMode device_mode(const TrelkDevice& device) {
    return DeviceMode::from_raw(trelk_get_mode(&device.ctx));
}

std::string device_mode_name(const TrelkDevice& device) {
    const char* name = trelk_mode_name(&device.ctx);
    // A null name from the core gives the same "Unknown" as a name with non-ASCII bytes.
    if (!name) return "Unknown";
    // The core's names are ASCII; anything else is not trusted as text.
    for (const char* p = name; *p; ++p)
        if (static_cast<unsigned char>(*p) >= 0x80) return "Unknown";
    return name;
}

// The result of closing is dropped, so a caller cannot learn here that it failed.
void device_close(TrelkDevice& device) {
    (void)trelk_close(&device.ctx);
}

Result<void> fel_exec(TrelkDevice& device, std::uint32_t address) {
    return check(trelk_fel_exec(&device.ctx, address));
}

Result<void> fel_read(TrelkDevice& device, std::uint32_t address, std::span<std::uint8_t> buffer) {
    return check(trelk_fel_read(&device.ctx, address, buffer.data(),
                                static_cast<std::int64_t>(buffer.size())));
}

Result<void> fel_write(TrelkDevice& device, std::uint32_t address,
                       std::span<const std::uint8_t> data) {
    return check(
        trelk_fel_write(&device.ctx, address, data.data(), static_cast<std::int64_t>(data.size())));
}

Result<void> fes_download(TrelkDevice& device, std::span<const std::uint8_t> data,
                          std::uint32_t address, FesDataType type) {
    // Checked before any transfer, so a buffer that is too long leaves the device untouched.
    if (data.size() > kMaxDownload)
        return tl::unexpected(TrelkError(TrelkError::Kind::InvalidParam));
    return check(trelk_fes_download(&device.ctx, data.data(),
                                    static_cast<std::int64_t>(data.size()), address,
                                    fes_data_type_value(type)));
}

Result<std::uint64_t> fes_download_with_progress(TrelkDevice& device,
                                                 std::span<const std::uint8_t> data,
                                                 std::uint32_t address, FesDataType type,
                                                 std::function<void(std::uint64_t)> progress) {
    // The lambda holds a view, not a copy: the caller's bytes must stay valid until the call
    // returns. The offsets and lengths asked for stay within data.size(), which keeps subspan in
    // range.
    const DownloadSource whole = [data](std::uint64_t offset, std::size_t length) {
        return data.subspan(static_cast<size_t>(offset), length);
    };
    return fes_download_from_source(device, data.size(), address, type, whole, std::move(progress));
}

// Sends the data in chunks of at most 65536 bytes, asking source for each one in rising order of
// offset, so the whole image need not be in memory. With 100000 bytes the chunks are 65536 and
// 34464 bytes long, and just the second carries the end flag. A length of 0 sends no command and
// returns 0. After an error, the chunks sent before it have already gone to the device.
Result<std::uint64_t> fes_download_from_source(TrelkDevice& device, std::uint64_t length,
                                               std::uint32_t address, FesDataType type,
                                               const DownloadSource& source,
                                               std::function<void(std::uint64_t)> progress) {
    if (length > kMaxDownload) return tl::unexpected(TrelkError(TrelkError::Kind::InvalidParam));
    const std::uint32_t value = fes_data_type_value(type);
    const bool bytes = fes_data_type_is_byte_addressed(type);
    std::uint64_t sent = 0;
    while (sent != length) {
        const auto chunk =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(length - sent, 65536));
        const std::span<const std::uint8_t> data = source(sent, chunk);
        // The source must deliver exactly the length asked for; a short or long answer stops the
        // download before this chunk is sent.
        if (data.size() != chunk) return tl::unexpected(TrelkError(TrelkError::Kind::FileRead));
        // The final chunk is marked by adding 0x10000 to the type value; it is the one whose end
        // reaches length.
        const std::uint32_t flags = value + (sent + chunk == length ? 0x10000u : 0u);
        // The command takes three 32-bit fields in this order: target address, chunk length,
        // flags.
        std::uint8_t params[12];
        wire::put_u32(params, address);
        wire::put_u32(params + 4, chunk);
        wire::put_u32(params + 8, flags);
        // The const_cast is there because trelk_fes_command takes one mutable buffer pointer; here
        // the direction is send.
        const int rc =
            trelk_fes_command(&device.ctx, TRELK_FES_DIR_SEND, 0x206, params, sizeof params,
                              const_cast<std::uint8_t*>(data.data()), chunk);
        if (rc != TRELK_OK) return tl::unexpected(error_from_code(rc));
        sent += chunk;
        // Byte-addressed types advance by the chunk length, others by 512-byte sectors: 65536
        // bytes move the address by 128. The division leaves no remainder where it matters, since
        // a chunk shorter than 65536 can only be the last.
        address += bytes ? chunk : chunk / 512;
        // Called after the core has reported success for the chunk, with the running total and not
        // the size of the chunk. An empty function is allowed.
        if (progress) progress(sent);
    }
    return sent;
}

Result<FesVerifyReply> fes_verify_status(TrelkDevice& device, std::uint32_t tag) {
    // Starts zeroed, and reaches the caller only if the core reports success.
    FesVerifyReply reply{};
    if (auto r = check(trelk_fes_verify_status(&device.ctx, tag, &reply)); !r)
        return tl::unexpected(r.error());
    return reply;
}

Result<FesVerifyReply> fes_verify_value(TrelkDevice& device, std::uint32_t address,
                                        std::uint64_t length) {
    FesVerifyReply reply{};
    if (auto r = check(trelk_fes_verify_value(&device.ctx, address, length, &reply)); !r)
        return tl::unexpected(r.error());
    return reply;
}

Result<void> fes_flash_set(TrelkDevice& device, bool on) {
    return check(trelk_fes_flash_set(&device.ctx, on));
}

namespace {
// Shared body of the queries that yield one 32-bit value. fn must take the context and a pointer
// to the result and return a core code; on failure the value is dropped and the error returned.
template <typename Fn>
Result<std::uint32_t> query(TrelkDevice& device, Fn fn) {
    std::uint32_t value = 0;
    if (auto r = check(fn(&device.ctx, &value)); !r) return tl::unexpected(r.error());
    return value;
}
}  // namespace

Result<std::uint32_t> fes_query_secure(TrelkDevice& device) {
    return query(device, trelk_fes_query_secure);
}
Result<std::uint32_t> fes_query_storage(TrelkDevice& device) {
    return query(device, trelk_fes_query_storage);
}
Result<std::uint32_t> fes_flash_size_probe(TrelkDevice& device) {
    return query(device, trelk_fes_flash_size_probe);
}

// The core takes both modes one higher than the caller passes them, so 0 is sent on as 1. The sum
// is an int, hence the casts back to a byte.
Result<void> fes_tool_mode(TrelkDevice& device, std::uint8_t tool_mode, std::uint8_t next_mode) {
    return check(trelk_fes_tool_mode(&device.ctx, static_cast<std::uint8_t>(tool_mode + 1),
                                     static_cast<std::uint8_t>(next_mode + 1)));
}

}  // namespace trelk
