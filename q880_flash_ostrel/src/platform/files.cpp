#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace ostrel::platform {

namespace {

// What a file that is neither a regular file nor a folder is; empty for those two.
std::string_view special_kind(mode_t mode) {
    if (S_ISFIFO(mode)) return "named pipe";
    if (S_ISSOCK(mode)) return "socket";
    if (S_ISCHR(mode)) return "character device";
    if (S_ISBLK(mode)) return "block device";
    return {};
}

}  // namespace

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string describe(const FileFailure& failure) {
    if (!failure.kind.empty()) return fmt::format("not a regular file ({})", failure.kind);
    return os_error_text(failure.err);
}

tl::expected<UniqueFd, FileFailure> open_regular_file(const std::filesystem::path& path, int flags,
                                                      mode_t mode) {
    // Looked at first, so that a device is not even opened; a path that cannot be looked at is
    // left to the open, which tells why (or creates it).
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (const auto kind = special_kind(st.st_mode); !kind.empty()) {
            return tl::unexpected(FileFailure{0, kind});
        }
    }
    UniqueFd fd(::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
    if (!fd) return tl::unexpected(FileFailure{errno, {}});
    if (::fstat(fd.get(), &st) != 0) return tl::unexpected(FileFailure{errno, {}});
    if (S_ISDIR(st.st_mode)) return tl::unexpected(FileFailure{EISDIR, {}});
    if (!S_ISREG(st.st_mode)) return tl::unexpected(FileFailure{0, special_kind(st.st_mode)});
    const int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) {
        return tl::unexpected(FileFailure{errno, {}});
    }
    return fd;
}

tl::expected<std::string, FileFailure> read_regular_file(const std::filesystem::path& path) {
    auto fd = open_regular_file(path, O_RDONLY);
    if (!fd) return tl::unexpected(fd.error());
    std::string out;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd->get(), buf, sizeof buf);
        if (n == 0) return out;
        if (n < 0) {
            if (errno == EINTR) continue;
            return tl::unexpected(FileFailure{errno, {}});
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace ostrel::platform
