// Text helpers for reading what child processes print: escape removal, digit runs, line and
// word splitting. Lossy UTF-8 and the White_Space trim come from core/text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/text.hpp"

namespace ostrel::flasher {

// The text without terminal escape sequences (CSI up to its final byte, OSC up to BEL) and
// without control characters (C0 except TAB, DEL, C1).
std::string strip_ansi(std::string_view text);

// The first run of ASCII digits in the text; empty when there is none.
std::string_view collect_chars_while(std::string_view text);

// Lines cut at LF (a CR right before the LF goes with it; a final LF adds no empty line) and
// words between runs of Unicode white space: the back end's one pair, shared with the self-test.
using ostrel::split_lines;
using ostrel::split_white_space;

// The first white-space-separated word; empty when there is none.
std::string_view first_word(std::string_view text);

}  // namespace ostrel::flasher
