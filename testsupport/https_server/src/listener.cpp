/*
 * Accepts loopback connections on one thread and runs the given handler for each on a thread of
 * its own. The accept loop sleeps in poll() on the listening socket and a wake pipe, and joins
 * finished connection threads whenever a new client arrives. One mutex guards the stop flag and
 * the connection list. The destructor sets the flag, shuts the live sockets down and writes to the
 * pipe, so that blocked handlers and the accept loop return and can be joined.
 */
#include "listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

namespace q880::testsupport::detail {

namespace {
[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}
}  // namespace

Listener::Listener(Serve serve) : serve_(std::move(serve)) {
    // A client that leaves mid-body must not kill the test process.
    std::signal(SIGPIPE, SIG_IGN);
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) fail("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname() below reads back which one it chose.
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
    if (::listen(listen_fd_, 64) != 0) fail("listen");
    socklen_t len = sizeof addr;
    if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        fail("getsockname");
    }
    port_ = ntohs(addr.sin_port);
    if (::pipe2(wake_, O_CLOEXEC) != 0) fail("pipe2");
    // Started last, because the loop uses the listening socket and the wake pipe at once.
    acceptor_ = std::thread([this] { accept_loop(); });
}

Listener::~Listener() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (auto& c : connections_) ::shutdown(c.fd, SHUT_RDWR);
    }
    cv_.notify_all();
    [[maybe_unused]] auto n = ::write(wake_[1], "x", 1);
    // Once the acceptor is joined nothing can add to connections_, so the swap below takes the
    // complete list.
    acceptor_.join();
    // The threads are joined outside the lock: a finishing one may still look at stopping_.
    std::list<Connection> rest;
    {
        std::lock_guard lock(mutex_);
        rest.swap(connections_);
    }
    for (auto& c : rest) {
        c.thread.join();
        ::close(c.fd);
    }
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

bool Listener::stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

bool Listener::sleep_for(std::chrono::milliseconds d) const {
    std::unique_lock lock(mutex_);
    // The predicate is tested before waiting as well, so a call made after the stop returns false
    // at once. True means the full time passed.
    return !cv_.wait_for(lock, d, [this] { return stopping_; });
}

void Listener::hold_until_peer_leaves(int fd) const {
    while (sleep_for(std::chrono::milliseconds(20))) {
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        if (::poll(&p, 1, 0) <= 0) continue;
        if ((p.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0) return;
        char c;
        // A peek that returns 0 is the peer's end of stream. Pending data is left unread and the
        // wait goes on.
        if (::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return;
    }
}

void Listener::reap_finished() {
    for (auto it = connections_.begin(); it != connections_.end();) {
        // `done` is the thread's last step, after any use of mutex_, so joining here under the
        // lock cannot deadlock. The descriptor stays open until then, which keeps its number from
        // being reused while the destructor might still shut it down.
        if (it->done->load()) {
            it->thread.join();
            ::close(it->fd);
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

void Listener::accept_loop() {
    for (;;) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[1].revents != 0) return;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Held to the end of the iteration. Either the destructor finds the new connection in the
        // list, or this loop sees stopping_ and closes the socket itself.
        std::lock_guard lock(mutex_);
        reap_finished();
        if (stopping_) {
            ::close(fd);
            return;
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        connections_.push_back(Connection{fd, std::thread([this, fd, done] {
                                              serve_(fd, *this);
                                              ::shutdown(fd, SHUT_RDWR);
                                              done->store(true);
                                          }),
                                          done});
    }
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // send() may take only part of the data: if it accepts 4 of 10 bytes, the loop goes round
        // again with the other 6.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool read_head(int fd, std::string& buffer, std::string& head) {
    for (;;) {
        if (auto end = buffer.find("\r\n\r\n"); end != std::string::npos) {
            head = buffer.substr(0, end + 4);
            buffer.erase(0, end + 4);
            return true;
        }
        // Tested only after the search for the blank line, so a head that is completed by the read
        // crossing the limit is still accepted.
        if (buffer.size() > 65536) return false;
        char chunk[4096];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

}  // namespace q880::testsupport::detail
