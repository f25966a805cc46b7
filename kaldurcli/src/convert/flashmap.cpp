/*
 * Finds the sector offsets under sunxi_flashmap in a device tree carried by a firmware package.
 * find_flashmap tries the dtb item first; when that yields no node, it scans the U-Boot item
 * backwards from its end for an appended tree. Both routes end in read_flashmap, which lets libfdt
 * walk a blob only after check_header has bounded its blocks and fdt_check_full has accepted its
 * content. Package bytes are copied into a buffer before parsing, and FlashMap holds plain
 * numbers, so a result outlives its blob. Failures in the package search collapse to an empty
 * result; only read_flashmap gives a reason.
 */
#include "convert/flashmap.hpp"

#include <libfdt.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "convert/package_source.hpp"

namespace kaldur {

namespace {

// FDT_MAGIC as the big-endian bytes stored in a blob, so raw item bytes compare the same on any
// host.
constexpr std::array<std::uint8_t, 4> kDtbMagic = {0xD0, 0x0D, 0xFE, 0xED};
// The U-Boot item is searched from its end in windows of this size.
constexpr std::uint64_t kScanWindow = 256 * 1024;

// A missing property, or one shorter than a 4-byte cell, gives nothing; a longer one gives its
// first cell. fdt32_ld copes with an unaligned value.
std::optional<std::uint32_t> u32_property(const void* fdt, int node, const char* name) {
    int len = 0;
    const void* value = fdt_getprop(fdt, node, name, &len);
    if (value == nullptr || len < 4) return std::nullopt;
    return fdt32_ld(static_cast<const fdt32_t*>(value));
}

// Does no bounds check: b must hold at least at + 4 bytes.
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
           static_cast<std::uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

// Half-open byte range within the blob. The ends are 64-bit so that the sum of two 32-bit header
// fields can't wrap.
struct Block {
    std::uint64_t begin;
    std::uint64_t end;
};

// The header checked before libfdt sees the blob: the installed libfdt trusts
// parts of old headers (it dereferences NULL inside fdt_check_full on a version 2
// header), so only a layout it handles safely reaches it. 0 or a libfdt error code.
int check_header(std::span<const std::uint8_t> blob) {
    constexpr std::size_t kHeaderV16 = 36;
    constexpr std::size_t kHeaderV17 = 40;
    constexpr std::uint32_t kMinVersion = 16;
    if (blob.size() < kHeaderV16) return -FDT_ERR_TRUNCATED;
    if (be32(blob, 0) != FDT_MAGIC) return -FDT_ERR_BADMAGIC;
    const std::uint64_t total = be32(blob, 4);
    const std::uint32_t version = be32(blob, 20);
    const std::uint32_t last_compatible = be32(blob, 24);
    // The usual pair, version 17 with last compatible version 16, passes. A newer version passes
    // too, provided it declares itself compatible with one that libfdt supports.
    if (version < kMinVersion || last_compatible > FDT_LAST_SUPPORTED_VERSION ||
        last_compatible > version) {
        return -FDT_ERR_BADVERSION;
    }
    const std::size_t header = version >= 17 ? kHeaderV17 : kHeaderV16;
    // From version 17 on this also guarantees the field at byte 36, the structure size read
    // further down, which the 36-byte header lacks.
    if (total < header || total > blob.size()) return -FDT_ERR_TRUNCATED;
    const std::uint64_t off_struct = be32(blob, 8);
    const std::uint64_t off_strings = be32(blob, 12);
    const std::uint64_t off_rsvmap = be32(blob, 16);
    const std::uint64_t size_strings = be32(blob, 32);
    if (off_struct % 4 != 0 || off_rsvmap % 4 != 0) return -FDT_ERR_BADSTRUCTURE;

    // The reservation map runs to its all-zero entry, which must lie inside the blob.
    std::uint64_t rsv_end = off_rsvmap;
    // Entries are 16 bytes each. With the map at byte 40 and no reservations, the zero entry fills
    // bytes 40 to 55 and the map ends at 56. A map with no zero entry hits the bound check, so the
    // loop always ends.
    for (;; rsv_end += 16) {
        if (rsv_end < header || rsv_end + 16 > total) return -FDT_ERR_TRUNCATED;
        bool zero = true;
        for (std::size_t i = 0; i < 16 && zero; ++i)
            zero = blob[static_cast<std::size_t>(rsv_end) + i] == 0;
        if (zero) break;
    }
    rsv_end += 16;

    std::uint64_t struct_end = total;
    if (version >= 17) {
        struct_end = off_struct + be32(blob, 36);
    } else {
        // Version 16 gives no structure size: it ends where the next block begins.
        for (const std::uint64_t next : {off_rsvmap, off_strings}) {
            if (next > off_struct) struct_end = std::min(struct_end, next);
        }
    }
    const std::array<Block, 3> blocks = {{{off_rsvmap, rsv_end},
                                          {off_struct, struct_end},
                                          {off_strings, off_strings + size_strings}}};
    for (const Block& b : blocks) {
        if (b.begin < header || b.end < b.begin || b.end > total) return -FDT_ERR_TRUNCATED;
    }
    // Blocks may touch but not share a byte: 40 to 56 next to 56 to 200 passes. An empty block,
    // such as a strings block of size 0, can't collide with anything.
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        for (std::size_t j = i + 1; j < blocks.size(); ++j) {
            const bool empty = blocks[i].begin == blocks[i].end || blocks[j].begin == blocks[j].end;
            if (!empty && blocks[i].begin < blocks[j].end && blocks[j].begin < blocks[i].end)
                return -FDT_ERR_BADLAYOUT;
        }
    }
    return 0;
}

// Only a blob with a sound header is handed to libfdt at all.
int check_blob(std::span<const std::uint8_t> blob) {
    if (const int err = check_header(blob); err != 0) return err;
    return fdt_check_full(blob.data(), blob.size());
}

bool blob_accepted(std::span<const std::uint8_t> blob) {
    return check_blob(blob) == 0;
}

// Null covers an unknown item name, a reader that isn't loaded, an absent entry and one that fails
// the range check, so callers treat all four as "no such item".
const ImageEntry* item_entry(const ImageReader& reader, std::string_view item) {
    const auto types = lookup_item(item);
    if (!types || !reader.loaded()) return nullptr;
    const ImageEntry* e = find_entry(reader, types->main_type, types->sub_type);
    if (e == nullptr || !entry_in_range(reader, *e)) return nullptr;
    return e;
}

std::optional<Bytes> read_span(const ImageReader& reader, std::uint64_t offset,
                               std::uint64_t length) {
    auto bytes = read_range(reader, offset, length);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// Looks at every 4-byte step of the item, highest offset first. Window edges are multiples of 4 as
// well, so a magic number never straddles two windows. An item of 600 KiB is read as 344 to 600,
// 88 to 344 and 0 to 88 KiB. A failed read ends the search.
std::optional<FlashMap> from_uboot(const ImageReader& reader, const ImageEntry& uboot) {
    const std::uint64_t len = uboot.length;
    std::uint64_t window_end = len & ~std::uint64_t{3};
    std::vector<std::uint8_t> window;
    while (window_end > 0) {
        const std::uint64_t window_start = window_end > kScanWindow ? window_end - kScanWindow : 0;
        window.resize(static_cast<std::size_t>(window_end - window_start));
        if (!read_range_into(reader, uboot.offset + window_start, window)) return std::nullopt;
        // The loop has no condition because p is unsigned: it must break at window_start before
        // the step could wrap below 0.
        for (std::uint64_t p = window_end - 4;; p -= 4) {
            const std::uint8_t* at = window.data() + (p - window_start);
            if (std::equal(kDtbMagic.begin(), kDtbMagic.end(), at) && p + 8 <= len) {
                std::array<std::uint8_t, 4> size_bytes{};
                // Read from the package, not from the window: a magic in the window's last 4 bytes
                // has its size field outside the buffer.
                if (!read_range_into(reader, uboot.offset + p + 4, size_bytes)) return std::nullopt;
                const std::uint32_t total = static_cast<std::uint32_t>(size_bytes[0]) << 24 |
                                            static_cast<std::uint32_t>(size_bytes[1]) << 16 |
                                            static_cast<std::uint32_t>(size_bytes[2]) << 8 |
                                            size_bytes[3];
                // The magic can turn up by chance in code or data, so the declared size is tested
                // before that many bytes are read. A candidate that fails here or in blob_accepted
                // only moves the scan on.
                if (total != 0 && total <= len - p && total <= kMaxDeviceTreeSize) {
                    auto blob = read_span(reader, uboot.offset + p, total);
                    if (!blob) return std::nullopt;
                    if (blob_accepted(*blob)) {
                        // The blob has already passed the same check, so a failure here means that
                        // the tree lacks the flashmap node.
                        auto map = read_flashmap(*blob);
                        if (!map) return std::nullopt;  // lower candidates are not tried
                        return *map;
                    }
                }
            }
            if (p == window_start) break;
        }
        window_end = window_start;
    }
    return std::nullopt;
}

}  // namespace

tl::expected<FlashMap, std::string> read_flashmap(std::span<const std::uint8_t> blob) {
    if (const int err = check_blob(blob); err != 0) {
        return tl::unexpected(fmt::format("Failed to parse DTB: {}", fdt_strerror(err)));
    }
    const void* fdt = blob.data();
    const int parent = fdt_path_offset(fdt, "/soc/sunxi_flashmap");
    if (parent < 0) return tl::unexpected(std::string("sunxi_flashmap node not found"));

    FlashMap map;
    int node = 0;
    // Names must match exactly. A missing child or property leaves its fields empty and is no
    // error, so a map with no values at all still counts as found.
    fdt_for_each_subnode(node, fdt, parent) {
        int name_len = 0;
        const char* name = fdt_get_name(fdt, node, &name_len);
        if (name == nullptr || name_len < 0) continue;
        const std::string_view child(name, static_cast<std::size_t>(name_len));
        if (child == "sdmmc_map") {
            map.sdmmc_logic_offset = u32_property(fdt, node, "logic_offset");
        } else if (child == "nor_map") {
            map.nor_logic_offset = u32_property(fdt, node, "logic_offset");
            map.nor_uboot_start = u32_property(fdt, node, "uboot_start");
        }
    }
    return map;
}

std::optional<FlashMap> find_flashmap(const ImageReader& package) {
    // Too large, unreadable, malformed or without the node: each of these falls through to the
    // U-Boot item. A dtb item that has the node settles the result even when its fields are empty.
    if (const ImageEntry* dtb = item_entry(package, "dtb");
        dtb != nullptr && dtb->length <= kMaxDeviceTreeSize) {
        if (auto blob = read_span(package, dtb->offset, dtb->length)) {
            if (auto map = read_flashmap(*blob)) return *map;
        }
    }
    const ImageEntry* uboot = item_entry(package, "uboot");
    if (uboot == nullptr) return std::nullopt;
    return from_uboot(package, *uboot);
}

}  // namespace kaldur
