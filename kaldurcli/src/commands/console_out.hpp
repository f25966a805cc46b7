// Plain report lines of the subcommands, written through the process's console
// area so they never tear a progress bar or a logger line; colour only where
// the stream is a terminal.
#pragma once

#include <string>
#include <string_view>

#include "utils/terminal.hpp"

namespace kaldur::report {

// `text` and a line end on standard output or standard error.
void out(std::string_view text);
void err(std::string_view text);

// `text` in `colour` when that standard stream gets colour.
std::string paint_out(std::string_view text, term::Colour colour);
std::string paint_err(std::string_view text, term::Colour colour);

// Package texts in reports go through this (control characters as U+FFFD).
using term::display_text;

// Number of Unicode scalar values of valid UTF-8 text.
std::size_t char_count(std::string_view text);
// `text` filled with spaces on the right to `width` characters.
std::string pad_right(std::string_view text, std::size_t width);
// `text` filled with spaces on the left to `width` characters.
std::string pad_left(std::string_view text, std::size_t width);

}  // namespace kaldur::report
