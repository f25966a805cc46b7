#include "commands/run.hpp"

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

#include "tui/app.hpp"

namespace kaldur {

namespace {

// Write failures are ignored: a closed stream must not become a second error.
void write_all(std::FILE* stream, std::string_view text) {
    if (!text.empty()) (void)std::fwrite(text.data(), 1, text.size(), stream);
    (void)std::fflush(stream);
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
        write_all(stderr,
                  fmt::format("Warning: failed to set USB backend: {}\n", set.error().message()));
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
    auto cli = parse_cli(argc, argv);
    if (!cli) {
        write_all(stdout, cli.error().out);
        write_all(stderr, cli.error().err);
        return cli.error().code;
    }
    apply_usb_backend(cli->backend);
    if (auto done = run_command(*cli, hooks); !done) {
        write_all(stdout, "");
        write_all(stderr, format_program_error(done.error()));
        return done.error().exit_code;
    }
    write_all(stdout, "");
    return 0;
}

}  // namespace kaldur
