/*
 * Plays an adb server from a script: an accept thread takes loopback connections and gives each
 * its own thread, which answers one host request and, if that request chose a device, one shell
 * command on it. The scene, the scheduled variable changes and the logs are shared between these
 * threads and the public methods under one mutex. Scheduled changes have no timer; they are
 * applied when a later request or variable access finds them due. Stopping wakes delayed answers
 * and the accept thread, lets connections finish for a short while, then cuts and joins the rest.
 */
#include "adb_test_server/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace adbtest {

namespace {

// The protocol version of Debian's client (1.0.41): any other answer makes it kill the server
// and try to start its own.
constexpr int kServerVersion = 41;
// What the real server answers for an unauthorized device; the client prefixes "error: ".
constexpr std::string_view kUnauthorized =
    "device unauthorized.\nThis adb server's $ADB_VENDOR_KEYS is not set\n"
    "Try 'adb kill-server' if that seems wrong.\n"
    "Otherwise check for a confirmation dialog on your device.";
// Shell v2 packet ids: [id:u8][length:u32 LE][data].
constexpr std::uint8_t kStdout = 1, kStderr = 2, kExit = 3;
// A real device sends its output in packets of bounded size.
constexpr std::size_t kMaxPacket = 64 * 1024;

using Clock = std::chrono::steady_clock;

std::string sanitized_model(std::string_view model) {
    // The real server turns every non-alphanumeric character of the model into '_'.
    std::string s(model);
    for (char& c : s) {
        // Only ASCII letters and digits pass, whatever the locale, so each byte of a multi-byte
        // character becomes its own '_'. "Q880S3 Display" gives "Q880S3_Display".
        const auto u = static_cast<unsigned char>(c);
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z'))) c = '_';
    }
    return s;
}

// The long form pads the serial to 22 columns ("20080411" gets 14 blanks, then the separator) and
// leaves out a field with its label when it is empty. A longer serial is not cut.
std::string device_line(const Device& d, bool long_form) {
    if (!long_form) return fmt::format("{}\t{}\n", d.serial, d.state);
    std::string s = fmt::format("{:<22} {}", d.serial, d.state);
    if (!d.devpath.empty()) s += " " + d.devpath;
    if (!d.product.empty()) s += " product:" + d.product;
    if (!d.model.empty()) s += " model:" + sanitized_model(d.model);
    if (!d.device.empty()) s += " device:" + d.device;
    s += fmt::format(" transport_id:{}\n", d.transport_id);
    return s;
}

// An empty condition list holds. A variable the device does not have fails its condition, even
// when the wanted value is the empty string.
bool conditions_hold(const std::map<std::string, std::string>& when,
                     const std::map<std::string, std::string>& vars) {
    for (const auto& [k, v] : when) {
        auto it = vars.find(k);
        if (it == vars.end() || it->second != v) return false;
    }
    return true;
}

// The command must match to the letter. The first response whose conditions hold wins, so an
// unconditional one hides those after it. The result points into the map and may be used only
// while the lock that guards it is held.
const Step* pick(const Commands& commands, const std::string& cmd,
                 const std::map<std::string, std::string>& vars) {
    auto it = commands.find(cmd);
    if (it == commands.end()) return nullptr;
    for (const auto& r : it->second) {
        if (conditions_hold(r.when, vars)) return &r.step;
    }
    return nullptr;
}

// Names its device by serial, not by pointer: the device list can grow or shrink before the change
// is due.
struct PendingSet {
    Clock::time_point due;
    std::string serial;
    std::map<std::string, std::string> values;
};

struct Connection {
    int fd = -1;  // closed and set to -1 by its thread, under the server's lock
    std::thread thread;
    // Set without the lock as the thread's last act, after its last use of the mutex. That is why
    // the accept loop can join a finished thread while holding the mutex without a deadlock.
    std::atomic<bool> done{false};
};

}  // namespace

struct Server::Impl {
    // Guards the script, pending changes, both logs, the stopping flag and, while the accept
    // thread runs, the connection list. Methods ending in _locked expect the caller to hold it; it
    // is not recursive, so they must not take it again.
    mutable std::mutex mutex;
    std::condition_variable wake;  // delays end early when the server stops
    // The live scene, not just the input: commands and the public methods change its devices and
    // their variables.
    Script script;
    std::vector<PendingSet> pending;
    std::vector<std::string> log;
    std::function<void(const std::string&)> on_request;
    std::vector<ShellRequest> shells;
    bool stopping = false;

