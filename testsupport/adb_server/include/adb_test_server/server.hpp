// A scripted adb server on 127.0.0.1 for tests: it speaks the host protocol that Debian's real
// `adb` client uses (host:version, host:devices[-l], features, transport selection, legacy
// "shell:" and shell v2), and plays the devices a test scripts. See README.md beside this folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace adbtest {

// What one device command does.
struct Step {
    std::string out{};  // standard output
    std::string err{};  // standard error (legacy shell: mixed into the one stream after `out`)
    int exit_code = 0;
    std::chrono::milliseconds delay{0};  // before any output; ends early when the server stops
    bool drop = false;                   // close without an exit status (the client then exits 0)
    bool vanish = false;  // the device leaves the list after answering (e.g. "reboot efex")
    bool refuse = false;  // the device refuses the service: the client prints "error: closed"
    // Device variables set by this command, `set_after` after it has answered.
    std::map<std::string, std::string> set{};
    std::chrono::milliseconds set_after{0};
};

// A step that applies only while every variable in `when` has that value (empty: always).
struct Response {
    std::map<std::string, std::string> when{};
    Step step{};
};

// A command's responses, tried in order; the first whose condition holds answers.
using Commands = std::map<std::string, std::vector<Response>>;

struct Device {
    std::string serial;
    std::string state = "device";  // "device", "unauthorized", "offline", ...
    std::string devpath = "usb:1-1";
    std::string product;
    std::string model;
    std::string device;
    std::string features = "shell_v2,cmd,stat_v2";  // without shell_v2 the client uses "shell:"
    std::uint64_t transport_id = 0;                 // 0: its position in the script, from 1
    std::map<std::string, std::string> vars;        // state the commands read and set
    Commands commands;                              // tried before the script's shared ones
};

struct Script {
    std::vector<Device> devices;
    Commands commands;  // shared by every device
    Step fallback{.err = "adb-test-server: no script for this command\n", .exit_code = 127};
    // Delay before answering a host request, by request text (e.g. "host:devices-l").
    std::map<std::string, std::chrono::milliseconds> host_delays;
};

// Reads a script from its JSON form (README.md); the error names what is wrong.
tl::expected<Script, std::string> script_from_json(const std::string& text);

// A shell command as it reached a device.
struct ShellRequest {
    std::string serial;
    std::string command;
    bool v2 = false;
};

class Server {
  public:
    // Listens on 127.0.0.1:`port` (0: a free port) and serves until destroyed or stopped.
    // `on_request` (optional) hears every request as it arrives, on the connection's thread.
    static tl::expected<std::unique_ptr<Server>, std::string> start(
        Script script, int port = 0, std::function<void(const std::string&)> on_request = nullptr);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    int port() const;
    // Closes the listener and every open connection, and waits for all of them.
    void stop();

    // Every request received, in arrival order ("host:version", "shell,v2,raw:free", ...).
    std::vector<std::string> requests() const;
    std::vector<ShellRequest> shell_requests() const;
    void clear_log();

    // Changing the scene while the server runs.
    void add_device(Device device);
    void remove_device(const std::string& serial);
    void set_state(const std::string& serial, const std::string& state);
    void set_var(const std::string& serial, const std::string& name, const std::string& value);
    std::optional<std::string> var(const std::string& serial, const std::string& name) const;
    std::vector<std::string> serials() const;

  private:
    struct Impl;
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace adbtest
