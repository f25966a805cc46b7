/*
 * Brings a device from FEL mode to FES mode in three steps that build on each other. First a
 * program from the package is loaded and run to set up DRAM, and its result is polled from device
 * memory. Then U-Boot and its companion items are placed at fixed offsets from U-Boot's load
 * address and U-Boot is started. Finally the bus is scanned until the board reappears at the same
 * location in the new mode, which yields a fresh handle. Waiting goes by the passed clock, and a
 * step that fails returns a FlashError without finishing its stage.
 */
#include "flash/fel_handler/fel_stage.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "firmware/text.hpp"

namespace kaldur {

namespace {

tl::unexpected<FlashError> usb(std::string text) {
    return tl::unexpected(FlashError::usb_transfer(std::move(text)));
}
tl::unexpected<FlashError> invalid(std::string text) {
    return tl::unexpected(FlashError::invalid_firmware(std::move(text)));
}

// Does no bounds check: at + 3 must lie inside the data, so sizes have to be tested before the
// call. The bytes 00 00 00 4a give 0x4a000000.
std::uint32_t le32(std::span<const std::uint8_t> data, std::size_t at) {
    return static_cast<std::uint32_t>(data[at]) | static_cast<std::uint32_t>(data[at + 1]) << 8 |
           static_cast<std::uint32_t>(data[at + 2]) << 16 |
           static_cast<std::uint32_t>(data[at + 3]) << 24;
}

std::string header_magic(std::span<const std::uint8_t> data) {
    return decode_utf8_lossy(data.subspan(4, 8));
}

// An item of a memory slot beside U-Boot. One longer than its slot is not read:
// its declared length comes from the package and may be anything.
struct SlotItem {
    std::optional<std::vector<std::uint8_t>> bytes;
    bool present = false;    // found and readable, or found and too long
    bool oversized = false;  // longer than the slot
};

// A missing or unreadable item gives the default, with present false. An item longer than the slot
// is reported as present and oversized but without bytes, so the caller can name the size as the
// problem. Otherwise the bytes are filled in; an item exactly as long as the slot still fits.
SlotItem slot_item(const ImageReader& package, std::string_view item, std::uint64_t slot) {
    const ImageEntry* entry = find_item(package, item);
    if (entry == nullptr) return {};
    if (entry->length > slot) return SlotItem{std::nullopt, true, true};
    auto data = read_item(package, item);
    if (!data) return {};  // unreadable counts as absent
    return SlotItem{std::move(*data), true, false};
}

// The address is worked out before anything is sent, so an overflow stops this item's write. The
// slot size is not checked here; that is up to the caller.
tl::expected<void, FlashError> write_slot(const ProgressReporter& reporter,
                                          trelk::TrelkDevice& device, std::uint32_t load_address,
                                          std::uint32_t offset, std::span<const std::uint8_t> data,
                                          std::string_view label) {
    auto address = boot_component_address(load_address, offset);
    if (!address) return tl::unexpected(address.error());
    if (auto r = dev_fel_write(device, *address, data); !r) return usb(r.error());
    reporter.report_debug(
        fmt::format("{} written to 0x{:x} ({} bytes)", label, *address, data.size()));
    return {};
}

}  // namespace

// Adds in 64 bits so that a carry shows instead of wrapping to a low address. For example
// 0xfffff000 + 0x1000 gives 0x100000000, which is rejected, while 0xfffff000 + 0xfff gives
// 0xffffffff and passes.
tl::expected<std::uint32_t, FlashError> boot_component_address(std::uint32_t load_address,
                                                               std::uint32_t offset) {
    const std::uint64_t sum = static_cast<std::uint64_t>(load_address) + offset;
    if (sum > 0xFFFFFFFF) {
        return invalid(fmt::format("U-Boot component address overflow: 0x{:08x} + 0x{:x}",
                                   load_address, offset));
    }
    return static_cast<std::uint32_t>(sum);
}

tl::expected<void, FlashError> write_dtb(const ProgressReporter& reporter,
                                         trelk::TrelkDevice& device, std::uint32_t load_address,
                                         const std::optional<std::vector<std::uint8_t>>& item) {
    // A package without this item is accepted: nothing is written and the step succeeds.
    if (!item) return {};
    return write_slot(reporter, device, load_address, kDtbOffset, *item, "DTB");
}

tl::expected<void, FlashError> write_sys_config(const ProgressReporter& reporter,
                                                trelk::TrelkDevice& device,
                                                std::uint32_t load_address,
                                                std::span<const std::uint8_t> item) {
    return write_slot(reporter, device, load_address, kSysConfigOffset, item, "SysConfig");
}

tl::expected<void, FlashError> write_board_config(
    const ProgressReporter& reporter, trelk::TrelkDevice& device, std::uint32_t load_address,
    const std::optional<std::vector<std::uint8_t>>& item) {
    if (!item) return {};
    return write_slot(reporter, device, load_address, kBoardConfigOffset, *item, "BoardConfig");
}

// Runs the FES program, then polls the area it reports into until a flag tells how it went. Both
// addresses come from the item's own header: offset 28 is where the result is read, offset 32 is
// where the program is written and started. An init flag of 0 means keep waiting, 1 means failure,
// and other values mean done.
tl::expected<void, FlashError> dram_init(const ProgressReporter& reporter, DeviceHandle& handle,
                                         std::span<const std::uint8_t> fes, const FlashClock& clock,
                                         const CancelFlag& cancel) {
    trelk::TrelkDevice& device = handle.device();
    reporter.start_stage(FlashStage::DramInit);
    reporter.report_info("Initializing DRAM...");
    if (fes.size() < kFesHeaderMin) return invalid("Data too short for Boot0 header");
    const std::uint32_t ret_addr = le32(fes, 28);
    const std::uint32_t run_addr = le32(fes, 32);
    reporter.report_debug(fmt::format("FES magic: {}, run_addr: 0x{:x}, ret_addr: 0x{:x}",
                                      header_magic(fes), run_addr, ret_addr));

    reporter.report_debug(fmt::format("Clearing DRAM param area at 0x{:x}", ret_addr));
    // Zero is what the poll reads as not finished yet, so clearing the area first keeps leftover
    // contents from being taken for a result.
    const std::array<std::uint8_t, kDramParamSize> zeros{};
    if (auto r = dev_fel_write(device, ret_addr, zeros); !r) return usb(r.error());

    reporter.report_debug(fmt::format("Downloading {} bytes FES to device (timeout: {}s)...",
                                      fes.size(), std::max<std::size_t>(3, fes.size() / 65536)));
    if (auto r = dev_fel_write(device, run_addr, fes); !r) return usb(r.error());
    reporter.report_debug(fmt::format("Executing FES at 0x{:x}", run_addr));
    if (auto r = dev_fel_exec(device, run_addr); !r) return usb(r.error());

    reporter.report_info("Waiting for DRAM initialization...");
    const SteadyTime started = clock.now();
    // The whole wait is bounded by its nominal length: a poll that hangs for a
    // transfer time-out uses up the wait instead of adding a minute per poll.
    const SteadyTime deadline = started + kDramPollAttempts * kDramPollInterval;
    std::optional<std::string> last_failure;
    bool done = false;
    for (int attempt = 1; attempt <= kDramPollAttempts && !done; ++attempt) {
        if (auto r = cancel_point(cancel); !r) return r;
        // The first poll is made in any case; later ones stop once the deadline has passed, even
        // if attempts are left.
        if (attempt > 1 && clock.now() >= deadline) break;
        clock.sleep(kDramPollInterval);
        // A poll reads a few bytes: it may not hang on past the window.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now());
        // Near the end of the window the time left can be tiny or negative, for instance -20 ms
        // after a long sleep; the clamp raises it to the minimum, and early on it caps the limit.
        const auto limit =
            std::clamp<std::chrono::milliseconds>(left, kDramPollMinTimeout, kDramPollTimeout);
        std::array<std::uint8_t, kDramParamSize> param{};
        if (auto r = dev_fel_read(device, ret_addr, param, limit); !r) {
            reporter.report_debug(
                fmt::format("DRAM init check #{} failed: {}", attempt, r.error()));
            // A device that has left the bus will not answer the next poll either.
            if (!dev_present(handle.location())) return usb(r.error());
            last_failure = r.error();
            continue;
        }
        // An answer wipes earlier failures: two failed polls followed by answers of 0 until the
        // end give the time-out, not a transfer error.
        last_failure.reset();
        const std::uint32_t init_flag = le32(param, 0);
        const std::uint32_t update_flag = le32(param, 4);
        reporter.report_debug(fmt::format("DRAM init check #{}: init_flag={}, update_flag={}",
                                          attempt, init_flag, update_flag));
        if (init_flag == 0) continue;
        if (init_flag == 1) return tl::unexpected(FlashError::of(FlashError::Kind::DramInitFailed));
        reporter.report_debug(fmt::format("DRAM init completed after {} attempts, {}", attempt,
                                          format_duration_debug(clock.now() - started)));
        done = true;
    }
    if (!done) {
        if (last_failure) return usb(*last_failure);
        // The window, not the count of polls that fitted into it on a busy machine.
        return tl::unexpected(FlashError::timeout(
            fmt::format("DRAM initialization not completed after {} attempts", kDramPollAttempts)));
    }
    reporter.report_info("DRAM initialized successfully");
    reporter.finish_stage();
    return {};
}

// Presence and slot sizes are checked before the first write, so a package turned down for those
// leaves the device as it was. An address overflow shows only later, as each item is placed.
tl::expected<void, FlashError> uboot_download(const ProgressReporter& reporter,
                                              trelk::TrelkDevice& device,
                                              const ImageReader& package) {
    reporter.start_stage(FlashStage::UbootDownload);
    // Tests the declared length before the item is read, so an absurd length does not lead to a
    // huge read. A missing item passes here and is reported below as not found.
    if (const ImageEntry* entry = find_item(package, "uboot");
        entry != nullptr && entry->length > kUbootMaxSize) {
        return invalid(fmt::format("U-Boot exceeds the {} byte memory limit ({} bytes)",
                                   kUbootMaxSize, entry->length));
    }
    auto uboot = read_item(package, "uboot");
    if (!uboot) return tl::unexpected(FlashError::of(FlashError::Kind::UbootNotFound));
    const SlotItem dtb = slot_item(package, "dtb", kDtbSlotSize);
    const SlotItem sys_config = slot_item(package, "sys_config_bin", kSysConfigSlotSize);
    if (!sys_config.present)
        return tl::unexpected(FlashError::of(FlashError::Kind::SysConfigNotFound));
    const SlotItem board_config = slot_item(package, "board_config", kBoardConfigSlotSize);

    // Exceeding the slot only earns a message here, while for the other items it ends the stage;
    // the hard limit was tested above.
    if (uboot->size() > kUbootSlotSize) {
        reporter.report_info(fmt::format(
            "U-Boot exceeds the 2 MiB memory slot ({} bytes); continuing", uboot->size()));
    }
    if (dtb.oversized) return invalid(fmt::format("DTB exceeds {} byte memory slot", kDtbSlotSize));
    if (sys_config.oversized) {
        return invalid(fmt::format("SysConfig exceeds {} byte memory slot", kSysConfigSlotSize));
    }
    if (board_config.oversized) {
        return invalid(
            fmt::format("BoardConfig exceeds {} byte memory slot", kBoardConfigSlotSize));
    }

    // The package's own bytes stay as they are; only the copy sent is patched.
    std::vector<std::uint8_t> patched = *uboot;
    if (patched.size() < kUbootHeaderMin) return invalid("Data too short for U-Boot header");
    // Sets a four-byte little-endian field: the low byte gets the value and the upper three are
    // cleared, whatever the package had there. The indexing is unchecked, so the size test has to
    // come first.
    patched[kUbootPatchOffset] = static_cast<std::uint8_t>(kUbootPatchValue);
    patched[kUbootPatchOffset + 1] = 0;
    patched[kUbootPatchOffset + 2] = 0;
    patched[kUbootPatchOffset + 3] = 0;

    const std::uint32_t load_address = le32(patched, 44);
    reporter.report_debug(
        fmt::format("U-Boot magic: {}, addr: 0x{:x}", header_magic(patched), load_address));
    reporter.report_debug(fmt::format("Setting timeout to {}s for {} bytes",
                                      std::max<std::size_t>(10, patched.size() / 65536),
                                      patched.size()));

    // The companion items go out before U-Boot, because U-Boot is started right after its own
    // write and everything has to be in memory by then.
    if (auto r = write_dtb(reporter, device, load_address, dtb.bytes); !r) return r;
    // Present and not oversized together mean that the bytes were filled in, so the dereference
    // has a value here.
    if (auto r = write_sys_config(reporter, device, load_address, *sys_config.bytes); !r) return r;
    if (auto r = write_board_config(reporter, device, load_address, board_config.bytes); !r)
        return r;

    reporter.report_info(fmt::format("Downloading U-Boot ({} bytes)...", patched.size()));
    if (auto r = dev_fel_write(device, load_address, patched); !r) return usb(r.error());
    reporter.report_debug(fmt::format("Executing U-Boot at 0x{:x}", load_address));
    if (auto r = dev_fel_exec(device, load_address); !r) return usb(r.error());
    reporter.report_info("U-Boot execution requested");
    reporter.report_info(fmt::format("U-Boot transferred ({} bytes)", patched.size()));
    reporter.finish_stage();
    return {};
}

FlashError crowded_location(std::size_t count, BusPort location) {
    return FlashError::unclear_device(fmt::format(
        "{} devices at bus {}, port {}; unplug all but one", count, location.bus, location.port));
}

// Has no attempt limit: it ends by returning a handle, on cancellation, on an error that more
// waiting would not mend, or at the deadline. Devices that are not yet in FES mode, or fail to
// open quickly, just lead to another round.
tl::expected<DeviceHandle, FlashError> wait_for_fes_device(const ProgressReporter& reporter,
                                                           const FlashTimings& timings,
                                                           const FlashClock& clock,
                                                           BusPort location,
                                                           const CancelFlag& cancel) {
    reporter.start_stage(FlashStage::Reconnecting);
    const std::uint64_t limit_seconds = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(timings.uboot_wait_limit).count());
    const SteadyTime deadline = clock.now() + timings.uboot_wait_limit;
    reporter.report_info(fmt::format(
        "Waiting up to {}s for U-Boot to initialize the FES USB device...", limit_seconds));
    const auto timed_out = [&] {
        return tl::unexpected(FlashError::uboot_startup_timeout(limit_seconds));
    };

