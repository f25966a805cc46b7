// Tagged console lines: "[TAG] message", only the tag coloured, written above
// the live progress bar.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/console_area.hpp"

namespace kaldur {

// Levels of tagged lines; the numbers are those of the reporter's log events
// and of the terminal interface's log panel.
enum class LogLevel : std::uint8_t { Info = 0, Success = 1, Warning = 2, Error = 3, Debug = 4 };

// "INFO", "OKAY", "WARN", "ERRO", "DEBG".
std::string_view tag_of(LogLevel level);
term::Colour tag_colour(LogLevel level);

// Process-wide verbose flag: debug lines are printed only while it is set.
// The front end sets it once, when it installs the logger.
void set_verbose(bool verbose);
bool verbose();

// "[TAG] message" as written, with the tag painted when `colour` is set.
std::string format_tagged(LogLevel level, std::string_view message, bool colour);

// Shared body of the printers: one tagged line on the area's standard output.
// Debug lines are dropped unless the verbose flag is set.
void print_tagged(term::ConsoleArea& area, LogLevel level, std::string_view message);

// The five printers on the process's console.
void print_info(std::string_view message);
void print_okay(std::string_view message);
void print_warn(std::string_view message);
void print_error(std::string_view message);
void print_debug(std::string_view message);

}  // namespace kaldur
