// Writing whole buffers to a file descriptor, and opening files that must be regular ones.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/process.hpp"

namespace ostrel::platform {

// Writes every byte of `data`, going on after short writes and interrupted calls. False on the
// first failure, with errno telling why.
bool write_all(int fd, std::string_view data);

// Why a file was not opened or read: the system's errno, or, for a file that is there but is
// no regular file (nor a folder), what it is instead.
struct FileFailure {
    int err = 0;
    std::string_view kind;  // "named pipe", "socket", "character device", "block device"
};
// "Is a directory (os error 21)", or "not a regular file (named pipe)".
std::string describe(const FileFailure& failure);

// Opens `path` (links followed) only as a regular file, never waiting on what it names: a named
// pipe (which would wait for its other end), a socket or a device is refused by its kind before
// it is opened, and what was opened is checked again, so a file swapped meanwhile is refused
// too; a folder gives EISDIR. `flags` are open(2)'s (access mode, O_CREAT, O_TRUNC, ...); the
// descriptor is close-on-exec and blocking.
tl::expected<UniqueFd, FileFailure> open_regular_file(const std::filesystem::path& path, int flags,
                                                      mode_t mode = 0666);
// The whole content of a regular file, opened as above.
tl::expected<std::string, FileFailure> read_regular_file(const std::filesystem::path& path);

}  // namespace ostrel::platform
