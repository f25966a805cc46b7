/*
 * Builds the program's error value from reader and input/output errors and renders it as the text
 * shown to the user.
 */
#include "commands/program_error.hpp"

#include <fmt/format.h>

#include "commands/console_out.hpp"

namespace kaldur {

ProgramError program_error(const PackerError& error) {
    if (const auto* io = error.get<PackerError::Io>())
        return ProgramError(error.message(), {io->error.message()});
    return ProgramError(error.message());
}

ProgramError program_error(const IoError& error) {
    return ProgramError(error.message());
}

std::string format_program_error(const ProgramError& error) {
    // The message and each cause pass through display_text separately, so the line breaks and
    // indentation added here stay outside its input.
    std::string out = fmt::format("Error: {}\n", report::display_text(error.message));
    if (!error.causes.empty()) {
        out += "\nCaused by:\n";
        for (const std::string& cause : error.causes)
            out += fmt::format("    {}\n", report::display_text(cause));
    }
    return out;
}

}  // namespace kaldur
