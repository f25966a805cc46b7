/*
 * Prints log records as coloured, tagged console lines and installs the object that does so. A
 * record first has to pass the facade's maximum level, then enabled() and the verbose check in
 * Logger::log, before it is formatted and written.
 */
#include "process/logger.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <utility>

#include "process/console_lines.hpp"

namespace kaldur {

std::string_view level_name(logging::Level level) {
    switch (level) {
        case logging::Level::Error:
            return "ERROR";
        case logging::Level::Warn:
            return "WARN";
        case logging::Level::Info:
            return "INFO";
        case logging::Level::Debug:
            return "DEBUG";
        case logging::Level::Trace:
            return "TRACE";
    }
    return "INFO";
}

term::Colour level_colour(logging::Level level) {
    switch (level) {
        case logging::Level::Error:
            return term::Colour::Red;
        case logging::Level::Warn:
            return term::Colour::Yellow;
        case logging::Level::Info:
            return term::Colour::Green;
        case logging::Level::Debug:
            return term::Colour::Blue;
        case logging::Level::Trace:
            return term::Colour::White;
    }
    return term::Colour::Green;
}

Logger::Logger(bool verbose, std::shared_ptr<term::ConsoleArea> console)
    : verbose_(verbose), console_(console ? std::move(console) : term::ConsoleArea::process()) {}

bool Logger::enabled(const logging::Metadata& metadata) const {
    if (metadata.target.starts_with("kaldurcli") || metadata.target.starts_with("libtrelk"))
        return true;
    // Lower numbers are more severe, so this lets Error, Warn and Info through.
    return metadata.level <= logging::Level::Info;
}

std::string Logger::format_record(const logging::Record& record, bool colour) {
    const logging::Level level = record.metadata.level;
    // Records quote package texts (partition names, file names) too.
    return fmt::format("[{}] {}", term::paint(level_name(level), level_colour(level), colour),
                       term::display_text(record.message));
}

void Logger::log(const logging::Record& record) {
    if (!enabled(record.metadata)) return;
    // Only Debug is tested here; Trace is held back earlier, by the maximum level that
    // install_logger sets to Info or Debug.
    if (record.metadata.level == logging::Level::Debug && !verbose_) return;
    // The stream is picked before formatting because the console is asked about colour for that
    // particular stream.
    const term::Stream stream =
        record.metadata.level == logging::Level::Error ? term::Stream::Err : term::Stream::Out;
    console_->write_line(stream, format_record(record, console_->colour(stream)));
}

tl::expected<void, logging::SetLoggerError> install_logger(bool verbose) {
    // Runs before the registration, so the flag changes even when a logger is already installed.
    set_verbose(verbose);
    auto registered = logging::set_logger(std::make_unique<Logger>(verbose));
    if (!registered) return registered;
    logging::set_max_level(verbose ? logging::LevelFilter::Debug : logging::LevelFilter::Info);
    return {};
}

// A failure does not stop the program. The message goes straight to stderr, since this logger was
// not installed.
void init_logger(bool verbose) {
    if (auto result = install_logger(verbose); !result) {
        const std::string line =
            fmt::format("Failed to initialize logger: {}\n", result.error().message());
        (void)std::fwrite(line.data(), 1, line.size(), stderr);
        (void)std::fflush(stderr);
    }
}

}  // namespace kaldur
