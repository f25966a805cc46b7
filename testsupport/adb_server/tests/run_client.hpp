// Runs the wrapped real adb client (or the server program) with captured output, for the tests.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace adbtest::testing {

struct Outcome {
    std::string out;
    std::string err;
    int status = -1;  // exit code, 128 + N for signal N, -1 when it was killed at the time limit
    std::chrono::milliseconds took{0};
    bool operator==(const Outcome& o) const {
        return out == o.out && err == o.err && status == o.status;
    }
};

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Runs argv (program first) with stdin /dev/null and the output in files under `scratch`.
inline Outcome run(const std::vector<std::string>& argv, const std::filesystem::path& scratch,
                   std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    static int counter = 0;
    const auto tag = std::to_string(::getpid()) + "-" + std::to_string(++counter);
    const auto out_path = scratch / ("out-" + tag), err_path = scratch / ("err-" + tag);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {  // only async-signal-safe calls: the test has threads
        int in = ::open("/dev/null", O_RDONLY);
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execv(args[0], args.data());
        ::_exit(99);
    }
    Outcome o;
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() - t0 > limit) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    o.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - t0);
    o.out = slurp(out_path);
    o.err = slurp(err_path);
    std::filesystem::remove(out_path);
    std::filesystem::remove(err_path);
    return o;
}

}  // namespace adbtest::testing
