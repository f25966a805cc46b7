/*
 * Gives three signals one handler and keeps each old action at the same index of previous_ for the
 * destructor, so overlapping objects must end in reverse order of creation.
 */
#include "utils/end_signals.hpp"

namespace kaldur {

EndSignalHandler::EndSignalHandler(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    for (const int signo : kSignals) sigaddset(&action.sa_mask, signo);
    for (std::size_t i = 0; i < kSignals.size(); ++i)
        (void)::sigaction(kSignals[i], &action, &previous_[i]);
}

EndSignalHandler::~EndSignalHandler() {
    for (std::size_t i = 0; i < kSignals.size(); ++i)
        (void)::sigaction(kSignals[i], &previous_[i], nullptr);
}

}  // namespace kaldur
