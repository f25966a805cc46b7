/*
 * Runs one flash from parsed arguments to a printed verdict. The path is checked, the package
 * summary loaded and the device choice announced before the image goes to the engine with the
 * copied options. A failure at any of these checks returns early with an error, so the success
 * line appears only after run_flash succeeds.
 */
#include "commands/flash.hpp"

#include <fmt/format.h>

#include "commands/inspect.hpp"
#include "flash/flash_run.hpp"
#include "process/progress_reporter.hpp"

namespace kaldur {

FlashOptions flash_options_from(const FlashArgs& args) {
    FlashOptions o;
    o.partitions = args.partitions;
    o.bus = args.bus;
    o.port = args.port;
    o.verify = args.verify;
    o.mode = args.mode;
    o.post_action = args.post_action;
    return o;
}

CommandResult run_flash_command(const FlashArgs& args, bool verbose,
                                const std::optional<FlashClock>& clock) {
    const ProgressReporter reporter = reporter_new(verbose);
    const std::string path = args.firmware.string();
    reporter.report_info(fmt::format("Loading firmware: {}", path));
    // Checked before loading so that a missing file gets its own message with the path, while the
    // returned error stays short.
    if (!firmware_exists(args.firmware)) {
        reporter.report_error(fmt::format("Firmware file not found: {}", path));
        return tl::unexpected(ProgramError("Firmware file not found"));
    }
    auto summary = load_firmware_summary(args.firmware);
    if (!summary) return tl::unexpected(program_error(summary.error()));
    // Integer division rounds down: an image of 1,572,864 bytes shows as 1 MB.
    reporter.report_info(fmt::format("Firmware size: {} MB, {} files",
                                     summary->header.image_size / (1024 * 1024),
                                     summary->header.file_count));
    if (args.bus && args.port) {
        reporter.report_info(
            fmt::format("Selected device: Bus {}, Port {}", *args.bus, *args.port));
    } else {
        reporter.report_info("No device specified, will use first available device");
    }

    // The image is moved out here, so summary->image must not be read afterwards.
    FlashContext context(std::move(summary->image), flash_options_from(args), reporter);
    // A replacement clock has to be in place before run_flash starts.
    if (clock) context.clock = *clock;
    if (auto flashed = run_flash(context); !flashed) {
        const std::string message = flashed.error().message();
        reporter.report_error(fmt::format("Flash failed: {}", message));
        return tl::unexpected(ProgramError(message));
    }
    reporter.global()->console()->write_line(term::Stream::Out, "");
    reporter.report_success("All partitions flashed successfully");
    return {};
}

}  // namespace kaldur
