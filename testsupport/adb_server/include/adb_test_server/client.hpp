// Pointing Debian's real `adb` client at a test server, and nowhere else.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "adb_test_server/server.hpp"

namespace adbtest {

// The real client (PATH, then /usr/bin/adb); none when it is not installed.
std::optional<std::filesystem::path> find_real_adb();

// The whole environment the client gets: the server's address as 127.0.0.1 (with "localhost"
// or a port variable the client would start a daemon of its own), a private HOME and TMPDIR,
// no ANDROID_SERIAL.
std::vector<std::string> client_environment(int port, const std::filesystem::path& home);

// Writes an executable script that runs `adb` with exactly that environment, so the program
// under test can be handed it as its adb path and nothing else in the test process changes.
tl::expected<void, std::string> write_client_wrapper(const std::filesystem::path& wrapper, int port,
                                                     const std::filesystem::path& home,
                                                     const std::filesystem::path& adb);

// Client processes still around: those pointed at this port (read from their environment),
// and this process's own children named adb that were not reaped yet (zombies included).
std::vector<int> client_processes(int port);

// A server, a private folder and a wrapper around the real client: what a test needs.
class Harness {
  public:
    // `on_request` as for Server::start: it hears each request before the server answers it,
    // so it may change the scene for that very request (a device that goes offline).
    static tl::expected<std::unique_ptr<Harness>, std::string> start(
        Script script, std::function<void(const std::string&)> on_request = nullptr);
    ~Harness();  // stops the server, then removes the folder

    Server& server() { return *server_; }
    int port() const { return server_->port(); }
    // The wrapper: give it to the code under test as its adb.
    const std::filesystem::path& adb() const { return wrapper_; }
    const std::filesystem::path& dir() const { return dir_; }
    std::vector<int> leftover_clients() const { return client_processes(server_->port()); }

  private:
    Harness() = default;
    std::filesystem::path dir_;
    std::filesystem::path wrapper_;
    std::unique_ptr<Server> server_;
};

}  // namespace adbtest
