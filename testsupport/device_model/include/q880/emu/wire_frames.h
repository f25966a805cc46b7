// Byte images of the frames on the wire, built straight from the protocol's
// layout tables, for tests that drive the device by hand or compare transcripts.
// The device model itself does not use these.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace q880::emu::frames {

using Bytes = std::vector<std::uint8_t>;

inline void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

inline std::uint32_t get32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline constexpr std::uint8_t kRead = 0x11;
inline constexpr std::uint8_t kWrite = 0x12;

// 32-byte AWUC request.
inline Bytes awuc(std::uint8_t request, std::uint32_t length) {
    Bytes b(32, 0);
    std::memcpy(b.data(), "AWUC", 4);
    put32(b, 8, length);
    b[15] = static_cast<std::uint8_t>(length & 0xFF);
    b[16] = request;
    return b;
}

// 13-byte AWUS status with the given status byte.
inline Bytes awus(std::uint8_t status = 0) {
    Bytes b(13, 0);
    std::memcpy(b.data(), "AWUS", 4);
    b[12] = status;
    return b;
}

// 16-byte FEL request.
inline Bytes fel_request(std::uint16_t command, std::uint32_t address, std::uint32_t length) {
    Bytes b(16, 0);
    b[0] = static_cast<std::uint8_t>(command);
    b[1] = static_cast<std::uint8_t>(command >> 8);
    put32(b, 4, address);
    put32(b, 8, length);
    return b;
}

// 20-byte FES command block; `params` fills bytes 4..15.
inline Bytes fes_block(std::uint16_t command, std::uint32_t p0 = 0, std::uint32_t p1 = 0,
                       std::uint32_t p2 = 0) {
    Bytes b(20, 0);
    b[0] = static_cast<std::uint8_t>(command);
    b[1] = static_cast<std::uint8_t>(command >> 8);
    put32(b, 4, p0);
    put32(b, 8, p1);
    put32(b, 12, p2);
    std::memcpy(b.data() + 16, "AWUC", 4);
    return b;
}

// FES verify-value block: address u32, length u64.
inline Bytes fes_verify_value(std::uint32_t address, std::uint64_t length) {
    return fes_block(0x20C, address, static_cast<std::uint32_t>(length),
                     static_cast<std::uint32_t>(length >> 32));
}

}  // namespace q880::emu::frames
