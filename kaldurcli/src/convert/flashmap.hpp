// Where the firmware expects its logical area and, on SPI NOR, its boot
// package: the node "/soc/sunxi_flashmap" of the package's device tree.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <tl/expected.hpp>

#include "firmware/image_reader.hpp"

namespace kaldur {

// 512-byte sector counts, each absent unless read.
struct FlashMap {
    std::optional<std::uint32_t> sdmmc_logic_offset;
    std::optional<std::uint32_t> nor_logic_offset;
    std::optional<std::uint32_t> nor_uboot_start;
    friend bool operator==(const FlashMap&, const FlashMap&) = default;
};

// Device trees larger than this are not looked at: real ones are a few KiB,
// and the flashing U-Boot itself takes no more than 1 MiB.
inline constexpr std::size_t kMaxDeviceTreeSize = 8u << 20;

// The blob is checked whole (structure, strings, bounds) before any lookup.
tl::expected<FlashMap, std::string> read_flashmap(std::span<const std::uint8_t> blob);

// From the package's "dtb" item, else from a device tree appended to its U-Boot;
// nothing when neither yields one. Never reports.
std::optional<FlashMap> find_flashmap(const ImageReader& package);

}  // namespace kaldur