    int listen_fd = -1;
    // An eventfd that stop writes to and nobody reads, so it stays readable and the accept loop's
    // poll cannot miss it.
    int stop_fd = -1;
    int port = 0;
    std::thread acceptor;
    std::list<std::unique_ptr<Connection>> connections;

    // Closes what an early return from Server::start leaves open. After stop, listen_fd is already
    // -1.
    ~Impl() {
        if (listen_fd >= 0) ::close(listen_fd);
        if (stop_fd >= 0) ::close(stop_fd);
    }

    // --- scene, under the lock ---

    void apply_due_locked() {
        // The clock is read once for both passes. With a second reading, a change that came due in
        // between would be erased without having been applied.
        const auto now = Clock::now();
        auto due = [&](const PendingSet& p) { return p.due <= now; };
        // In the order they were made, so a later change to the same variable wins.
        for (const auto& p : pending) {
            if (!due(p)) continue;
            for (auto& d : script.devices) {
                // If no device has the serial any more, the change is dropped without effect when
                // it comes due.
                if (d.serial != p.serial) continue;
                for (const auto& [k, v] : p.values) d.vars[k] = v;
            }
        }
        std::erase_if(pending, due);
    }

    // The pointer is good only until the lock is released or the device list changes.
    Device* find_locked(const std::string& serial) {
        for (auto& d : script.devices) {
            if (d.serial == serial) return &d;
        }
        return nullptr;
    }

    std::vector<const Device*> sorted_locked() const {
        // The real server lists its devices sorted by serial.
        std::vector<const Device*> out;
        for (const auto& d : script.devices) out.push_back(&d);
        std::stable_sort(out.begin(), out.end(),
                         [](const Device* a, const Device* b) { return a->serial < b->serial; });
        return out;
    }

    // The device a request names ("" = the only one), or the server's error text.
    tl::expected<std::string, std::string> acquire(const std::string& serial) {
        // The lock ends with this call, so the result is a copy of the serial and not a pointer.
        // Callers look the device up again and must cope with its having gone meanwhile.
        std::lock_guard lock(mutex);
        std::vector<const Device*> found;
        for (const Device* d : sorted_locked()) {
            // Two devices scripted with the same serial both match here and lead to the "more than
            // one" error.
            if (serial.empty() || d->serial == serial) found.push_back(d);
        }
        if (found.empty()) {
            return tl::unexpected(serial.empty() ? std::string("no devices/emulators found")
                                                 : fmt::format("device '{}' not found", serial));
        }
        if (found.size() > 1) return tl::unexpected(std::string("more than one device/emulator"));
        const Device& d = *found.front();
        // Has a longer text of its own, so it is tested before the general case, which turns a
        // state such as "offline" into "device offline".
        if (d.state == "unauthorized") return tl::unexpected(std::string(kUnauthorized));
        if (d.state != "device") return tl::unexpected(fmt::format("device {}", d.state));
        return d.serial;
    }

    // Waits, unless the server stops first (then false).
    bool pause(std::chrono::milliseconds ms) {
        // No delay means no look at the stopping flag: the answer goes ahead even during a stop.
        if (ms.count() <= 0) return true;
        std::unique_lock lock(mutex);
        // The predicate is tested before the first wait, so a stop that has already begun is
        // noticed at once. wait_for returns the flag's value: true means stopped, hence the
        // negation.
        return !wake.wait_for(lock, ms, [this] { return stopping; });
    }

    void record(const std::string& request) {
        // Called without the lock, so the callback may use the public methods that take it. It
        // runs on the connection's thread, possibly on several at once, and before the request is
        // in the log.
        if (on_request) on_request(request);
        std::lock_guard lock(mutex);
        log.push_back(request);
    }

    // --- wire ---

    static bool recv_exact(int fd, char* buf, std::size_t n) {
        // TCP may deliver a request in pieces, so it reads on until n bytes are there. A close or
        // an error part way counts as failure.
        std::size_t got = 0;
        while (got < n) {
            ssize_t r = ::recv(fd, buf + got, n - got, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            got += static_cast<std::size_t>(r);
        }
        return true;
    }

    static bool send_all(int fd, std::string_view data) {
        while (!data.empty()) {
            // MSG_NOSIGNAL turns a write to a client that has hung up into an error return;
            // SIGPIPE would by default end the whole test process.
            ssize_t r = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(r));
        }
        return true;
    }

