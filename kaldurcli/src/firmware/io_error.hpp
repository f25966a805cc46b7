// An operating-system input/output failure as the user sees it.
#pragma once

#include <string>
#include <system_error>

namespace kaldur {

struct IoError {
    std::error_code code;
    std::string
        text;  // "No such file or directory (os error 2)", "failed to fill whole buffer", ...

    static IoError from_errno(int err);
    static IoError from_code(std::error_code ec);
    // A read that hit the end of the file before the wanted byte count.
    static IoError unexpected_eof();
    static IoError out_of_memory();
    // Something other than a regular file where a file to read was expected.
    static IoError not_regular_file(const std::string& path);

    const std::string& message() const { return text; }
    friend bool operator==(const IoError&, const IoError&) = default;
};

}  // namespace kaldur
