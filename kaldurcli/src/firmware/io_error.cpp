/*
 * Pairs a code that callers can compare with a text for the user; from_errno and out_of_memory
 * both end in from_code, which words the text.
 */
#include "firmware/io_error.hpp"

#include <cerrno>

#include <fmt/format.h>

namespace kaldur {

IoError IoError::from_errno(int err) {
    return from_code(std::error_code(err, std::system_category()));
}

IoError IoError::from_code(std::error_code ec) {
    // Numbers from these categories are shown to the user, while another category gives its bare
    // message.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
        return IoError{ec, fmt::format("{} (os error {})", ec.message(), ec.value())};
    }
    return IoError{ec, ec.message()};
}

IoError IoError::unexpected_eof() {
    // Hitting the end sets no errno, so the text carries the meaning.
    return IoError{std::make_error_code(std::errc::io_error), "failed to fill whole buffer"};
}

IoError IoError::out_of_memory() {
    return from_errno(ENOMEM);
}

IoError IoError::not_regular_file(const std::string& path) {
    return IoError{std::make_error_code(std::errc::invalid_argument),
                   fmt::format("Not a regular file: {}", path)};
}

}  // namespace kaldur
