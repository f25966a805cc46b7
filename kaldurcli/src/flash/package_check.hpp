// What a flash run takes from the package, checked before the device is touched,
// so that a package that cannot be written whole is refused while the device
// still holds what it held: the partition table, the partition names asked for,
// and every partition that will be written (its image inside the package, its
// size within its partition, its sectors within the FES sector range, no sector
// shared with another one that will be written).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "firmware/image_reader.hpp"
#include "firmware/sunxi_mbr.hpp"
#include "flash/flash_error.hpp"
#include "flash/flash_options.hpp"

namespace kaldur {

// The MBR item is 16 KiB per copy (four in vendor packages); nothing near this.
inline constexpr std::uint64_t kMaxMbrItemSize = 1 << 20;

// The partition table a run writes: custom_mbr's bytes, else the package's mbr item.
struct RunMbr {
    Bytes bytes;
    SunxiMbr table;
};

// MbrNotFound, or InvalidFirmware with the size limit's or the parser's text.
tl::expected<RunMbr, FlashError> load_run_mbr(const ImageReader& package,
                                              const FlashOptions& options);

// Partition names for an error text: joined by ", ", an empty one shown as "".
std::string joined_names(const std::vector<std::string>& names);

// Long enough for the whole table (header and 120 entries) and a sunxi MBR;
// the device is only sent tables that pass.
bool mbr_is_valid(std::span<const std::uint8_t> mbr);

// Every check named above; the first failure, or nothing.
tl::expected<void, FlashError> check_flash_package(const ImageReader& package,
                                                   const FlashOptions& options);

}  // namespace kaldur
