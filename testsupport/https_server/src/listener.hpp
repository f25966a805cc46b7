// The socket plumbing that the test server and the proxy share: a listening socket on
// 127.0.0.1, a thread per connection, and a stop that reaches every live connection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace q880::testsupport::detail {

class Listener {
  public:
    // Runs on the connection's own thread. The listener shuts the socket down when it returns
    // and closes it later; `serve` never closes it.
    using Serve = std::function<void(int fd, const Listener& listener)>;

    explicit Listener(Serve serve);
    // Stops: no more accepts, every live connection shut down, every thread joined.
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    std::uint16_t port() const { return port_; }
    bool stopping() const;
    // Waits up to `d`; false when the listener stops meanwhile.
    bool sleep_for(std::chrono::milliseconds d) const;
    // Waits until the peer closes `fd` or the listener stops.
    void hold_until_peer_leaves(int fd) const;

  private:
    struct Connection {
        int fd;
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void accept_loop();
    void reap_finished();  // under mutex_

    Serve serve_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool stopping_ = false;
    std::list<Connection> connections_;
    std::thread acceptor_;
};

// Blocking whole writes and reads on a plain socket.
bool write_all(int fd, std::string_view data);
// Reads until "\r\n\r\n"; the head (with its blank line) is cut from `buffer`'s front into
// the result. False on EOF, an error or a head over 64 KiB.
bool read_head(int fd, std::string& buffer, std::string& head);

}  // namespace q880::testsupport::detail
