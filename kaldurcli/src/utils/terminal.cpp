/*
 * Wraps text in ANSI colour sequences, replaces control characters in text for display, and
 * queries descriptors through isatty and ioctl. The stream form of paint takes its decision from
 * colour_enabled, which keeps two cached terminal checks, and passes it to the form with an
 * explicit flag. Apart from this, one atomic flag is shared by the whole process through a setter
 * and a getter.
 */
#include "utils/terminal.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>

namespace kaldur::term {

namespace {

std::string_view sequence(Colour colour) {
    switch (colour) {
        case Colour::Red:
            return "\x1b[31m";
        case Colour::Green:
            return "\x1b[32m";
        case Colour::Yellow:
            return "\x1b[33m";
        case Colour::Blue:
            return "\x1b[34m";
        case Colour::Cyan:
            return "\x1b[36m";
        case Colour::White:
            return "\x1b[37m";
    }
    // Reached only by a value outside the enumerators; paint then adds just the reset.
    return "";
}

constexpr std::string_view kReset = "\x1b[0m";

std::atomic<bool> g_tui_active{false};

}  // namespace

std::string paint(std::string_view text, Colour colour, bool enabled) {
    if (!enabled) return std::string(text);
    std::string out;
    const auto seq = sequence(colour);
    out.reserve(seq.size() + text.size() + kReset.size());
    out.append(seq).append(text).append(kReset);
    return out;
}

bool colour_enabled(Stream stream) {
    // Both streams are checked on the first call, whichever one was asked for, so redirecting a
    // descriptor later does not change the answer.
    static const bool out = is_terminal(STDOUT_FILENO);
    static const bool err = is_terminal(STDERR_FILENO);
    return stream == Stream::Out ? out : err;
}

std::string paint(std::string_view text, Colour colour, Stream stream) {
    return paint(text, colour, colour_enabled(stream));
}

std::string display_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            out += "\uFFFD";
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            out += "\uFFFD";  // U+0080..U+009F
            // C2 9B is one character and gives one U+FFFD; without this skip, 9B would be copied
            // as a stray byte. C2 A9 falls outside the range and is kept.
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool is_terminal(int fd) {
    return fd >= 0 && ::isatty(fd) == 1;
}

unsigned terminal_width(int fd) {
    winsize ws{};
    if (fd < 0 || ::ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
    return ws.ws_col;
}

void set_tui_active(bool active) {
    g_tui_active.store(active, std::memory_order_release);
}

bool tui_active() {
    return g_tui_active.load(std::memory_order_acquire);
}

}  // namespace kaldur::term
