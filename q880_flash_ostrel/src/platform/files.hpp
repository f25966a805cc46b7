// Writing whole buffers to a file descriptor.
#pragma once

#include <string_view>

namespace ostrel::platform {

// Writes every byte of `data`, going on after short writes and interrupted calls. False on the
// first failure, with errno telling why.
bool write_all(int fd, std::string_view data);

}  // namespace ostrel::platform
