#include "flash/flash_run.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "flash/fes_handler/fes_stage.hpp"
#include "flash/package_check.hpp"

namespace kaldur {

namespace {

std::uint8_t next_mode_of(PostAction action) {
    return action == PostAction::Reboot ? 1 : 2;
}

// The package's FES program, read whole: it must fit the device's memory.
tl::expected<Bytes, FlashError> read_fes(const ImageReader& package) {
    if (const ImageEntry* entry = find_item(package, "fes");
        entry != nullptr && entry->length > kFesMaxSize) {
        return tl::unexpected(FlashError::invalid_firmware(fmt::format(
            "FES exceeds the {} byte memory limit ({} bytes)", kFesMaxSize, entry->length)));
    }
    auto fes = read_item(package, "fes");
    if (!fes) return tl::unexpected(FlashError::of(FlashError::Kind::FesNotFound));
    return std::move(*fes);
}

// Where the opened device is plugged in (none when the transport cannot tell). Two devices
// listed at the bus and port it was opened by are refused: either could be the one opened.
tl::expected<std::optional<BusPort>, FlashError> locate_device(BusPort at,
                                                               std::vector<FoundDevice>& list) {
    auto found = dev_find_located();
    if (!found) return tl::unexpected(FlashError::open_failed(found.error()));
    list = std::move(*found);
    std::optional<BusPort> location;
    std::size_t listed = 0;
    for (const FoundDevice& d : list) {
        if (d.at != at) continue;
        ++listed;
        location = d.location;
    }
    if (listed > 1) return tl::unexpected(crowded_location(listed, at));
    return location;
}

// Where the board in FEL mode is plugged in, so that the run can take the same board when it
// comes back in FES mode after U-Boot starts, and no other. Without a location, or with
// another device at it already, the run stops before it changes anything on the board.
tl::expected<BusPort, FlashError> fel_device_location(BusPort at,
                                                      const std::optional<BusPort>& location,
                                                      const std::vector<FoundDevice>& list) {
    if (!location) {
        return tl::unexpected(FlashError::unclear_device(
            fmt::format("the USB transport does not tell where the device at bus {}, port {} is "
                        "plugged in, so it could not be found again after U-Boot starts",
                        at.bus, at.port)));
    }
    const auto sharing = static_cast<std::size_t>(std::count_if(
        list.begin(), list.end(), [&](const FoundDevice& d) { return d.location == location; }));
    if (sharing > 1) return tl::unexpected(crowded_location(sharing, *location));
    return *location;
}

tl::expected<void, FlashError> run_on_device(const FlashContext& ctx, DeviceHandle& device,
                                             std::span<const std::uint8_t> fes,
                                             const std::optional<BusPort>& device_location,
                                             const std::vector<FoundDevice>& listed) {
    const ProgressReporter& reporter = ctx.reporter;
    const trelk::DeviceMode mode = dev_mode(device.device());
    reporter.report_info(fmt::format("Device mode: {}", mode.name()));
    const bool fel = mode == trelk::DeviceMode::Kind::Fel;
    std::optional<BusPort> reconnect_at;
    if (fel) {
        auto location = fel_device_location(device.location(), device_location, listed);
        if (!location) return tl::unexpected(location.error());
        reconnect_at = *location;
    }
    const std::vector<FlashStage> plan = fel ? full_stage_plan() : fes_stage_plan();
    reporter.set_plan(plan);
    reporter.start_bar();
    reporter.start_stage(FlashStage::Initializing);
    reporter.report_info(fmt::format("FES data loaded ({} bytes)", fes.size()));
    reporter.finish_stage();

    const CancelFlag& cancel = ctx.options.cancel;
    if (fel) {
        if (auto r = dram_init(reporter, device, fes, ctx.clock, cancel); !r) return r;
        if (auto r = cancel_point(cancel); !r) return r;
        if (auto r = uboot_download(reporter, device.device(), ctx.package); !r) return r;
        auto fes_device =
            wait_for_fes_device(reporter, ctx.timings, ctx.clock, *reconnect_at, cancel);
        if (!fes_device) return tl::unexpected(fes_device.error());
        // The FEL-mode handle closes here; the FES device is the run's device from now on.
        device = std::move(*fes_device);
    }

    if (auto r = run_fes_stage(reporter, device.device(), ctx.package, ctx.options, ctx.clock); !r)
        return r;
    // A cancelled run leaves the device in FES mode, ready for the next attempt.
    if (auto r = cancel_point(cancel); !r) return r;

    reporter.start_stage(FlashStage::SettingMode);
    if (auto r = dev_tool_mode(device.device(), 0, next_mode_of(ctx.options.post_action)); !r) {
        return tl::unexpected(FlashError::usb_transfer(r.error()));
    }
    reporter.finish_stage();
    reporter.report_success(fmt::format("Device will {}", to_string(ctx.options.post_action)));
    reporter.report_complete(ctx.options.post_action);
    return {};
}

}  // namespace

tl::expected<DeviceHandle, FlashError> select_device(const FlashContext& context) {
    const FlashOptions& o = context.options;
    BusPort target;
    if (o.bus && o.port) {
        target = BusPort{*o.bus, *o.port};
    } else {
        auto list = dev_find();
        if (!list) return tl::unexpected(FlashError::open_failed(list.error()));
        if (list->empty()) return tl::unexpected(FlashError::of(FlashError::Kind::DeviceNotFound));
        target = list->front();
    }
    auto device = dev_open(target.bus, target.port);
    if (!device) return tl::unexpected(FlashError::open_failed(device.error()));
    return std::move(*device);
}

tl::expected<void, FlashError> run_flash(const FlashContext& context) {
    auto fes = read_fes(context.package);
    if (!fes) return tl::unexpected(fes.error());
    if (auto r = check_flash_package(context.package, context.options); !r) return r;
    if (auto r = cancel_point(context.options.cancel); !r) return r;
    auto device = select_device(context);
    if (!device) return tl::unexpected(device.error());
    std::vector<FoundDevice> listed;
    auto location = locate_device(device->location(), listed);
    if (!location) return tl::unexpected(location.error());

    auto outcome = run_on_device(context, *device, *fes, *location, listed);
    context.reporter.finish_bar();
    device->close();
    return outcome;
}

}  // namespace kaldur
