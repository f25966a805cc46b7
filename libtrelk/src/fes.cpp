// FES requests: the 20-byte command block, its data phase and the AWUS status.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "trelk/trelk.h"
#include "wire.hpp"

using namespace trelk::wire;

namespace {

// Sends FES commands as a 20-byte block, an optional data phase and an AWUS status. All of them
// pass through trelk_fes_command, which demands SRV mode and picks the direction of the data.
// Unlike the FEL path, block and data go straight to the bulk endpoints, with no AWUC request
// around each. Queries and verifies unpack a small reply, while downloads are cut into chunks that
// each form a complete command.
constexpr std::uint16_t kFesDownload = 0x206;
constexpr std::uint16_t kFesQueryStorage = 0x209;
constexpr std::uint16_t kFesFlashOn = 0x20A;
constexpr std::uint16_t kFesFlashOff = 0x20B;
constexpr std::uint16_t kFesVerifyValue = 0x20C;
constexpr std::uint16_t kFesVerifyStatus = 0x20D;
constexpr std::uint16_t kFesFlashSize = 0x20E;
constexpr std::uint16_t kFesToolMode = 0x20F;
constexpr std::uint16_t kFesQuerySecure = 0x230;
constexpr std::int64_t kFesChunk = 65536;
constexpr std::uint32_t kLastChunk = 0x10000;
// The wire carries a download's length as 32 bits.
constexpr std::int64_t kMaxDownload = 0xFFFFFFFFll;

// Checks `out` before any traffic and writes it only on success, so a failed query leaves the
// caller's value alone.
int query(TrelkContext* ctx, std::uint16_t command, std::uint32_t* out) {
    if (!out) return TRELK_E_NULL_PTR;
    std::uint8_t b[4] = {};
    const int rc = trelk_fes_command(ctx, TRELK_FES_DIR_RECV, command, nullptr, 0, b, sizeof b);
    if (rc == TRELK_OK) *out = get_u32(b);
    return rc;
}

// The parameter block is a reference to an array, which keeps `sizeof params` at 12; a plain
// pointer would yield the pointer's size. The reply is three 32-bit words, copied out only on
// success.
int verify(TrelkContext* ctx, std::uint16_t command, const std::uint8_t (&params)[12],
           FesVerifyReply* out) {
    if (!out) return TRELK_E_NULL_PTR;
    std::uint8_t b[12] = {};
    const int rc =
        trelk_fes_command(ctx, TRELK_FES_DIR_RECV, command, params, sizeof params, b, sizeof b);
    if (rc == TRELK_OK) {
        out->flag = get_u32(b);
        out->fes_crc = get_u32(b + 4);
        out->media_crc = get_u32(b + 8);
    }
    return rc;
}

}  // namespace

