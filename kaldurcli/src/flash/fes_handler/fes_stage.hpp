// The second half of a flash run, on a device in FES mode: queries, erase flag,
// partition table, partitions and boot files (progress stages 4 to 8).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>
#include <trelk/trelk.hpp>

#include "firmware/image_reader.hpp"
#include "flash/flash_clock.hpp"
#include "flash/flash_error.hpp"
#include "flash/flash_options.hpp"
#include "process/progress_reporter.hpp"

namespace kaldur {

inline constexpr std::uint32_t kVerifyTagMbr = 0x7F01;
inline constexpr std::uint32_t kVerifyTagBoot1 = 0x7F02;
inline constexpr std::uint32_t kVerifyTagBoot0 = 0x7F03;
inline constexpr std::uint32_t kVerifyTagEraseFlag = 0x7F04;
inline constexpr std::uint32_t kVerifyTagPreboot = 0x7F08;
inline constexpr int kEraseFlagVerifyAttempts = 5;
inline constexpr int kMbrVerifyAttempts = 5;
inline constexpr std::chrono::milliseconds kMbrVerifyPause{100};
// 32-byte header and 120 entries of 128 bytes.
inline constexpr std::size_t kMbrMinimumSize = 15392;

// Name of the 0x230 reply ("Normal Boot File", ..., "Unknown Boot File Type").
std::string_view boot_file_type_name(std::uint32_t boot_file_type);
// Name of the 0x209 reply; 9 and above are "Auto".
std::string_view storage_type_name(std::uint32_t storage_type);
// The erase value of a mode; none in partition mode (no erase flag is written).
std::optional<std::uint32_t> erase_value(FlashMode mode);
std::array<std::uint8_t, 16> erase_flag_block(std::uint32_t value);

// Stops with Cancelled at the next point between requests once options.cancel is set.
// A partition that fails (its transfer, or a checksum the device does not confirm)
// ends the stage after flash access is turned off: no boot files are written, and
// the device stays in FES mode for the next attempt. After a request that ran into
// the transfer time-out no further request is made.
tl::expected<void, FlashError> run_fes_stage(const ProgressReporter& reporter,
                                             trelk::TrelkDevice& device, const ImageReader& package,
                                             const FlashOptions& options, const FlashClock& clock);

// One verify-status request after a boot file; an invalid flag only warns.
tl::expected<void, FlashError> verify_boot_file(const ProgressReporter& reporter,
                                                trelk::TrelkDevice& device, std::string_view name,
                                                std::uint32_t tag);

}  // namespace kaldur
