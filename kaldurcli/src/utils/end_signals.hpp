// The signals that end a run from outside: Ctrl+C or a kill from another process (SIGINT,
// SIGTERM) and a closed terminal or dropped remote login (SIGHUP).
#pragma once

#include <signal.h>

#include <array>

namespace kaldur {

// Installs `handler` for SIGINT, SIGTERM and SIGHUP for its lifetime, each blocking the others
// while it runs, and puts the previous handlers back afterwards.
class EndSignalHandler {
  public:
    explicit EndSignalHandler(void (*handler)(int));
    ~EndSignalHandler();
    EndSignalHandler(const EndSignalHandler&) = delete;
    EndSignalHandler& operator=(const EndSignalHandler&) = delete;

  private:
    static constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};
    std::array<struct sigaction, kSignals.size()> previous_{};
};

}  // namespace kaldur