    // The length is four hex digits, so "0029" becomes "00040029". The width is a minimum: a
    // payload has to stay within 65535 bytes for the prefix to keep its size.
    static std::string with_length(std::string_view payload) {
        return fmt::format("{:04x}{}", payload.size(), payload);
    }

    // No payload and an empty one differ on the wire: the first sends "OKAY", the second
    // "OKAY0000", as for a listing without devices.
    static bool okay(int fd, std::optional<std::string_view> payload = std::nullopt) {
        return send_all(fd, "OKAY" + (payload ? with_length(*payload) : std::string()));
    }

    static bool fail(int fd, std::string_view message) {
        return send_all(fd, "FAIL" + with_length(message));
    }

    // Reads one request, four hex digits of length and then the text: "000chost:version" holds 12
    // characters. A close, an error or a character that is no hex digit gives nullopt, and the
    // caller ends the connection unanswered.
    static std::optional<std::string> read_request(int fd) {
        char len[4];
        if (!recv_exact(fd, len, 4)) return std::nullopt;
        std::size_t n = 0;
        for (char c : len) {
            int v;
            if (c >= '0' && c <= '9') {
                v = c - '0';
            } else if (c >= 'a' && c <= 'f') {
                v = c - 'a' + 10;
            } else if (c >= 'A' && c <= 'F') {
                v = c - 'A' + 10;
            } else {
                return std::nullopt;
            }
            n = n * 16 + static_cast<std::size_t>(v);
        }
        // Four hex digits cap the length at 65535, so the size a client announces cannot ask for a
        // large buffer.
        std::string req(n, '\0');
        if (n > 0 && !recv_exact(fd, req.data(), n)) return std::nullopt;
        return req;
    }

    static bool send_packet(int fd, std::uint8_t id, std::string_view data) {
        std::string p(5, '\0');
        p[0] = static_cast<char>(id);
        const auto n = static_cast<std::uint32_t>(data.size());
        // Lowest byte first: a full packet of 65536 bytes has the length bytes 00 00 01 00.
        for (int i = 0; i < 4; ++i) p[1 + i] = static_cast<char>((n >> (8 * i)) & 0xFF);
        p.append(data);
        return send_all(fd, p);
    }

    // --- requests ---

    void serve(Connection& conn) {
        // At most two requests are read: a host request, then the service if the first one chose a
        // device.
        const int fd = conn.fd;
        std::optional<std::string> device;  // set once the connection switched to a device
        for (;;) {
            auto req = read_request(fd);
            if (!req) break;
            record(*req);
            if (device) {
                service(fd, *device, *req);
                break;
            }
            device = host_request(fd, *req);
            if (!device) break;  // the real server closes after every other host request
        }
        finish(fd);
        // finish can block for seconds and so runs before the lock is taken. Closing and clearing
        // fd in one locked step keeps stop from shutting down a number the system has since given
        // to another descriptor.
        std::lock_guard lock(mutex);
        ::close(conn.fd);
        conn.fd = -1;
    }

