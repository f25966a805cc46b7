// The FEL half of a flash run: DRAM initialisation through the package's FES
// program, U-Boot with its configuration blobs, and the wait for the device to
// come back in FES mode.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <tl/expected.hpp>
#include <trelk/trelk.hpp>

#include "firmware/image_reader.hpp"
#include "flash/cancel.hpp"
#include "flash/device_access.hpp"
#include "flash/flash_clock.hpp"
#include "flash/flash_error.hpp"
#include "process/progress_reporter.hpp"

namespace kaldur {

inline constexpr std::size_t kFesHeaderMin = 48;
// The FES program runs in the SoC's SRAM (tens of KiB); nothing real comes near this.
inline constexpr std::uint64_t kFesMaxSize = 1 << 20;
inline constexpr std::size_t kDramParamSize = 136;
inline constexpr int kDramPollAttempts = 60;
inline constexpr std::chrono::seconds kDramPollInterval{1};
// Each poll's transfers wait at most the time left in the window, within these bounds
// (a device answers in milliseconds; the transports' own time-out is a minute).
inline constexpr std::chrono::milliseconds kDramPollTimeout{3000};
inline constexpr std::chrono::milliseconds kDramPollMinTimeout{1000};

inline constexpr std::size_t kUbootHeaderMin = 1296;
inline constexpr std::size_t kUbootPatchOffset = 224;
inline constexpr std::uint32_t kUbootPatchValue = 0x10;
inline constexpr std::uint64_t kUbootSlotSize = 0x200000;
// U-Boot runs from the device's DRAM; one beyond this is refused unread.
inline constexpr std::uint64_t kUbootMaxSize = 16 << 20;

inline constexpr std::uint32_t kDtbOffset = 0x200000;
inline constexpr std::uint64_t kDtbSlotSize = 1048576;
inline constexpr std::uint32_t kSysConfigOffset = 0x300000;
inline constexpr std::uint64_t kSysConfigSlotSize = 524288;
inline constexpr std::uint32_t kBoardConfigOffset = 0x380000;
inline constexpr std::uint64_t kBoardConfigSlotSize = 524288;

// The waits around U-Boot's start; the same for every caller.
struct FlashTimings {
    FlashDuration uboot_start_delay = std::chrono::seconds(2);
    FlashDuration reconnect_interval = std::chrono::seconds(1);
    FlashDuration uboot_wait_limit = std::chrono::seconds(45);
};

// load + offset in 32 bits, refusing a sum that wraps.
tl::expected<std::uint32_t, FlashError> boot_component_address(std::uint32_t load_address,
                                                               std::uint32_t offset);

// Nothing is written for an absent dtb or board_config.
tl::expected<void, FlashError> write_dtb(const ProgressReporter& reporter,
                                         trelk::TrelkDevice& device, std::uint32_t load_address,
                                         const std::optional<std::vector<std::uint8_t>>& item);
tl::expected<void, FlashError> write_sys_config(const ProgressReporter& reporter,
                                                trelk::TrelkDevice& device,
                                                std::uint32_t load_address,
                                                std::span<const std::uint8_t> item);
tl::expected<void, FlashError> write_board_config(
    const ProgressReporter& reporter, trelk::TrelkDevice& device, std::uint32_t load_address,
    const std::optional<std::vector<std::uint8_t>>& item);

// Stage 1: clears the DRAM parameter area, starts the FES program and polls the
// area once a second, up to 60 times and for no longer than those 60 seconds
// (a poll that gets no answer gives up after a few seconds, not the minute of an
// ordinary transfer).
// A poll that fails is retried, unless the device has left the bus: then the
// poll's error ends the stage at once; a wait that ends on a failed poll ends
// with that poll's error.
tl::expected<void, FlashError> dram_init(const ProgressReporter& reporter, DeviceHandle& device,
                                         std::span<const std::uint8_t> fes, const FlashClock& clock,
                                         const CancelFlag& cancel = {});
// Stage 2: places dtb, sys_config_bin and board_config beside U-Boot, sends the
// patched U-Boot and starts it.
tl::expected<void, FlashError> uboot_download(const ProgressReporter& reporter,
                                              trelk::TrelkDevice& device,
                                              const ImageReader& package);
// More than one device where only the chosen one may be: the run refuses to guess.
FlashError crowded_location(std::size_t count, BusPort location);

// Stage 3: waits until the wait limit for the device at `location` (where the
// chosen board is plugged in) to answer in FES mode; a device anywhere else,
// also one in FES mode, is never taken, and two at that location end the wait
// unresolved. The FEL-mode handle is left to the caller. When the device broke
// off its requests while being opened and never answered in FES mode, that
// transfer error is the outcome instead of the time-out; one whose request ran
// into the transfer time-out ends the wait with that error at once.
tl::expected<DeviceHandle, FlashError> wait_for_fes_device(const ProgressReporter& reporter,
                                                           const FlashTimings& timings,
                                                           const FlashClock& clock,
                                                           BusPort location,
                                                           const CancelFlag& cancel = {});

}  // namespace kaldur