    // The first pause does not run past the deadline: a 5 s delay with a 3 s limit sleeps at most
    // 3 s. The inner max keeps a deadline already passed from giving a negative sleep.
    clock.sleep(std::min<FlashDuration>(timings.uboot_start_delay,
                                        std::max<FlashDuration>(deadline - clock.now(), {})));

    // A device that broke off its requests while being opened is remembered: if
    // no FES device answers before the limit, that is the cause to report.
    std::optional<std::string> broken;
    const auto outcome_at_limit = [&]() -> tl::unexpected<FlashError> {
        if (broken) return tl::unexpected(FlashError::usb_transfer(*broken));
        return timed_out();
    };

    for (std::uint64_t attempt = 1;; ++attempt) {
        if (auto r = cancel_point(cancel); !r) return tl::unexpected(r.error());
        auto list = dev_find_located();
        if (!list)
            reporter.report_debug(fmt::format("Reconnect attempt {} (scan failed)", attempt));
        // A failed scan becomes an empty list and the wait goes on, since a restarting board can
        // be missing from the bus for a while.
        const std::vector<FoundDevice> found = list ? std::move(*list) : std::vector<FoundDevice>{};
        // Only the board that comes back where the chosen one was plugged in: its address
        // and its place in the list change when it re-enumerates, its location does not.
        std::vector<BusPort> here;
        for (const FoundDevice& d : found)
            if (d.location == location) here.push_back(d.at);
        if (here.size() > 1) return tl::unexpected(crowded_location(here.size(), location));
        for (const BusPort& at : here) {
            const SteadyTime opening = clock.now();
            auto handle = dev_open(at.bus, at.port);
            if (!handle) {
                // A device that let a request run into the transfer time-out would
                // only make the next attempt wait as long again.
                if (is_transfer_timeout(handle.error(), clock.now() - opening))
                    return tl::unexpected(FlashError::usb_transfer(handle.error()));
                if (is_transfer_failure(handle.error())) broken = handle.error();
                continue;
            }
            if (dev_mode(handle->device()) == trelk::DeviceMode::Kind::Srv) {
                reporter.report_debug(
                    fmt::format("Device found at bus {}, port {}", at.bus, at.port));
                reporter.finish_stage();
                // Moving the handle out passes on the duty to close; the one left behind counts as
                // closed and its destructor does nothing.
                return std::move(*handle);
            }
            // Not in FES mode yet: the handle closes here.
        }
        if (!found.empty())
            reporter.report_debug(
                fmt::format("Reconnect attempt {} (FES device not ready)", attempt));

        const SteadyTime now = clock.now();
        if (now >= deadline) return outcome_at_limit();
        const FlashDuration remaining = deadline - now;
        // Sleeps only what is left and gives up without another scan. With 400 ms left and an
        // interval of 1 s, the wait ends at the deadline instead of 600 ms after it.
        if (remaining <= timings.reconnect_interval) {
            clock.sleep(remaining);
            return outcome_at_limit();
        }
        clock.sleep(timings.reconnect_interval);
    }
}

}  // namespace kaldur
