/*
 * Runs the installed adb client against a test server through a generated shell script, and finds
 * client processes that are still around. Harness::start ties this together: it locates adb, makes
 * a private folder, starts the server on a free port and only then writes the wrapper, which has
 * to contain that port. The address in the client's environment is also the mark by which
 * client_processes recognises it later, so both places must spell it alike. The /proc helpers
 * treat a process that vanishes during the scan as absent.
 */
#include "adb_test_server/client.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace adbtest {

namespace {

// Within single quotes the shell treats only the quote itself specially, so it is closed, escaped
// and reopened: it's becomes 'it'\''s'.
std::string shell_quote(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// What can be read of a /proc file; a process that ends meanwhile gives what was read (an
// ifstream would throw on the read error instead).
std::string read_file(const fs::path& p) {
    std::string out;
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// Name, state and parent from /proc/PID/stat; false when the process is gone.
bool read_stat(int pid, std::string& name, char& state, int& ppid) {
    const std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
    // The name stands in parentheses and may contain some itself, so it runs from the first "(" to
    // the last ")".
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) {
        return false;
    }
    name = stat.substr(open + 1, close - open - 1);
    // In "12 (adb) Z 7" the state is 2 characters after the ")" and the parent 4 after it; the
    // size check above keeps both within the string.
    state = stat[close + 2];
    ppid = std::atoi(stat.c_str() + close + 4);
    return true;
}

}  // namespace

std::optional<fs::path> find_real_adb() {
    if (const char* path = std::getenv("PATH")) {
        std::stringstream ss(path);
        std::string dir;
        while (std::getline(ss, dir, ':')) {
            if (dir.empty()) continue;
            fs::path p = fs::path(dir) / "adb";
            if (::access(p.c_str(), X_OK) == 0) return p;
        }
    }
    if (::access("/usr/bin/adb", X_OK) == 0) return fs::path("/usr/bin/adb");
    return std::nullopt;
}

std::vector<std::string> client_environment(int port, const fs::path& home) {
    return {
        "PATH=/usr/bin:/bin",
        "HOME=" + home.string(),
        "TMPDIR=" + home.string(),
        fmt::format("ADB_SERVER_SOCKET=tcp:127.0.0.1:{}", port),
    };
}

tl::expected<void, std::string> write_client_wrapper(const fs::path& wrapper, int port,
                                                     const fs::path& home, const fs::path& adb) {
    // `env -i` drops everything inherited. `exec` lets adb take over the shell's process, so
    // whoever starts the wrapper has adb itself as its child, with its exit status and signals.
    std::string script =
        "#!/bin/sh\n# The real adb client, pointed at a test server only.\nexec env -i";
    for (const auto& kv : client_environment(port, home)) script += " " + shell_quote(kv);
    script += " " + shell_quote(adb.string()) + " \"$@\"\n";
    {
        std::ofstream out(wrapper, std::ios::binary | std::ios::trunc);
        out << script;
        if (!out) return tl::unexpected(fmt::format("cannot write {}", wrapper.string()));
    }
    if (::chmod(wrapper.c_str(), 0755) != 0) {
        return tl::unexpected(fmt::format("cannot make {} executable", wrapper.string()));
    }
    return {};
}

std::vector<int> client_processes(int port) {
    // Must match the entry in client_environment character for character.
    const std::string marker = fmt::format("ADB_SERVER_SOCKET=tcp:127.0.0.1:{}", port);
    const int self = static_cast<int>(::getpid());
    std::vector<int> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const int pid = std::atoi(name.c_str());
        std::string comm;
        char state = 0;
        int ppid = 0;
        if (!read_stat(pid, comm, state, ppid) || comm != "adb") continue;
        // Tested before the environment, because a zombie's environ can no longer be read.
        if (ppid == self) {  // ours, alive or a zombie nobody reaped
            out.push_back(pid);
            continue;
        }
        const std::string env = read_file(entry.path() / "environ");
        std::size_t pos = 0;
        while (pos < env.size()) {
            const auto end = env.find('\0', pos);
            // Entries are separated by NULs and compared whole, so port 50 does not match a client
            // of port 5037.
            const std::string_view var(env.data() + pos,
                                       (end == std::string::npos ? env.size() : end) - pos);
            if (var == marker) {
                out.push_back(pid);
                break;
            }
            if (end == std::string::npos) break;
            pos = end + 1;
        }
    }
    return out;
}

tl::expected<std::unique_ptr<Harness>, std::string> Harness::start(
    Script script, std::function<void(const std::string&)> on_request) {
    auto adb = find_real_adb();
    if (!adb) return tl::unexpected(std::string("the adb client is not installed"));
    std::unique_ptr<Harness> h(new Harness());
    std::string tmpl = (fs::temp_directory_path() / "adb-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        return tl::unexpected(fmt::format("mkdtemp: {}", std::strerror(errno)));
    }
    // Set only once the folder exists. From here each early return leaves the cleanup to the
    // destructor, which skips whatever was not set up.
    h->dir_ = tmpl;
    fs::create_directories(h->dir_ / "home");
    auto server = Server::start(std::move(script), 0, std::move(on_request));
    if (!server) return tl::unexpected(server.error());
    h->server_ = std::move(*server);
    h->wrapper_ = h->dir_ / "adb";
    if (auto w = write_client_wrapper(h->wrapper_, h->server_->port(), h->dir_ / "home", *adb);
        !w) {
        return tl::unexpected(w.error());
    }
    return h;
}

Harness::~Harness() {
    // The server may not have started if start() failed midway. The error code below keeps a
    // failed removal from throwing out of the destructor.
    if (server_) server_->stop();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
}

}  // namespace adbtest
