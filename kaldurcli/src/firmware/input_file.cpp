#include "firmware/input_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kaldur {

tl::expected<void, IoError> check_input_file(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return tl::unexpected(IoError::from_errno(errno));
    if (!S_ISREG(st.st_mode)) return tl::unexpected(IoError::not_regular_file(path));
    return {};
}

tl::expected<int, IoError> open_input_file(const std::string& path) {
    if (auto checked = check_input_file(path); !checked) return tl::unexpected(checked.error());
    // Without O_NONBLOCK a pipe swapped in since the check would hold the open
    // until a writer came.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return tl::unexpected(IoError::from_errno(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return tl::unexpected(IoError::from_errno(err));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return tl::unexpected(IoError::not_regular_file(path));
    }
    // Reads of a regular file never wait anyway; the flag goes for the readers' sake.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int err = errno;
        ::close(fd);
        return tl::unexpected(IoError::from_errno(err));
    }
    return fd;
}

}  // namespace kaldur
