/*
 * Turns the first 16384 bytes of a buffer into a partition table, or into a text naming the check
 * that failed. Length and magic are tested first, so the parser can then read its fixed offsets
 * without further bounds checks. Integers are little-endian, text is decoded leniently, and the
 * checksum is passed on without being compared with anything.
 */
#include "firmware/sunxi_mbr.hpp"

#include "firmware/text.hpp"
#include "utils/le_bytes.hpp"

namespace kaldur {

namespace {

// Only NULs at the end of the 16-byte field are dropped; one between two characters stays, and a
// field of zeros gives an empty string.
std::string decode_name(const std::uint8_t* p) {
    std::string s = decode_utf8_lossy(std::span<const std::uint8_t>(p, 16));
    while (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
}

}  // namespace

tl::expected<void, std::string> check_sunxi_mbr(std::span<const std::uint8_t> data) {
    if (data.size() < kSunxiMbrSize)
        return tl::unexpected(std::string("Data too short for Sunxi MBR"));
    if (decode_utf8_lossy(data.subspan(8, 8)) != kSunxiMbrMagic) {
        return tl::unexpected(std::string("Invalid MBR magic"));
    }
    return {};
}

tl::expected<SunxiMbr, std::string> parse_sunxi_mbr(std::span<const std::uint8_t> data) {
    if (auto ok = check_sunxi_mbr(data); !ok) return tl::unexpected(ok.error());
    const std::uint8_t* p = data.data();
    SunxiMbr mbr;
    mbr.crc32 = le32(p);
    mbr.version = le32(p + 4);
    mbr.magic = decode_utf8_lossy(data.subspan(8, 8));
    mbr.copy = le32(p + 16);
    mbr.index = le32(p + 20);
    mbr.count = le32(p + 24);
    mbr.stamp = le32(p + 28);
    // Tested before the reserve and the loop, which both take the count straight from the data.
    if (mbr.count > kSunxiMbrMaxPartitions) {
        return tl::unexpected(std::string("Partition count exceeds MBR capacity"));
    }
    mbr.partitions.reserve(mbr.count);
    for (std::uint32_t i = 0; i < mbr.count; ++i) {
        // 32 + 120 * 128 = 15392 <= 16384, so every entry lies inside the block.
        const std::uint8_t* e = p + kSunxiMbrHeaderSize + kSunxiMbrEntrySize * i;
        SunxiMbrPartition part;
        part.addrhi = le32(e);
        part.addrlo = le32(e + 4);
        part.lenhi = le32(e + 8);
        part.lenlo = le32(e + 12);
        part.classname = decode_name(e + 16);
        part.name = decode_name(e + 32);
        part.user_type = le32(e + 48);
        part.keydata = le32(e + 52);
        part.ro = le32(e + 56);
        mbr.partitions.push_back(std::move(part));
    }
    return mbr;
}

}  // namespace kaldur
