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

constexpr std::array<std::uint8_t, 4> kDtbMagic = {0xD0, 0x0D, 0xFE, 0xED};
// The U-Boot item is searched from its end in windows of this size.
constexpr std::uint64_t kScanWindow = 256 * 1024;

std::optional<std::uint32_t> u32_property(const void* fdt, int node, const char* name) {
    int len = 0;
    const void* value = fdt_getprop(fdt, node, name, &len);
    if (value == nullptr || len < 4) return std::nullopt;
    return fdt32_ld(static_cast<const fdt32_t*>(value));
}

bool blob_accepted(std::span<const std::uint8_t> blob) {
    return fdt_check_full(blob.data(), blob.size()) == 0;
}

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

std::optional<FlashMap> from_uboot(const ImageReader& reader, const ImageEntry& uboot) {
    const std::uint64_t len = uboot.length;
    std::uint64_t window_end = len & ~std::uint64_t{3};
    std::vector<std::uint8_t> window;
    while (window_end > 0) {
        const std::uint64_t window_start = window_end > kScanWindow ? window_end - kScanWindow : 0;
        window.resize(static_cast<std::size_t>(window_end - window_start));
        if (!read_range_into(reader, uboot.offset + window_start, window)) return std::nullopt;
        for (std::uint64_t p = window_end - 4;; p -= 4) {
            const std::uint8_t* at = window.data() + (p - window_start);
            if (std::equal(kDtbMagic.begin(), kDtbMagic.end(), at) && p + 8 <= len) {
                std::array<std::uint8_t, 4> size_bytes{};
                if (!read_range_into(reader, uboot.offset + p + 4, size_bytes)) return std::nullopt;
                const std::uint32_t total = static_cast<std::uint32_t>(size_bytes[0]) << 24 |
                                            static_cast<std::uint32_t>(size_bytes[1]) << 16 |
                                            static_cast<std::uint32_t>(size_bytes[2]) << 8 |
                                            size_bytes[3];
                if (total != 0 && total <= len - p && total <= kMaxDeviceTreeSize) {
                    auto blob = read_span(reader, uboot.offset + p, total);
                    if (!blob) return std::nullopt;
                    if (blob_accepted(*blob)) {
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
    if (const int err = fdt_check_full(blob.data(), blob.size()); err != 0) {
        return tl::unexpected(fmt::format("Failed to parse DTB: {}", fdt_strerror(err)));
    }
    const void* fdt = blob.data();
    const int parent = fdt_path_offset(fdt, "/soc/sunxi_flashmap");
    if (parent < 0) return tl::unexpected(std::string("sunxi_flashmap node not found"));

    FlashMap map;
    int node = 0;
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
