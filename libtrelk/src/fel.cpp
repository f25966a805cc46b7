// AWUC/AWUS containers, FEL requests and device modes.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "trelk/trelk.h"
#include "wire.hpp"

using namespace trelk::wire;

namespace {

// Wraps each bulk transfer in an AWUC request and an AWUS status, then builds the FEL commands on
// top of that exchange. A FEL command is a 16-byte block written through trelk_usb_write, an
// optional payload, and a status read back through trelk_usb_read. One chunk of a memory read or
// write is therefore three full exchanges, or nine transport calls. Exec, read and write take the
// device mode from ctx->verify_reply, which trelk_fel_verify fills, so the verify comes first.
constexpr std::uint8_t kRequestRead = 0x11;
constexpr std::uint8_t kRequestWrite = 0x12;
constexpr std::uint16_t kFelVerify = 0x0001;
constexpr std::uint16_t kFelWrite = 0x0101;
constexpr std::uint16_t kFelExec = 0x0102;
constexpr std::uint16_t kFelRead = 0x0103;
// Largest payload under one FEL command: 150000 bytes go as 65536, 65536 and 18928.
constexpr std::int64_t kFelChunk = 65536;

// trelk_read_status mixes two kinds of result: negative library codes pass through, while a
// positive device byte becomes TRELK_E_PROTOCOL.
int status_to_code(int status) {
    return status < 0 ? status : (status != 0 ? TRELK_E_PROTOCOL : TRELK_OK);
}

// A range [address, address + length) must not run past the 32-bit address space.
bool range_fits(std::uint32_t address, std::int64_t length) {
    // The sum is taken in 64 bits and compares the last byte, not the end: 0xFFFFFFFF with length
    // 1 fits, with length 2 it does not. The length must be at least 1, or the subtraction spoils
    // the test.
    return static_cast<std::uint64_t>(address) + static_cast<std::uint64_t>(length) - 1 <=
           0xFFFFFFFFull;
}

// Repeats command, payload and status for each chunk; `move` gets the offset into the caller's
// buffer and the chunk size. The first error stops the loop, and chunks already moved stay moved.
template <typename Move>
int fel_transfer(TrelkContext* ctx, std::uint16_t command, std::uint32_t address,
                 std::int64_t length, Move move) {
    std::int64_t done = 0;
    while (done < length) {
        const auto n = static_cast<std::uint32_t>(std::min(length - done, kFelChunk));
        int rc = trelk_fel_request(ctx, command, address, n);
        if (rc != TRELK_OK) return rc;
        rc = move(done, n);
        if (rc != TRELK_OK) return rc;
        rc = trelk_fel_status(ctx);
        if (rc < 0) return rc;
        // May wrap to 0 after a range that ends at the top of the address space; the loop is then
        // over, so the wrapped value is not sent.
        address += n;
        done += n;
    }
    return TRELK_OK;
}

}  // namespace