    // Returns the serial when the connection has switched to a device. nullopt ends the
    // connection, whether the request was answered, refused or cut off by a stop.
    std::optional<std::string> host_request(int fd, const std::string& req) {
        std::chrono::milliseconds delay{0};
        {
            std::lock_guard lock(mutex);
            apply_due_locked();
            if (auto it = script.host_delays.find(req); it != script.host_delays.end()) {
                // Copied out so that the wait below does not hold the lock and stall other
                // connections. The delay belongs to the exact request text.
                delay = it->second;
            }
        }
        // During a stop the client gets no answer, just the close.
        if (!pause(delay)) return std::nullopt;

        if (req == "host:version") {
            // 41 is 0x29, so the full answer is "OKAY00040029".
            okay(fd, fmt::format("{:04x}", kServerVersion));
            return std::nullopt;
        }
        if (req == "host:devices" || req == "host:devices-l") {
            std::string body;
            {
                std::lock_guard lock(mutex);
                for (const Device* d : sorted_locked())
                    body += device_line(*d, req.ends_with("-l"));
            }
            okay(fd, body);
            return std::nullopt;
        }
        if (req == "host:kill") {  // after a version mismatch: stay up, or it starts a real one
            okay(fd);
            return std::nullopt;
        }
        const std::string_view serial_prefix = "host-serial:", features_suffix = ":features";
        if (req == "host:features" ||
            (req.starts_with(serial_prefix) && req.ends_with(features_suffix))) {
            std::string serial;
            if (req != "host:features") {
                // For "host-serial:20080411:features", 29 characters less 12 and 9 leave the 8 of
                // the serial.
                serial = req.substr(serial_prefix.size(),
                                    req.size() - serial_prefix.size() - features_suffix.size());
            }
            auto dev = acquire(serial);
            if (!dev) {
                fail(fd, dev.error());
                return std::nullopt;
            }
            std::string features;
            {
                std::lock_guard lock(mutex);
                // The device may have been removed since acquire let go of the lock; the answer is
                // then an empty feature list.
                if (const Device* d = find_locked(*dev)) features = d->features;
            }
            okay(fd, features);
            return std::nullopt;
        }
        const bool tport = req.starts_with("host:tport:");
        if (tport || req.starts_with("host:transport")) {
            std::string serial;
            if (req.starts_with("host:tport:serial:")) {
                serial = req.substr(std::string_view("host:tport:serial:").size());
            } else if (req.starts_with("host:transport:")) {
                // The two "any" forms below match neither prefix and leave the serial empty, which
                // acquire reads as the only device. Other selectors are refused.
                serial = req.substr(std::string_view("host:transport:").size());
            } else if (req != "host:tport:any" && req != "host:transport-any") {
                fail(fd, fmt::format("unknown host service '{}'", req));
                return std::nullopt;
            }
            auto dev = acquire(serial);
            if (!dev) {
                fail(fd, dev.error());
                return std::nullopt;
            }
            std::string answer = "OKAY";
            if (tport) {  // the "tport" forms want the 8-byte little-endian transport id
                // Id 7 goes out as 07 and seven zero bytes, directly after OKAY with no length
                // prefix. It stays 0 if the device went away after acquire.
                std::uint64_t id = 0;
                {
                    std::lock_guard lock(mutex);
                    if (const Device* d = find_locked(*dev)) id = d->transport_id;
                }
                for (int i = 0; i < 8; ++i)
                    answer.push_back(static_cast<char>((id >> (8 * i)) & 0xFF));
            }
            if (!send_all(fd, answer)) return std::nullopt;
            // Makes serve read one more request from this connection and treat it as a service on
            // the device.
            return *dev;
        }
        fail(fd, fmt::format("unknown host service '{}'", req));
        return std::nullopt;
    }

    void service(int fd, const std::string& serial, const std::string& req) {
        // e.g. "shell,v2,TERM=xterm,raw:cat /proc/meminfo" or legacy "shell:free"
        const auto colon = req.find(':');
        // Only the first colon splits, so the command may contain more. "shell,v2,raw:cat
        // /proc/meminfo" gives the tokens shell, v2 and raw and the command "cat /proc/meminfo".
        // Without a colon, the whole text is options and the command is empty.
        const std::string opts = req.substr(0, colon);
        const std::string cmd = colon == std::string::npos ? std::string() : req.substr(colon + 1);
        std::vector<std::string> tokens;
        for (std::size_t pos = 0;;) {
            const auto comma = opts.find(',', pos);
            tokens.push_back(opts.substr(pos, comma - pos));
            if (comma == std::string::npos) break;
            pos = comma + 1;
        }
        if (tokens.front() != "shell") {
            fail(fd, fmt::format("unsupported service '{}'", req));
            return;
        }
        // Decides how output is framed; other options, such as TERM or raw, are accepted and
        // ignored.
        const bool v2 = std::find(tokens.begin(), tokens.end(), "v2") != tokens.end();

        // Copied out under the lock: the sending and waiting below run without it, while another
        // thread may change or remove the device the step came from.
        Step step;
        {
            std::lock_guard lock(mutex);
            // Must come before pick, so that conditions see the changes whose time has passed.
            apply_due_locked();
            // Logged before the lookup, so refused and unscripted commands appear too, and a test
            // can tell that a command has arrived before its delayed answer is sent.
            shells.push_back(ShellRequest{serial, cmd, v2});
            Device* d = find_locked(serial);
            if (d == nullptr) {
                fail(fd, "device offline (no longer connected)");
                return;
            }
            const Step* s = pick(d->commands, cmd, d->vars);
            // The device's own commands come first, then the shared ones, tested against the same
            // device's variables. A device entry whose conditions all fail also falls through to
            // here.
            if (s == nullptr) s = pick(script.commands, cmd, d->vars);
            step = s != nullptr ? *s : script.fallback;
        }
        if (step.refuse) {  // what the real server says when the device closes the stream
            fail(fd, "closed");
            return;
        }
        // Sent before the delay: the client sees the service open and then waits for output.
        if (!okay(fd)) return;
        // A stop during the delay ends the service here: no output, no exit packet, and neither
        // vanish nor set takes effect.
        if (!pause(step.delay)) return;
        bool sent = true;
        if (v2) {
            for (auto [id, data] : {std::pair{kStdout, std::string_view(step.out)},
                                    std::pair{kStderr, std::string_view(step.err)}}) {
                // A million bytes make 16 packets, the last with 16960. After a failed send
                // nothing more goes out on either stream, and an empty stream sends no packet.
                for (std::size_t off = 0; sent && off < data.size(); off += kMaxPacket) {
                    sent = send_packet(fd, id, data.substr(off, kMaxPacket));
                }
            }
        } else {
            // Legacy shell has one raw stream: the device's stderr arrives in it.
            sent = send_all(fd, step.out) && send_all(fd, step.err);
        }
        {
            // Happens even if sending failed, and before the exit packet and the close, so a
            // client that has seen its command end finds the new scene with its next one.
            std::lock_guard lock(mutex);
            if (step.vanish)
                std::erase_if(script.devices, [&](const Device& d) { return d.serial == serial; });
            if (!step.set.empty()) {
                pending.push_back(PendingSet{Clock::now() + step.set_after, serial, step.set});
                // With set_after at 0 the change is already due and takes effect here; otherwise
                // it waits for a later call.
                apply_due_locked();
            }
        }
        if (sent && v2 && !step.drop) {
            // The exit code travels as one byte, so 256 arrives as 0 and -1 as 255. With drop, or
            // in the legacy form, the client just sees the stream end.
            send_packet(fd, kExit, std::string(1, static_cast<char>(step.exit_code & 0xFF)));
        }
    }

