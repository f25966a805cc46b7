/*
 * Makes sure the process runs with libumockdev-preload loaded, and gives it a temporary directory
 * of its own. ensure_preloaded puts the library into LD_PRELOAD and executes the program again,
 * because the dynamic linker reads that variable only at startup. RunDir::create makes the
 * directory and points TMPDIR at it; the destructor deletes it and puts the old value back.
 */
#include "usb_emulator/preload.hpp"

#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#if defined(__SANITIZE_THREAD__)
#define USBEMU_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define USBEMU_TSAN 1
#endif
#endif

namespace usbemu {

namespace {

int find_preload(dl_phdr_info* info, size_t, void* found) {
    if (info->dlpi_name && std::strstr(info->dlpi_name, "libumockdev-preload"))
        *static_cast<bool*>(found) = true;
    return 0;
}

bool env_has(const char* name, const char* part) {
    const char* v = std::getenv(name);
    return v && std::strstr(v, part);
}

}  // namespace

bool preload_loaded() {
    bool found = false;
    dl_iterate_phdr(find_preload, &found);
    return found;
}

// Returns only when the library is loaded or something failed. A successful execv starts main
// afresh, so call this before doing work that a restart would lose.
tl::expected<void, std::string> ensure_preloaded(char** argv) {
    if (preload_loaded()) return {};
    // umockdev_in_mock_environment() cannot tell before a testbed exists; the
    // environment can, and it also stops a re-exec loop
    if (env_has("LD_PRELOAD", "libumockdev-preload"))
        return tl::unexpected(
            std::string(kPreloadLibrary) +
            " is in LD_PRELOAD but not loaded; is the umockdev package installed?");
    const char* old = std::getenv("LD_PRELOAD");
    std::string preload = kPreloadLibrary;
    if (old && *old) preload += std::string(":") + old;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    // ASan refuses to start when another library is loaded ahead of its runtime, as a preloaded
    // one can be. A setting already made by the user is kept.
    if (!env_has("ASAN_OPTIONS", "verify_asan_link_order")) {
        const char* asan = std::getenv("ASAN_OPTIONS");
        std::string opts = asan && *asan ? std::string(asan) + ":verify_asan_link_order=0"
                                         : "verify_asan_link_order=0";
        setenv("ASAN_OPTIONS", opts.c_str(), 1);
    }
#if defined(USBEMU_TSAN) && defined(USBEMU_TSAN_SUPPRESSIONS)
    if (!env_has("TSAN_OPTIONS", "suppressions=")) {
        const char* tsan = std::getenv("TSAN_OPTIONS");
        std::string opts = std::string(tsan && *tsan ? tsan : "") + (tsan && *tsan ? ":" : "") +
                           "suppressions=" + USBEMU_TSAN_SUPPRESSIONS;
        setenv("TSAN_OPTIONS", opts.c_str(), 1);
    }
#endif
    execv("/proc/self/exe", argv);
    return tl::unexpected(std::string("cannot re-execute with ") + kPreloadLibrary + ": " +
                          std::strerror(errno));
}

tl::expected<std::unique_ptr<RunDir>, std::string> RunDir::create() {
    std::unique_ptr<RunDir> dir(new RunDir);
    // An unset TMPDIR and an empty one both lead to /tmp, but had_original_ keeps them apart for
    // the destructor.
    if (const char* t = std::getenv("TMPDIR")) {
        dir->original_ = t;
        dir->had_original_ = true;
    }
    std::string base = dir->had_original_ && !dir->original_.empty() ? dir->original_ : "/tmp";
    std::string tmpl = base + "/usbemu.XXXXXX";
    if (!mkdtemp(tmpl.data()))
        return tl::unexpected("cannot create a directory in " + base + ": " + std::strerror(errno));
    dir->path_ = tmpl;
    setenv("TMPDIR", tmpl.c_str(), 1);
    return dir;
}

RunDir::~RunDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor. After a
    // failed create path_ is empty and nothing is removed.
    std::filesystem::remove_all(path_, ec);
    if (had_original_)
        setenv("TMPDIR", original_.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

}  // namespace usbemu
