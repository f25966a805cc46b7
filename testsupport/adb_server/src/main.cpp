// adb-test-server: the scripted adb server as a program, for tests that are not C++ or that need
// it in another process. Prints "listening on PORT" once it accepts connections and serves until
// SIGTERM, SIGINT or SIGHUP.
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

#include <CLI/CLI.hpp>

#include "adb_test_server/client.hpp"
#include "adb_test_server/server.hpp"

// Returns 2 when the script can't be read or is rejected, 1 when the server or the wrapper can't
// be set up, and 0 after a stop signal. Option errors end in CLI11_PARSE with its own codes.
int main(int argc, char** argv) {
    CLI::App app{"Scripted adb server on 127.0.0.1 for Debian's adb client"};
    std::string script_path;
    int port = 0;
    bool verbose = false;
    std::string wrapper, home;
    app.add_option("script", script_path, "Script file (JSON; see README.md)")->required();
    app.add_option("-p,--port", port, "Port to listen on (0: a free one)");
    app.add_flag("-v,--verbose", verbose, "Print every request on standard error");
    app.add_option("--client-wrapper", wrapper,
                   "Write a script here that runs the real adb against this server");
    app.add_option("--client-home", home,
                   "HOME and TMPDIR of the wrapped client (default: adb-home beside the wrapper)")
        ->needs(app.get_option("--client-wrapper"));
    CLI11_PARSE(app, argc, argv);

    std::ifstream in(script_path, std::ios::binary);
    if (!in) {
        std::cerr << "adb-test-server: cannot read " << script_path << "\n";
        return 2;
    }
    auto script = adbtest::script_from_json(std::string(std::istreambuf_iterator<char>(in), {}));
    if (!script) {
        std::cerr << "adb-test-server: " << script.error() << "\n";
        return 2;
    }

    // Block the stop signals before any thread starts, so only sigwait below sees them.
    sigset_t stop;
    sigemptyset(&stop);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stop, s);
    // A signal that arrives during the setup below stays pending and is taken by sigwait, so it
    // ends the program in the regular way.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    std::mutex err_mutex;
    // Runs on the connection threads, so the mutex keeps the lines of two requests apart. The
    // mutex is declared before the server and therefore outlives it.
    auto server = adbtest::Server::start(std::move(*script), port, [&](const std::string& req) {
        if (!verbose) return;
        std::lock_guard lock(err_mutex);
        std::cerr << req << std::endl;
    });
    if (!server) {
        std::cerr << "adb-test-server: " << server.error() << "\n";
        return 1;
    }
    // Comes after the start, since with port 0 the real port is known only then, and before the
    // "listening" line, so whoever waits for that line finds the wrapper ready.
    if (!wrapper.empty()) {
        auto adb = adbtest::find_real_adb();
        if (!adb) {
            std::cerr << "adb-test-server: the adb client is not installed\n";
            return 1;
        }
        // Made absolute first, because a bare "adb" has no parent path: run in /tmp/t, it gives
        // /tmp/t/adb-home.
        const std::filesystem::path client_home =
            home.empty() ? std::filesystem::absolute(wrapper).parent_path() / "adb-home"
                         : std::filesystem::path(home);
        std::error_code ec;
        std::filesystem::create_directories(client_home, ec);
        auto w = adbtest::write_client_wrapper(wrapper, (*server)->port(), client_home, *adb);
        if (!w) {
            std::cerr << "adb-test-server: " << w.error() << "\n";
            return 1;
        }
    }
    std::printf("listening on %d\n", (*server)->port());
    // Standard output is fully buffered when it is a pipe; without the flush a waiting parent
    // would not see the port while this process sits in sigwait.
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    (*server)->stop();
    return 0;
}