    // Half-close, then read what the client still sends (its close-stdin packet): closing
    // with unread data would send a reset, and the client could lose output it has not read.
    void finish(int fd) {
        ::shutdown(fd, SHUT_WR);
        // Bounds each read, so a client that stays silent and open holds the thread for two
        // seconds, not forever.
        timeval tv{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[4096];
        for (;;) {
            ssize_t r = ::recv(fd, buf, sizeof buf, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
        }
    }

    void accept_loop() {
        for (;;) {
            pollfd p[2] = {{listen_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Tested before the listener, so once a stop is signalled a waiting connection is not
            // accepted.
            if (p[1].revents != 0) return;
            if (p[0].revents == 0) continue;
            const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard lock(mutex);
            // Join the connections that have ended, so a long test does not pile up threads.
            for (auto it = connections.begin(); it != connections.end();) {
                if ((*it)->done) {
                    (*it)->thread.join();
                    it = connections.erase(it);
                } else {
                    ++it;
                }
            }
            // The flag can be set after poll returned and before the lock was taken. The next poll
            // then sees stop_fd and ends the loop.
            if (stopping) {
                ::close(fd);
                continue;
            }
            auto conn = std::make_unique<Connection>();
            conn->fd = fd;
            // The list takes over conn, but the object stays where it is on the heap, so the
            // thread can keep this pointer until it is joined.
            Connection* c = conn.get();
            conn->thread = std::thread([this, c] {
                serve(*c);
                c->done = true;
            });
            connections.push_back(std::move(conn));
        }
    }

    // Can be called repeatedly: the destructor's call after an explicit stop returns at once.
    void stop() {
        {
            std::lock_guard lock(mutex);
            if (stopping) return;
            // Set under the lock, so a pause cannot test the flag, miss the notification and then
            // sleep its whole delay.
            stopping = true;
        }
        wake.notify_all();
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(stop_fd, &one, sizeof one);
        // Has to end before listen_fd is closed, because the accept thread still polls that
        // descriptor.
        if (acceptor.joinable()) acceptor.join();
        // Refuse new connections at once: a listener left open would queue them unanswered.
        ::close(listen_fd);
        listen_fd = -1;
        // Delayed answers end now; give each connection a moment to close the way it always
        // does (a cut connection can lose what the client has not read yet), then cut the rest.
        const auto until = Clock::now() + std::chrono::seconds(3);
        auto all_done = [this] {
            std::lock_guard lock(mutex);
            return std::all_of(connections.begin(), connections.end(),
                               [](const auto& c) { return c->done.load(); });
        };
        // Sleeps without the lock, which the connection threads need to close their descriptors.
        while (!all_done() && Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        {
            std::lock_guard lock(mutex);
            for (auto& c : connections) {
                // Shutdown, not close: it makes a blocked recv or send return, and the thread
                // still closes the descriptor itself. The lock is released before the joins for
                // the same reason.
                if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
            }
        }
        // No new connection can appear now: only this thread touches the list.
        for (auto& c : connections) c->thread.join();
        connections.clear();
    }
};

// On success the listener is already bound and listening, so a client may connect at once. On
// failure the text names the call that failed, and ~Impl closes what was opened.
tl::expected<std::unique_ptr<Server>, std::string> Server::start(
    Script script, int port, std::function<void(const std::string&)> on_request) {
    auto impl = std::make_unique<Impl>();
    impl->on_request = std::move(on_request);
    for (std::size_t i = 0; i < script.devices.size(); ++i) {
        // Numbered by place in the script, not by sorted serial: the second device gets 2 even if
        // it is listed first.
        if (script.devices[i].transport_id == 0) script.devices[i].transport_id = i + 1;
    }
    impl->script = std::move(script);
    impl->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (impl->listen_fd < 0) return tl::unexpected(fmt::format("socket: {}", std::strerror(errno)));
    // Lets a fixed port be bound again while connections of an earlier run linger in TIME_WAIT.
    const int yes = 1;
    ::setsockopt(impl->listen_fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        return tl::unexpected(fmt::format("bind 127.0.0.1:{}: {}", port, std::strerror(errno)));
    }
    if (::listen(impl->listen_fd, 64) != 0) {
        return tl::unexpected(fmt::format("listen: {}", std::strerror(errno)));
    }
    // With port 0 the system picks a free one; reading the address back gives the number callers
    // need.
    socklen_t len = sizeof addr;
    ::getsockname(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    impl->port = ntohs(addr.sin_port);
    impl->stop_fd = ::eventfd(0, EFD_CLOEXEC);
    if (impl->stop_fd < 0) return tl::unexpected(fmt::format("eventfd: {}", std::strerror(errno)));
    // Moving impl into the Server does not move the object itself, so the thread's pointer stays
    // good. It must not outlive the object, which is why the destructor stops the server first.
    Impl* raw = impl.get();
    impl->acceptor = std::thread([raw] { raw->accept_loop(); });
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The threads must be joined before impl_ goes: destroying a std::thread that is still joinable
// ends the program.
Server::~Server() {
    impl_->stop();
}

int Server::port() const {
    return impl_->port;
}

void Server::stop() {
    impl_->stop();
}

std::vector<std::string> Server::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

std::vector<ShellRequest> Server::shell_requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->shells;
}

void Server::clear_log() {
    std::lock_guard lock(impl_->mutex);
    impl_->log.clear();
    impl_->shells.clear();
}

void Server::add_device(Device device) {
    std::lock_guard lock(impl_->mutex);
    if (device.transport_id == 0) {
        std::uint64_t top = impl_->script.devices.size();
        // One more than the highest id in use, and than the device count: ids 1 and 7 give 8, so
        // no present device shares the new one.
        for (const auto& d : impl_->script.devices) top = std::max(top, d.transport_id);
        device.transport_id = top + 1;
    }
    impl_->script.devices.push_back(std::move(device));
}

void Server::remove_device(const std::string& serial) {
    std::lock_guard lock(impl_->mutex);
    std::erase_if(impl_->script.devices, [&](const Device& d) { return d.serial == serial; });
}

// Any text is taken, but only "device" lets a request reach the device. An unknown serial changes
// nothing.
void Server::set_state(const std::string& serial, const std::string& state) {
    std::lock_guard lock(impl_->mutex);
    if (Device* d = impl_->find_locked(serial)) d->state = state;
}

void Server::set_var(const std::string& serial, const std::string& name, const std::string& value) {
    std::lock_guard lock(impl_->mutex);
    // Applied first, so a change that is already due cannot overwrite the new value later. One
    // that is not yet due still will.
    impl_->apply_due_locked();
    if (Device* d = impl_->find_locked(serial)) d->vars[name] = value;
}

std::optional<std::string> Server::var(const std::string& serial, const std::string& name) const {
    std::lock_guard lock(impl_->mutex);
    // Makes a scheduled change visible on time even if no client has sent a request since it fell
    // due.
    impl_->apply_due_locked();
    if (Device* d = impl_->find_locked(serial)) {
        if (auto it = d->vars.find(name); it != d->vars.end()) return it->second;
    }
    return std::nullopt;
}

std::vector<std::string> Server::serials() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<std::string> out;
    for (const Device* d : impl_->sorted_locked()) out.push_back(d->serial);
    return out;
}

}  // namespace adbtest
