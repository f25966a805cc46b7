#include "commands/convert.hpp"

#include <exception>
#include <future>

#include <fmt/format.h>

#include "commands/console_out.hpp"
#include "utils/interrupt_cleanup.hpp"
#include "utils/terminal.hpp"

namespace kaldur {

namespace {

constexpr std::string_view kBold = "\x1b[1m";

}  // namespace

tl::expected<void, std::string> run_convert(const ConvertArgs& args) {
    // The conversion blocks on file input and output for as long as it takes; it
    // runs on a worker of its own while this thread waits for it.
    // An interrupt removes the image being built before the process ends.
    const InterruptCleanup cleanup;
    tl::expected<ConvertResult, std::string> result = tl::unexpected(std::string());
    try {
        auto task = std::async(std::launch::async, [&args] { return convert_firmware(args); });
        result = task.get();
    } catch (const std::exception& e) {
        return tl::unexpected(fmt::format("Conversion task failed: {}", e.what()));
    } catch (...) {
        return tl::unexpected(std::string("Conversion task failed: unknown failure"));
    }
    if (!result) return tl::unexpected(result.error());

    const bool colour = term::colour_enabled(term::Stream::Out);
    std::string label = term::paint("Converted firmware:", term::Colour::Green, colour);
    if (colour) label.insert(0, kBold);
    report::out(fmt::format("{} {} bytes -> {}", label, result->size, result->output.string()));
    return {};
}

}  // namespace kaldur
