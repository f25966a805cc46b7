/*
 * Asks the system where the running program and its working folder are, and runs a function on a
 * thread whose stack size the caller picks. The folder lookups build on one another: the link
 * /proc/self/exe gives the executable, and its parents give the rest. A failed lookup travels up
 * as an empty optional, not as an exception.
 */
#include "platform/paths.hpp"

#include <pthread.h>

#include <system_error>

#include "platform/process.hpp"

namespace ostrel::platform {

std::optional<std::filesystem::path> exe_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return p;
}

std::optional<std::filesystem::path> exe_dir() {
    auto p = exe_path();
    if (!p || !p->has_parent_path()) return std::nullopt;
    return p->parent_path();
}

std::optional<std::filesystem::path> resource_dir(const std::string& package_name) {
    auto dir = exe_dir();
    if (!dir) return std::nullopt;
    // /opt/x/bin/tool leads to /opt/x/lib/<package_name>; whether that folder exists is not
    // checked here.
    return dir->parent_path() / "lib" / package_name;
}

std::optional<std::filesystem::path> current_dir() {
    std::error_code ec;
    auto p = std::filesystem::current_path(ec);
    if (ec) return std::nullopt;
    return p;
}

namespace {
struct ThreadJob {
    const std::function<void()>* fn;
    std::string name;
};

void* thread_entry(void* arg) {
    auto* job = static_cast<ThreadJob*>(arg);
    // Linux refuses a thread name longer than 15 bytes plus its NUL, so a longer one is cut.
    pthread_setname_np(pthread_self(), job->name.substr(0, 15).c_str());
    (*job->fn)();
    return nullptr;
}
}  // namespace

tl::expected<void, std::string> run_on_thread(std::size_t stack_bytes, const std::string& name,
                                              const std::function<void()>& fn) {
    pthread_attr_t attr;
    if (int e = pthread_attr_init(&attr); e != 0) return tl::unexpected(os_error_text(e));
    int e = pthread_attr_setstacksize(&attr, stack_bytes);
    if (e != 0) {
        pthread_attr_destroy(&attr);
        return tl::unexpected(os_error_text(e));
    }
    // The job can live in this frame because pthread_join keeps the frame until the thread has
    // ended.
    ThreadJob job{&fn, name};
    pthread_t thread;
    e = pthread_create(&thread, &attr, &thread_entry, &job);
    pthread_attr_destroy(&attr);
    if (e != 0) return tl::unexpected(os_error_text(e));
    pthread_join(thread, nullptr);
    return {};
}

}  // namespace ostrel::platform