extern "C" {

int trelk_send_request(TrelkContext* ctx, uint8_t request, uint32_t length) {
    if (!ctx) return TRELK_E_NULL_PTR;
    std::uint8_t b[32] = {};
    std::memcpy(b, "AWUC", 4);
    put_u32(b + 8, length);
    // Holds only the low byte of the length: 65540 puts 4 here, while the field at offset 8 has
    // the whole value.
    b[15] = static_cast<std::uint8_t>(length);
    b[16] = request;
    return trelk_usb_send(ctx->handle, static_cast<std::uint8_t>(ctx->ep_out), b, sizeof b);
}

// Returns the device's status byte, 0 to 255, or an error code, so callers must tell the two apart
// by sign.
int trelk_read_status(TrelkContext* ctx) {
    if (!ctx) return TRELK_E_NULL_PTR;
    std::uint8_t b[13] = {};
    const int rc = trelk_usb_recv(ctx->handle, static_cast<std::uint8_t>(ctx->ep_in), b, sizeof b);
    if (rc != TRELK_OK) return rc;
    if (std::memcmp(b, "AWUS", 4) != 0) return TRELK_E_INVALID_RESPONSE;
    return b[12];
}

// The order is fixed: request, data, status. If the request or the data fails, the status is not
// read.
int trelk_usb_read(TrelkContext* ctx, void* buffer, uint32_t length) {
    if (!ctx || !ctx->handle || !buffer) return TRELK_E_NULL_PTR;
    int rc = trelk_send_request(ctx, kRequestRead, length);
    if (rc != TRELK_OK) return rc;
    rc = trelk_usb_recv(ctx->handle, static_cast<std::uint8_t>(ctx->ep_in), buffer, length);
    if (rc != TRELK_OK) return rc;
    return status_to_code(trelk_read_status(ctx));
}

int trelk_usb_write(TrelkContext* ctx, const void* data, uint32_t length) {
    if (!ctx || !ctx->handle || !data) return TRELK_E_NULL_PTR;
    int rc = trelk_send_request(ctx, kRequestWrite, length);
    if (rc != TRELK_OK) return rc;
    rc = trelk_usb_send(ctx->handle, static_cast<std::uint8_t>(ctx->ep_out), data, length);
    if (rc != TRELK_OK) return rc;
    return status_to_code(trelk_read_status(ctx));
}

// Any failure of the write, a nonzero AWUS status included, comes back as TRELK_E_USB_TRANSFER.
// The untouched bytes of the block stay zero.
int trelk_fel_request(TrelkContext* ctx, uint16_t command, uint32_t address, uint32_t length) {
    std::uint8_t b[16] = {};
    put_u16(b, command);
    put_u32(b + 4, address);
    put_u32(b + 8, length);
    return trelk_usb_write(ctx, b, sizeof b) == TRELK_OK ? TRELK_OK : TRELK_E_USB_TRANSFER;
}

// Returns byte 4 of the reply as it is; the callers here stop only on a negative result.
int trelk_fel_status(TrelkContext* ctx) {
    std::uint8_t b[8] = {};
    if (trelk_usb_read(ctx, b, sizeof b) != TRELK_OK) return TRELK_E_USB_TRANSFER;
    return b[4];
}

// Makes no mode check, since the reply it stores is what trelk_get_mode reads.
int trelk_fel_verify(TrelkContext* ctx) {
    if (!ctx) return TRELK_E_NULL_PTR;
    int rc = trelk_fel_request(ctx, kFelVerify, 0, 0);
    if (rc != TRELK_OK) return rc;
    if (trelk_usb_read(ctx, ctx->verify_reply, sizeof ctx->verify_reply) != TRELK_OK)
        return TRELK_E_USB_TRANSFER;
    rc = trelk_fel_status(ctx);
    return rc < 0 ? rc : TRELK_OK;
}

int trelk_fel_exec(TrelkContext* ctx, uint32_t address) {
    if (!ctx) return TRELK_E_NULL_PTR;
    if (trelk_get_mode(ctx) != TRELK_MODE_FEL) return TRELK_E_NOT_FEL_MODE;
    int rc = trelk_fel_request(ctx, kFelExec, address, 0);
    if (rc != TRELK_OK) return rc;
    rc = trelk_fel_status(ctx);
    return rc < 0 ? rc : TRELK_OK;
}

int trelk_fel_read(TrelkContext* ctx, uint32_t address, void* buffer, int64_t length) {
    if (!ctx || !buffer) return TRELK_E_NULL_PTR;
    if (trelk_get_mode(ctx) != TRELK_MODE_FEL) return TRELK_E_NOT_FEL_MODE;
    // The length test must come first, because range_fits relies on a length of at least 1.
    if (length < 1 || !range_fits(address, length)) return TRELK_E_INVALID_PARAM;
    auto* out = static_cast<std::uint8_t*>(buffer);
    return fel_transfer(ctx, kFelRead, address, length, [&](std::int64_t off, std::uint32_t n) {
        return trelk_usb_read(ctx, out + off, n);
    });
}

int trelk_fel_write(TrelkContext* ctx, uint32_t address, const void* data, int64_t length) {
    if (!ctx || !data) return TRELK_E_NULL_PTR;
    if (trelk_get_mode(ctx) != TRELK_MODE_FEL) return TRELK_E_NOT_FEL_MODE;
    if (length < 1 || !range_fits(address, length)) return TRELK_E_INVALID_PARAM;
    const auto* in = static_cast<const std::uint8_t*>(data);
    return fel_transfer(ctx, kFelWrite, address, length, [&](std::int64_t off, std::uint32_t n) {
        return trelk_usb_write(ctx, in + off, n);
    });
}

// The mode sits at offset 16 of the stored verify reply, so this causes no USB traffic and
// reflects the last reply stored.
uint16_t trelk_get_mode(const TrelkContext* ctx) {
    return ctx ? get_u16(ctx->verify_reply + 16) : 0;
}

const char* trelk_mode_name(const TrelkContext* ctx) {
    switch (trelk_get_mode(ctx)) {
        case TRELK_MODE_NULL:
            return "DEVICE_MODE_NULL";
        case TRELK_MODE_FEL:
            return "DEVICE_MODE_FEL";
        case TRELK_MODE_SRV:
            return "DEVICE_MODE_SRV";
        case TRELK_MODE_UPDATE_COOL:
            return "DEVICE_MODE_UPDATE_COOL";
        case TRELK_MODE_UPDATE_HOT:
            return "DEVICE_MODE_UPDATE_HOT";
        default:
            return "UNKNOWN_DEVICE_MODE";
    }
}

}  // extern "C"
