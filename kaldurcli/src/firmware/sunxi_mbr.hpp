// The Allwinner sunxi MBR: the partition table that the flashing service writes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace kaldur {

inline constexpr std::size_t kSunxiMbrSize = 16384;
inline constexpr std::size_t kSunxiMbrMaxPartitions = 120;
inline constexpr std::size_t kSunxiMbrEntrySize = 128;
inline constexpr std::size_t kSunxiMbrHeaderSize = 32;
inline constexpr char kSunxiMbrMagic[] = "softw411";

struct SunxiMbrPartition {
    std::string classname;
    std::string name;
    std::uint32_t addrhi = 0;
    std::uint32_t addrlo = 0;
    std::uint32_t lenhi = 0;
    std::uint32_t lenlo = 0;
    std::uint32_t user_type = 0;
    std::uint32_t keydata = 0;
    std::uint32_t ro = 0;

    // Start and length in 512-byte sectors.
    std::uint64_t address() const { return static_cast<std::uint64_t>(addrhi) << 32 | addrlo; }
    std::uint64_t sectors() const { return static_cast<std::uint64_t>(lenhi) << 32 | lenlo; }
    friend bool operator==(const SunxiMbrPartition&, const SunxiMbrPartition&) = default;
};

struct SunxiMbr {
    std::string magic;
    std::uint32_t crc32 = 0;  // carried, not verified
    std::uint32_t version = 0;
    std::uint32_t copy = 0;
    std::uint32_t index = 0;
    std::uint32_t count = 0;
    std::uint32_t stamp = 0;
    std::vector<SunxiMbrPartition> partitions;
};

// Length and magic only: "Data too short for Sunxi MBR", "Invalid MBR magic".
tl::expected<void, std::string> check_sunxi_mbr(std::span<const std::uint8_t> data);
// Adds "Partition count exceeds MBR capacity" for a count above 120.
tl::expected<SunxiMbr, std::string> parse_sunxi_mbr(std::span<const std::uint8_t> data);

}  // namespace kaldur