extern "C" {

// Only the low 15 bits count: 0x0001 is byte addressed, 0x8000 is not. The answer decides how
// trelk_fes_transfer advances the address.
int trelk_fes_data_type_is_byte_addressed(uint32_t data_type) {
    return (data_type & 0x7FFFu) != 0;
}

int trelk_fes_command(TrelkContext* ctx, int direction, uint16_t command, const void* params,
                      size_t params_length, void* data, int64_t data_length) {
    if (!ctx) return TRELK_E_NULL_PTR;
    if (trelk_get_mode(ctx) != TRELK_MODE_SRV) return TRELK_E_INVALID_PARAM;
    // A direction of none, or a length of zero or less, means no data phase; the status follows
    // the block directly.
    const bool has_data =
        (direction == TRELK_FES_DIR_SEND || direction == TRELK_FES_DIR_RECV) && data_length > 0;
    // Checked before the block goes out so the device is never left waiting for a data phase.
    if (has_data && !data) return TRELK_E_NULL_PTR;

    std::uint8_t block[20] = {};
    put_u16(block, command);
    // Parameters fill bytes 4 to 15 at most, just short of the tag at 16. A block of any other
    // size is not copied and those bytes stay zero.
    if (params && params_length >= 1 && params_length <= 12)
        std::memcpy(block + 4, params, params_length);
    std::memcpy(block + 16, "AWUC", 4);
    int rc =
        trelk_usb_send(ctx->handle, static_cast<std::uint8_t>(ctx->ep_out), block, sizeof block);
    if (rc != TRELK_OK) return rc;

    if (has_data) {
        rc = direction == TRELK_FES_DIR_SEND
                 ? trelk_usb_send(ctx->handle, static_cast<std::uint8_t>(ctx->ep_out), data,
                                  data_length)
                 : trelk_usb_recv(ctx->handle, static_cast<std::uint8_t>(ctx->ep_in), data,
                                  data_length);
        if (rc != TRELK_OK) return rc;
    }

    const int status = trelk_read_status(ctx);
    // Negative codes from the transport are kept; any nonzero status byte becomes
    // TRELK_E_PROTOCOL.
    if (status < 0) return status;
    return status != 0 ? TRELK_E_PROTOCOL : TRELK_OK;
}

// Sends one full command per chunk, each with its own address, size and flags. An error ends the
// transfer at once, with the earlier chunks already delivered.
int trelk_fes_transfer(TrelkContext* ctx, uint16_t command, const void* data, int64_t length,
                       uint32_t address, uint32_t data_type) {
    if (!ctx || !data) return TRELK_E_NULL_PTR;
    if (length < 1 || length > kMaxDownload) return TRELK_E_INVALID_PARAM;
    const bool bytes = trelk_fes_data_type_is_byte_addressed(data_type);
    // The cast is needed because trelk_fes_command takes one mutable pointer for both directions;
    // with DIR_SEND it is only handed to trelk_usb_send.
    auto* p = static_cast<std::uint8_t*>(const_cast<void*>(data));
    std::int64_t remaining = length;
    while (remaining != 0) {
        const auto chunk = static_cast<std::uint32_t>(std::min(remaining, kFesChunk));
        // 100000 bytes go as 65536 with plain flags, then 34464 with 0x10000 added. A transfer of
        // 65536 or less is marked on its only chunk. The mark is added, not or-ed, so data_type
        // must leave that bit clear.
        const std::uint32_t flags = data_type + (remaining == chunk ? kLastChunk : 0);
        std::uint8_t params[12];
        put_u32(params, address);
        put_u32(params + 4, chunk);
        put_u32(params + 8, flags);
        const int rc =
            trelk_fes_command(ctx, TRELK_FES_DIR_SEND, command, params, sizeof params, p, chunk);
        if (rc != TRELK_OK) return rc;
        // Sector-addressed types advance by 512-byte units: a full chunk moves the address by 128.
        // A chunk that is not a multiple of 512 can only be the last, after which the address is
        // not used.
        address += bytes ? chunk : chunk / 512;
        p += chunk;
        remaining -= chunk;
    }
    return TRELK_OK;
}

int trelk_fes_download(TrelkContext* ctx, const void* data, int64_t length, uint32_t address,
                       uint32_t data_type) {
    return trelk_fes_transfer(ctx, kFesDownload, data, length, address, data_type);
}

int trelk_fes_flash_set(TrelkContext* ctx, int on) {
    // Twelve zeros give the same block as passing no parameters, since the block starts zeroed.
    const std::uint8_t zero[12] = {};
    return trelk_fes_command(ctx, TRELK_FES_DIR_NONE, on ? kFesFlashOn : kFesFlashOff, zero,
                             sizeof zero, nullptr, 0);
}

int trelk_fes_query_storage(TrelkContext* ctx, uint32_t* out) {
    return query(ctx, kFesQueryStorage, out);
}

int trelk_fes_flash_size_probe(TrelkContext* ctx, uint32_t* out) {
    return query(ctx, kFesFlashSize, out);
}

int trelk_fes_query_secure(TrelkContext* ctx, uint32_t* out) {
    return query(ctx, kFesQuerySecure, out);
}

int trelk_fes_verify_value(TrelkContext* ctx, uint32_t address, uint64_t length,
                           FesVerifyReply* out) {
    // Needs no initializer: the 4-byte address and the 8-byte length cover all 12 bytes.
    std::uint8_t params[12];
    put_u32(params, address);
    put_u64(params + 4, length);
    return verify(ctx, kFesVerifyValue, params, out);
}

int trelk_fes_verify_status(TrelkContext* ctx, uint32_t tag, FesVerifyReply* out) {
    // The tag goes in the last word; the initializer keeps the first eight bytes zero on the wire.
    std::uint8_t params[12] = {};
    put_u32(params + 8, tag);
    return verify(ctx, kFesVerifyStatus, params, out);
}

// Carries both modes in the first two words and has no data phase, so success means only that the
// device answered with status 0.
int trelk_fes_tool_mode(TrelkContext* ctx, uint32_t tool_mode, uint32_t next_mode) {
    std::uint8_t params[12] = {};
    put_u32(params, tool_mode);
    put_u32(params + 4, next_mode);
    return trelk_fes_command(ctx, TRELK_FES_DIR_NONE, kFesToolMode, params, sizeof params, nullptr,
                             0);
}

}  // extern "C"
