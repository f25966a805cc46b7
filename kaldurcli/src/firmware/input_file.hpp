// Opening the files the program reads (packages, raw images) so that it never
// waits: an open or a read of a named pipe, socket or device can block for
// ever, so anything but a regular file is refused, by its type before it is
// opened and again on what the open found, in case the path changed meanwhile.
#pragma once

#include <string>

#include <tl/expected.hpp>

#include "firmware/io_error.hpp"

namespace kaldur {

// Nothing at `path`, or no access: the system's error. Something that is not a
// regular file: IoError::not_regular_file. Decided from the file's type alone.
tl::expected<void, IoError> check_input_file(const std::string& path);

// A read-only descriptor (close-on-exec) of the regular file at `path`, with
// the same refusals as check_input_file; the caller closes it.
tl::expected<int, IoError> open_input_file(const std::string& path);

}  // namespace kaldur
