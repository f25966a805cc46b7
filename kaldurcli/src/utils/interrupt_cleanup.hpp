// Temporary files that must not outlive an interrupted run. While an
// InterruptCleanup scope is active, SIGINT, SIGTERM and SIGHUP remove every
// registered temporary file and end the process with 128 + the signal's number
// (130, 143, 129), as a shell reports a run ended by those signals.
#pragma once

#include <string>

#include "utils/end_signals.hpp"

namespace kaldur {

// Registers `path` for removal on SIGINT / SIGTERM / SIGHUP until release() or the end of
// the object's life. A path too long for the fixed table is simply not guarded.
class TempFileGuard {
  public:
    explicit TempFileGuard(const std::string& path);
    ~TempFileGuard() { release(); }
    TempFileGuard(const TempFileGuard&) = delete;
    TempFileGuard& operator=(const TempFileGuard&) = delete;

    // The file was renamed into place or removed: nothing to clean up any more.
    void release();

  private:
    int slot_ = -1;
};

// Installs the SIGINT, SIGTERM and SIGHUP handlers for its lifetime and restores the
// previous ones afterwards.
class InterruptCleanup {
  public:
    InterruptCleanup();

  private:
    EndSignalHandler handler_;
};

}  // namespace kaldur
