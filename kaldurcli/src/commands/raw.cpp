/*
 * Runs a raw flash from start to finish: it builds a plan from the arguments, moves the plan's
 * package and options into a flash context and runs that context. Progress goes through one
 * reporter, and a failure of either stage comes back as text.
 */
#include "commands/raw.hpp"

#include <fmt/format.h>

namespace kaldur {

tl::expected<void, std::string> run_raw_with(const RawArgs& args, const ProgressReporter& reporter,
                                             const std::function<void(FlashContext&)>& adjust) {
    reporter.report_info(fmt::format("Loading boot firmware: {}", args.firmware.string()));
    reporter.report_info(fmt::format("Loading raw image: {}", args.image.string()));

    auto plan = run_raw_flash(args);
    if (!plan) return tl::unexpected(plan.error());

    FlashContext context(std::move(plan->package), std::move(plan->options), reporter);
    // An empty std::function tests false, so the default argument skips this step; calling it
    // would throw std::bad_function_call.
    if (adjust) adjust(context);
    if (auto r = run_flash(context); !r) {
        const std::string message = r.error().message();
        reporter.report_error(fmt::format("Raw flash failed: {}", message));
        return tl::unexpected(message);
    }
    reporter.global()->console()->write_line(term::Stream::Out, "");
    reporter.report_success("Raw image flashed successfully");
    return {};
}

tl::expected<void, std::string> run_raw(const RawArgs& args, bool verbose) {
    return run_raw_with(args, reporter_new(verbose));
}

}  // namespace kaldur
