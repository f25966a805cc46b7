#include "commands/run.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string_view>

#include <fmt/format.h>
#include <trelk/trelk.hpp>

#include "commands/convert.hpp"
#include "commands/flash.hpp"
#include "commands/inspect.hpp"
#include "commands/raw.hpp"
#include "commands/scan.hpp"
#include "commands/unpack.hpp"
#include "process/logger.hpp"
#include "process/progress_reporter.hpp"
#include "utils/console_area.hpp"

#include "tui/app.hpp"

namespace kaldur {

namespace {

// Writes and flushes; the errno of a failure, else 0. Standard error's failures
// are not looked at: a closed stream must not become a second error.
int write_all(std::FILE* stream, std::string_view text) {
    errno = 0;
    int failure = 0;
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stream) != text.size())
        failure = errno != 0 ? errno : EIO;
    if (std::fflush(stream) != 0 && failure == 0) failure = errno != 0 ? errno : EIO;
    return failure;
}

// A report that could not be written must not end as a success. A reader that
// went away early (a closed pipe) is an ordinary, quiet end.
// `out_failure`: how the last direct write to standard output went.
int finish(int code, int out_failure) {
    int failure = term::ConsoleArea::process()->write_error(term::Stream::Out);
    if (failure == 0) failure = out_failure;
    if (failure == 0) failure = write_all(stdout, "");
    if (failure == 0 || failure == EPIPE || code != 0) return code;
    (void)write_all(stderr, format_program_error(
                                ProgramError(fmt::format("Failed to write to standard output: {}",
                                                         IoError::from_errno(failure).message()))));
    return 1;
}

CommandResult from_text(tl::expected<void, std::string> done) {
    if (!done) return tl::unexpected(ProgramError(std::move(done.error())));
    return {};
}

CommandResult run_raw_command(const RawArgs& args, bool verbose, const FrontHooks& hooks) {
    if (!hooks.flash_clock) return from_text(run_raw(args, verbose));
    return from_text(run_raw_with(args, reporter_new(verbose), [&](FlashContext& context) {
        context.clock = *hooks.flash_clock;
    }));
}

CommandResult run_tui(const FrontHooks& hooks) {
    tui::TuiEnvironment environment;
    environment.flash_clock = hooks.flash_clock;
    auto ran = tui::run_event_loop(environment);
    if (!ran) return tl::unexpected(ProgramError(ran.error()));
    if (*ran == tui::TuiExit::FlashAborted) {
        ProgramError aborted("Flash aborted by Ctrl+C");
        aborted.exit_code = kExitInterrupted;
        return tl::unexpected(std::move(aborted));
    }
    return {};
}

template <class... Ts>
struct overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

}  // namespace

void apply_usb_backend(UsbBackend backend) {
    if (auto set = trelk::set_usb_backend(static_cast<std::uint8_t>(backend)); !set) {
        (void)write_all(
            stderr, fmt::format("Warning: failed to set USB backend: {}\n", set.error().message()));
    }
}

CommandResult run_command(const Cli& cli, const FrontHooks& hooks) {
    if (!cli.command || std::holds_alternative<TuiArgs>(*cli.command)) return run_tui(hooks);
    init_logger(cli.verbose);
    return std::visit(overloaded{
                          [](const ScanArgs& a) { return run_scan(a.detailed); },
                          [&](const FlashArgs& a) {
                              return run_flash_command(a, cli.verbose, hooks.flash_clock);
                          },
                          [](const InspectArgs& a) { return run_inspect(a.firmware); },
                          [](const UnpackArgs& a) { return run_unpack(a.firmware, a.output); },
                          [](const ConvertArgs& a) { return from_text(run_convert(a)); },
                          [&](const RawArgs& a) { return run_raw_command(a, cli.verbose, hooks); },
                          [&](const TuiArgs&) { return run_tui(hooks); },
                      },
                      *cli.command);
}

int kaldurcli_main(int argc, char** argv, const FrontHooks& hooks) {
    // A reader that went away (a closed pipe) gets no more output; it must not kill a flash.
    std::signal(SIGPIPE, SIG_IGN);
    // A file-size limit makes a write fail with EFBIG instead of killing the
    // process, so the ordinary error path reports it and removes what it wrote.
    std::signal(SIGXFSZ, SIG_IGN);
    auto cli = parse_cli(argc, argv);
    if (!cli) {
        const int out_failure = write_all(stdout, cli.error().out);
        (void)write_all(stderr, cli.error().err);
        return finish(cli.error().code, out_failure);
    }
    apply_usb_backend(cli->backend);
    if (auto done = run_command(*cli, hooks); !done) {
        const int out_failure = write_all(stdout, "");
        (void)write_all(stderr, format_program_error(done.error()));
        return finish(done.error().exit_code, out_failure);
    }
    return finish(0, 0);
}

}  // namespace kaldur
