/*
 * Prints tagged one-line messages such as "[INFO] text" to the console. The print_ helpers each
 * fix a level and go through print_tagged(), which drops debug lines unless verbose output is on,
 * formats the rest and writes them to the given console area. The verbose switch is the one piece
 * of state here, shared by the whole process.
 */
#include "process/console_lines.hpp"

#include <atomic>

namespace kaldur {

namespace {
// Off at start, so debug lines are dropped until set_verbose(true). Atomic because it may be read
// while another thread sets it.
std::atomic<bool> g_verbose{false};
}  // namespace

std::string_view tag_of(LogLevel level) {
    switch (level) {
        case LogLevel::Info:
            return "INFO";
        case LogLevel::Success:
            return "OKAY";
        case LogLevel::Warning:
            return "WARN";
        case LogLevel::Error:
            return "ERRO";
        case LogLevel::Debug:
            return "DEBG";
    }
    return "INFO";
}

term::Colour tag_colour(LogLevel level) {
    switch (level) {
        case LogLevel::Info:
            return term::Colour::Cyan;
        case LogLevel::Success:
            return term::Colour::Green;
        case LogLevel::Warning:
            return term::Colour::Yellow;
        case LogLevel::Error:
            return term::Colour::Red;
        case LogLevel::Debug:
            return term::Colour::Blue;
    }
    return term::Colour::Cyan;
}

void set_verbose(bool verbose) {
    g_verbose.store(verbose, std::memory_order_release);
}

bool verbose() {
    return g_verbose.load(std::memory_order_acquire);
}

std::string format_tagged(LogLevel level, std::string_view message, bool colour) {
    std::string line = "[";
    // Only the tag is painted, and display_text() below is applied to the message alone, so the
    // tag's colour codes do not pass through it.
    line += term::paint(tag_of(level), tag_colour(level), colour);
    line += "] ";
    // Messages carry package texts (partition and file names); none may steer the console.
    line += term::display_text(message);
    return line;
}

void print_tagged(term::ConsoleArea& area, LogLevel level, std::string_view message) {
    // Tested at each call, so a change of the switch applies from the next line on.
    if (level == LogLevel::Debug && !verbose()) return;
    // Every level, errors included, goes to Out; colour is asked for that same stream, so the
    // codes match where the line ends up.
    area.write_line(term::Stream::Out,
                    format_tagged(level, message, area.colour(term::Stream::Out)));
}

void print_info(std::string_view message) {
    print_tagged(*term::ConsoleArea::process(), LogLevel::Info, message);
}
void print_okay(std::string_view message) {
    print_tagged(*term::ConsoleArea::process(), LogLevel::Success, message);
}
void print_warn(std::string_view message) {
    print_tagged(*term::ConsoleArea::process(), LogLevel::Warning, message);
}
void print_error(std::string_view message) {
    print_tagged(*term::ConsoleArea::process(), LogLevel::Error, message);
}
void print_debug(std::string_view message) {
    print_tagged(*term::ConsoleArea::process(), LogLevel::Debug, message);
}

}  // namespace kaldur
