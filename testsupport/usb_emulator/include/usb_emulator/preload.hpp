// Running under libumockdev-preload, which redirects /sys, /dev and ioctl()
// of emulated nodes into the testbed. Both the process that builds the
// testbed and the program under test need it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <tl/expected.hpp>

namespace usbemu {

inline constexpr const char* kPreloadLibrary = "libumockdev-preload.so.0";

// True when the preload library is loaded into this process.
bool preload_loaded();

// When the preload library is not loaded: puts it first in LD_PRELOAD, adds
// verify_asan_link_order=0 to ASAN_OPTIONS (ASan otherwise refuses a preload
// ahead of its runtime) and re-executes this program with the same arguments.
// Returns when the preload is active, or why it cannot be.
tl::expected<void, std::string> ensure_preloaded(char** argv);

// A private temporary directory for one run; umockdev testbeds made after it
// (TMPDIR points there) cannot leak into the caller's TMPDIR, even when a
// client is still connected at exit. Removed with its content on destruction.
class RunDir {
  public:
    // Makes the directory under $TMPDIR (or /tmp) and points TMPDIR at it.
    static tl::expected<std::unique_ptr<RunDir>, std::string> create();
    RunDir(const RunDir&) = delete;
    RunDir& operator=(const RunDir&) = delete;
    ~RunDir();
    const std::filesystem::path& path() const { return path_; }
    // TMPDIR as it was before (empty when it was unset).
    const std::string& original_tmpdir() const { return original_; }
    bool had_tmpdir() const { return had_original_; }

  private:
    RunDir() = default;
    std::filesystem::path path_;
    std::string original_;
    bool had_original_ = false;
};

}  // namespace usbemu
