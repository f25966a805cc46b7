#include "tui/event.hpp"

#include <poll.h>
#include <unistd.h>

#include <array>

namespace kaldur::tui {

void send_log(const EventSender& sender, LogLevel level, std::string text) {
    (void)sender.send(ev::Log{level, std::move(text)});
}

namespace {

// Waits for input on `fd` (or a wake-up) for at most `timeout_ms`. A failed wait
// counts as no input.
bool wait_for_input(int fd, int wake_fd, int timeout_ms) {
    std::array<pollfd, 2> fds{};
    fds[0] = pollfd{fd, POLLIN, 0};
    fds[1] = pollfd{wake_fd, POLLIN, 0};
    const nfds_t count = wake_fd >= 0 ? 2 : 1;
    const int rc = ::poll(fds.data(), count, timeout_ms);
    if (rc <= 0) return false;
    return (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

}  // namespace

void input_poller(int fd, int wake_fd, const EventSender& sender, const std::atomic<bool>& stop) {
    widgets::KeyDecoder decoder;
    std::array<std::uint8_t, 256> buf{};
    while (!stop.load()) {
        if (!wait_for_input(fd, wake_fd, 100)) {
            // An escape with nothing after it within the wait is the Esc key itself.
            std::vector<KeyEvent> keys = decoder.flush();
            for (KeyEvent& k : keys) {
                if (!sender.send(ev::Key{k})) return;
            }
            if (stop.load()) return;
            if (!sender.send(ev::Tick{})) return;
            continue;
        }
        if (stop.load()) return;
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n == 0) {
            // The terminal went away: nothing more will come; keep ticking slowly.
            if (!sender.send(ev::Tick{})) return;
            ::usleep(100000);
            continue;
        }
        if (n < 0) continue;  // a failed read is dropped
        std::vector<KeyEvent> keys =
            decoder.feed(std::span(buf.data(), static_cast<std::size_t>(n)));
        // The start of a sequence waits briefly for the rest of it.
        if (decoder.pending() && !wait_for_input(fd, wake_fd, 30)) {
            for (const KeyEvent& k : decoder.flush()) keys.push_back(k);
        }
        for (KeyEvent& k : keys) {
            if (!sender.send(ev::Key{k})) return;
        }
    }
}

}  // namespace kaldur::tui
