// Runs a program (the emulator) with captured output, for the tests.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace usbemu_test {

// Starts a program in a child process, waits for it and returns its exit status, output and
// running time as one Outcome. The child sends stdout and stderr to files in the scratch
// directory, which the parent reads after the child has ended, so large output cannot block on a
// full pipe.
struct Outcome {
    int status = -1;  // exit status, 128+N for signal N
    std::string out;
    std::string err;
    std::chrono::milliseconds took{0};
};

// A file that cannot be opened yields an empty string, not an error.
inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// `env` entries replace (or, with no value, remove) variables of ours.
inline Outcome run(const std::vector<std::string>& argv, const std::filesystem::path& scratch,
                   const std::map<std::string, std::optional<std::string>>& env = {}) {
    Outcome o;
    auto out_path = scratch / "stdout.txt", err_path = scratch / "stderr.txt";
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        // O_TRUNC drops the output of an earlier run in the same scratch directory.
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // These changes happen after the fork, so the test process keeps its own environment.
        for (const auto& [name, value] : env) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        // execv needs a null-terminated array and does not search PATH, so argv[0] must be a path.
        // It returns only on failure, and the child then exits with 99.
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(99);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    o.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - t0);
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    o.out = slurp(out_path);
    o.err = slurp(err_path);
    return o;
}

}  // namespace usbemu_test
