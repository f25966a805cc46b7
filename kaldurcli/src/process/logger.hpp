// The program's logger: prints facade records as "[LEVEL] message" above the
// progress bar, error records on standard error and all others on standard output.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "process/logging.hpp"
#include "utils/console_area.hpp"

namespace kaldur {

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(logging::Level level);
term::Colour level_colour(logging::Level level);

class Logger final : public logging::Sink {
  public:
    explicit Logger(bool verbose,
                    std::shared_ptr<term::ConsoleArea> console = term::ConsoleArea::process());

    // Every level for targets beginning "kaldurcli" or "libtrelk"; error, warn
    // and info for any other target.
    bool enabled(const logging::Metadata& metadata) const override;
    void log(const logging::Record& record) override;

    // "[LEVEL] message" as written, with the level name painted when `colour` is set.
    static std::string format_record(const logging::Record& record, bool colour);

  private:
    bool verbose_;
    std::shared_ptr<term::ConsoleArea> console_;
};

// Sets the process-wide verbose flag, registers the Logger and, when that
// worked, sets the maximum level to info (debug with `verbose`). Fails when a
// logger is already registered; the maximum level is then left as it was.
tl::expected<void, logging::SetLoggerError> install_logger(bool verbose);

// install_logger; a failure prints "Failed to initialize logger: {}" on standard error.
void init_logger(bool verbose);

}  // namespace kaldur
