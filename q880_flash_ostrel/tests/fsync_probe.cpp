/*
 * Keeps one list of paths under a mutex: fsync() appends to it, reset() empties it and
 * synced_paths() returns a copy, so a test resets, runs its code and then reads.
 */
#include "fsync_probe.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace ostrel::testing::fsync_probe {
namespace {
std::mutex mutex;
std::vector<std::string> paths;
}  // namespace

void reset() {
    std::lock_guard lock(mutex);
    paths.clear();
}

std::vector<std::string> synced_paths() {
    std::lock_guard lock(mutex);
    return paths;
}

}  // namespace ostrel::testing::fsync_probe

extern "C" int fsync(int fd) {
    using Fn = int (*)(int);
    // RTLD_NEXT finds the next fsync after this one; a plain call would recurse.
    static const auto real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "fsync"));
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    {
        std::lock_guard lock(ostrel::testing::fsync_probe::mutex);
        // If readlink fails, an empty path is added, so calls and entries still match.
        ostrel::testing::fsync_probe::paths.emplace_back(target,
                                                         n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    return real(fd);
}
