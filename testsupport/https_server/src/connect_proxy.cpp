/*
 * Runs an HTTP CONNECT proxy on a loopback port, with the shared Listener giving each client its
 * own thread. A connection's request head is read and checked, the authority it names is recorded,
 * a TCP connection to that authority is opened, and bytes are then copied both ways until a side
 * closes or the listener stops. The recorded authorities sit behind a mutex in a shared State,
 * because connection threads append to them while the proxy's owner reads.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "listener.hpp"
#include "q880/https/test_server.hpp"

namespace q880::testsupport {

using detail::Listener;

struct ConnectProxy::State {
    mutable std::mutex mutex;
    std::vector<std::string> connects;
};

namespace {

// Splits at the last colon, so "[::1]:443" gives port "443" and, once the brackets are off, host
// "::1". The resolved addresses are tried in turn and the first that connects is returned; the
// caller must close it. A missing colon, a failed lookup and a list with no reachable address all
// give -1.
int connect_to(const std::string& authority) {
    auto colon = authority.rfind(':');
    if (colon == std::string::npos) return -1;
    std::string host = authority.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    const std::string port = authority.substr(colon + 1);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
    int fd = -1;
    for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    return fd;
}

// Copies bytes both ways until either side closes or the proxy stops.
void relay(int a, int b, const Listener& listener) {
    char buf[16384];
    while (!listener.stopping()) {
        pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        // The 50 ms timeout bounds how long an idle tunnel takes to see stopping().
        int n = ::poll(p, 2, 50);
        if (n < 0) return;
        for (int i = 0; i < 2; ++i) {
            if (p[i].revents == 0) continue;
            const int from = i == 0 ? a : b;
            const int to = i == 0 ? b : a;
            ssize_t got = ::recv(from, buf, sizeof buf, 0);
            if (got <= 0) return;
            if (!detail::write_all(to, std::string_view(buf, static_cast<std::size_t>(got)))) {
                return;
            }
        }
    }
}

}  // namespace

ConnectProxy::ConnectProxy() : state_(std::make_shared<State>()) {
    listener_ = std::make_unique<Listener>([state = state_](int fd, const Listener& listener) {
        std::string buffer;
        std::string head;
        if (!detail::read_head(fd, buffer, head)) return;
        const auto line = head.substr(0, head.find("\r\n"));
        const auto sp1 = line.find(' ');
        const auto sp2 = line.find(' ', sp1 + 1);
        if (sp1 == std::string::npos || sp2 == std::string::npos ||
            line.substr(0, sp1) != "CONNECT") {
            detail::write_all(fd, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        // For "CONNECT localhost:8443 HTTP/1.1", sp1 is 7 and sp2 is 22, so 14 characters from
        // index 8 are taken: "localhost:8443".
        const std::string authority = line.substr(sp1 + 1, sp2 - sp1 - 1);
        {
            // Recorded before the connection attempt, so targets that end in a 502 are listed too.
            std::lock_guard lock(state->mutex);
            state->connects.push_back(authority);
        }
        const int upstream = connect_to(authority);
        if (upstream < 0) {
            detail::write_all(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        // Bytes the client sent right behind its head are already in `buffer`. They must go
        // upstream first, as relay() reads only from the sockets.
        if (detail::write_all(fd, "HTTP/1.1 200 Connection established\r\n\r\n") &&
            (buffer.empty() || detail::write_all(upstream, buffer))) {
            relay(fd, upstream, listener);
        }
        ::close(upstream);
    });
}

ConnectProxy::~ConnectProxy() {
    listener_.reset();
}

std::uint16_t ConnectProxy::port() const {
    return listener_->port();
}

std::string ConnectProxy::url() const {
    return "http://127.0.0.1:" + std::to_string(port());
}

std::vector<std::string> ConnectProxy::connects() const {
    std::lock_guard lock(state_->mutex);
    return state_->connects;
}

}  // namespace q880::testsupport
