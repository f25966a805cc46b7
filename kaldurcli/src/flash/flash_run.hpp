// One complete flash of one device: device choice, the FEL stage when the device
// is in the boot ROM's download mode, the FES stage and the post action.
#pragma once

#include <tl/expected.hpp>

#include "firmware/image_reader.hpp"
#include "flash/device_access.hpp"
#include "flash/fel_handler/fel_stage.hpp"
#include "flash/flash_clock.hpp"
#include "flash/flash_error.hpp"
#include "flash/flash_options.hpp"
#include "process/progress_reporter.hpp"

namespace kaldur {

// What one flash run works on. The run owns the opened package, so it is closed
// when the context goes.
struct FlashContext {
    FlashContext(ImageReader package_, FlashOptions options_, ProgressReporter reporter_)
        : package(std::move(package_)),
          options(std::move(options_)),
          reporter(std::move(reporter_)) {}

    ImageReader package;
    FlashOptions options;
    ProgressReporter reporter;
    FlashTimings timings{};
    // Tests put a virtual clock here; everyone else keeps the real one.
    FlashClock clock = real_flash_clock();
};

// The device given by bus and port (both needed), or the first one found.
tl::expected<DeviceHandle, FlashError> select_device(const FlashContext& context);

// Runs the whole flash. The package is checked before any device is touched.
// Whatever happens, the device open at that moment is closed and the progress
// bar finished before this returns.
tl::expected<void, FlashError> run_flash(const FlashContext& context);

}  // namespace kaldur
