/*
 * Opens pseudo terminals and reads an output stream until it ends or another thread ends it. A
 * StreamReader and the StreamEnd handles taken from it share one eventfd: a write to it wakes the
 * poll in read(), which then stops waiting and takes only what is already there.
 */
#include "platform/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace ostrel::platform {

namespace {

bool set_flags(int fd, bool nonblocking) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return false;
    if (!nonblocking) return true;
    const int fl = ::fcntl(fd, F_GETFL);
    return fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

// What is read after the end was signalled at most: a writer that never stops must not keep
// the reader going.
constexpr std::size_t kDrainLimit = 1 << 20;

}  // namespace

tl::expected<PseudoTerminal, std::string> open_pseudo_terminal(TerminalSize size) {
    int master = -1;
    int child_side = -1;
    winsize ws{};
    ws.ws_row = size.rows;
    ws.ws_col = size.columns;
    if (::openpty(&master, &child_side, nullptr, nullptr, &ws) != 0) {
        return tl::unexpected(os_error_text(errno));
    }
    PseudoTerminal pty{UniqueFd(master), UniqueFd(child_side)};
    // Only the master is made non-blocking; the child gets the other side as its standard streams
    // and would inherit that mode with it. `pty` already owns both descriptors, so a failure here
    // closes them.
    if (!set_flags(pty.master.get(), true) || !set_flags(pty.child_side.get(), false)) {
        return tl::unexpected(os_error_text(errno));
    }
    return pty;
}

void StreamEnd::signal() const {
    if (!event_) return;
    const std::uint64_t one = 1;
    // A write that fails because the counter is full changes nothing: the eventfd is readable then
    // anyway.
    [[maybe_unused]] auto n = ::write(event_->get(), &one, sizeof one);
}

tl::expected<StreamReader, std::string> StreamReader::open(UniqueFd fd) {
    auto event = std::make_shared<UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!*event) return tl::unexpected(os_error_text(errno));
    if (!set_flags(fd.get(), true)) return tl::unexpected(os_error_text(errno));
    return StreamReader(std::move(fd), std::move(event));
}

tl::expected<std::size_t, std::string> StreamReader::read(std::span<char> buffer) {
    if (!fd_) return 0;
    for (;;) {
        pollfd p[2] = {{fd_.get(), POLLIN, 0}, {event_->get(), POLLIN, 0}};
        // The eventfd is never read and stays ready, so once ending it is left out and the poll
        // does not wait.
        const int r = ::poll(p, ending_ ? 1 : 2, ending_ ? 0 : -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            return tl::unexpected(os_error_text(errno));
        }
        if (r == 0) break;  // ending, and nothing more is there
        if (p[0].revents == 0) {
            ending_ = true;  // the end was signalled; read what is there, then stop
            continue;
        }
        const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
        if (n > 0) {
            if (ending_) {
                drained_ += static_cast<std::size_t>(n);
                // The chunk that crosses the limit is still returned; the next call finds no
                // descriptor and gives 0.
                if (drained_ > kDrainLimit) fd_.reset();
            }
            return static_cast<std::size_t>(n);
        }
        if (n == 0 || errno == EIO) break;  // EIO: the terminal's child side is closed
        if (errno == EINTR || errno == EAGAIN) continue;
        return tl::unexpected(os_error_text(errno));
    }
    fd_.reset();
    return 0;
}

}  // namespace ostrel::platform
