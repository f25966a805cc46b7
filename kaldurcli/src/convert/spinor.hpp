// Full-flash images for SPI NOR: a file exactly as large as the chip, erased
// (0xFF) wherever nothing is placed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "convert/convert.hpp"
#include "convert/flashmap.hpp"
#include "convert/output_file.hpp"
#include "convert/package_source.hpp"

namespace kaldur {

inline constexpr std::uint64_t kDefaultNorLogicOffset = 1024;  // sectors, 512 KiB
inline constexpr std::uint64_t kDefaultNorUbootStart = 48;     // sectors, 24 KiB
inline constexpr std::uint64_t kNorPartitionsGap = 0x4000;

// Copies one component, as stored, to `offset` of an image of `nor_size` bytes,
// or warns and leaves it out. Returns the bytes placed (0 when left out).
tl::expected<std::uint64_t, std::string> place_nor_component(
    OutputFile& out, std::uint64_t nor_size, const Package& package, std::string_view label,
    std::string_view sub_type, std::uint64_t offset);

// Builds the image beside `output` and moves it there only when complete, so a
// failed conversion leaves no output behind. Returns the image size.
tl::expected<std::uint64_t, std::string> convert_spinor(const Package& package,
                                                        const std::vector<PartitionLayout>& layout,
                                                        const std::optional<FlashMap>& flash_map,
                                                        const ConvertOptions& options,
                                                        const std::filesystem::path& output);

}  // namespace kaldur
