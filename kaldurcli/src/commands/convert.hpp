// The `convert` subcommand: runs the conversion off the caller's thread and
// prints the result line.
#pragma once

#include <string>

#include <tl/expected.hpp>

#include "cli.hpp"

namespace kaldur {

// Converts and, on success, prints "Converted firmware: {} bytes -> {}" on
// standard output. The error is the text the program prints after "Error: ".
tl::expected<void, std::string> run_convert(const ConvertArgs& args);

}  // namespace kaldur
