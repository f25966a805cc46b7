// The one error a subcommand hands back to the entry: a message and, when the
// failure came from below, the underlying causes in order.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "firmware/io_error.hpp"
#include "firmware/packer_error.hpp"

namespace kaldur {

// The exit codes of a run stopped by SIGINT (Ctrl+C) or SIGTERM, as a shell reports them.
inline constexpr int kExitInterrupted = 130;
inline constexpr int kExitTerminated = 143;

struct ProgramError {
    std::string message;
    std::vector<std::string> causes;
    int exit_code = 1;

    ProgramError() = default;
    explicit ProgramError(std::string text, std::vector<std::string> why = {})
        : message(std::move(text)), causes(std::move(why)) {}
    friend bool operator==(const ProgramError&, const ProgramError&) = default;
};

using CommandResult = tl::expected<void, ProgramError>;

// A reader error keeps its own text; an input/output failure under it becomes its cause.
ProgramError program_error(const PackerError& error);
ProgramError program_error(const IoError& error);

// "Error: {message}\n", then for causes an empty line, "Caused by:" and each
// cause indented by four spaces.
std::string format_program_error(const ProgramError& error);

}  // namespace kaldur
