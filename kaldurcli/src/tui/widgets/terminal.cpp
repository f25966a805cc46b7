/*
 * Puts a terminal into raw input and the alternate screen, draws frames on it and gives it back.
 * Terminal::draw() paints a fresh Buffer, compares it with the previous frame and sends the
 * differences through render_updates(), sgr() and write_all(). RawMode keeps the saved settings
 * for its own restore, while RestoreOnSignal puts settings and descriptors into globals where the
 * signal handler can find them. Neither RawMode nor Terminal tells RestoreOnSignal anything, so
 * the caller has to report each change to it.
 */
#include "tui/widgets/terminal.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

namespace kaldur::tui::widgets {

namespace {

// Attributes off, cursor shown, back to the normal screen.
constexpr std::string_view kLeaveScreen = "\x1b[0m\x1b[?25h\x1b[?1049l";

// What the signal handler restores. Written before the descriptor that makes
// it count, read only through that descriptor (atomics: safe in a handler).
termios g_original{};
// -1 means nothing to restore. Raw mode and the alternate screen have a descriptor each because
// they are taken and returned independently.
std::atomic<int> g_raw_fd{-1};
std::atomic<int> g_screen_fd{-1};

// Async-signal-safe calls only: tcsetattr, write, _exit.
extern "C" void restore_terminal_and_exit(int signo) {
    // TCSANOW does not wait for pending output, which could hold up the exit.
    if (const int fd = g_raw_fd.load(); fd >= 0) (void)::tcsetattr(fd, TCSANOW, &g_original);
    if (const int fd = g_screen_fd.load(); fd >= 0) {
        // An escape sequence the interface was half-way through is cut off by the
        // ESC that starts this one.
        std::string_view rest = kLeaveScreen;
        while (!rest.empty()) {
            const ssize_t n = ::write(fd, rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            // On any other failure the rest is given up, as the process has to end either way.
            if (n <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    ::_exit(128 + signo);
}

// Reads errno, so call it straight after the failure, before another call can change it.
std::string errno_text(const char* what) {
    return fmt::format("{}: {}", what, std::strerror(errno));
}

// Appends parameters that begin with ';', so out must already hold an open sequence such as the
// "ESC [ 0" from sgr().
void append_colour(std::string& out, const Color& c, bool background) {
    switch (c.kind) {
        // The leading 0 in sgr() has already selected the default colours.
        case Color::Kind::Reset:
            break;
        case Color::Kind::Indexed:
            // As foregrounds, index 1 gives 31 and index 9 gives 90 + 9 - 8 = 91; backgrounds are
            // 10 higher.
            if (c.index < 8)
                fmt::format_to(std::back_inserter(out), ";{}", (background ? 40 : 30) + c.index);
            else if (c.index < 16)
                fmt::format_to(std::back_inserter(out), ";{}",
                               (background ? 100 : 90) + c.index - 8);
            else
                fmt::format_to(std::back_inserter(out), ";{};5;{}", background ? 48 : 38, c.index);
            break;
        case Color::Kind::Rgb:
            fmt::format_to(std::back_inserter(out), ";{};2;{};{};{}", background ? 48 : 38, c.r,
                           c.g, c.b);
            break;
    }
}

}  // namespace

termios raw_settings(const termios& original) {
    termios t = original;
    // With ICRNL off, Enter arrives as '\r' unchanged; with IXON off, Ctrl+S and Ctrl+Q arrive as
    // keys instead of pausing output.
    t.c_iflag &=
        ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    // A '\n' no longer returns to the first column, so output has to place the cursor itself, as
    // render_updates() does.
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // CSIZE masks the whole character-size field and must be cleared before CS8 is set in it.
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    t.c_cflag |= CS8;
    // A read waits for at least one byte, with no time limit.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return t;
}

// The descriptors start cleared and every one of these clears them when it goes, so the handler
// restores nothing until the terminal is taken.
RestoreOnSignal::RestoreOnSignal() : handler_(restore_terminal_and_exit) {}

// The handler goes (the member, after this body) with nothing left for it to restore.
RestoreOnSignal::~RestoreOnSignal() {
    g_raw_fd.store(-1);
    g_screen_fd.store(-1);
}

void RestoreOnSignal::raw_mode_on(int fd, const termios& original) {
    // Hides g_original while it is overwritten: a signal during the copy finds -1 and does not
    // apply half-written settings.
    g_raw_fd.store(-1);
    g_original = original;
    g_raw_fd.store(fd);
}

void RestoreOnSignal::raw_mode_off() {
    g_raw_fd.store(-1);
}

void RestoreOnSignal::alternate_screen_on(int fd) {
    g_screen_fd.store(fd);
}

void RestoreOnSignal::alternate_screen_off() {
    g_screen_fd.store(-1);
}

// Does nothing after an explicit disable(). A destructor cannot report an error, so the result is
// discarded.
RawMode::~RawMode() {
    (void)disable();
}

tl::expected<void, std::string> RawMode::enable(int fd) {
    // A second call must not read the settings again, or the raw ones would be saved as the
    // original.
    if (saved_) return {};
    termios original{};
    if (::tcgetattr(fd, &original) != 0)
        return tl::unexpected(errno_text("Failed to enable raw mode"));
    const termios raw = raw_settings(original);
    if (::tcsetattr(fd, TCSAFLUSH, &raw) != 0)
        return tl::unexpected(errno_text("Failed to enable raw mode"));
    // Recorded only after both calls succeed, so a failed enable() leaves nothing for disable() to
    // undo.
    fd_ = fd;
    saved_ = original;
    return {};
}

tl::expected<void, std::string> RawMode::disable() {
    if (!saved_) return {};
    const termios original = *saved_;
    // Cleared before the attempt, so the destructor does not repeat a restore that failed.
    saved_.reset();
    if (::tcsetattr(fd_, TCSAFLUSH, &original) != 0)
        return tl::unexpected(errno_text("Failed to disable raw mode"));
    return {};
}

tl::expected<Size, std::string> window_size(int fd) {
    winsize ws{};
    if (::ioctl(fd, TIOCGWINSZ, &ws) != 0)
        return tl::unexpected(errno_text("Failed to read the terminal size"));
    return Size{ws.ws_col, ws.ws_row};
}

tl::expected<void, std::string> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            // A full non-blocking descriptor (EAGAIN) is tried again at once, so this returns only
            // when everything is written or another error occurs.
            if (errno == EINTR || errno == EAGAIN) continue;
            return tl::unexpected(errno_text("Failed to write to the terminal"));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::string sgr(const Cell& cell) {
    // Opening with a reset makes each look complete, with nothing carried over from the cell
    // before: bold red on the default background is "ESC [ 0;1;31m".
    std::string out = "\x1b[0";
    if (cell.modifiers & kBold) out += ";1";
    if (cell.modifiers & kUnderlined) out += ";4";
    append_colour(out, cell.fg, false);
    append_colour(out, cell.bg, true);
    out += 'm';
    return out;
}

std::string render_updates(const std::vector<std::pair<std::uint32_t, const Cell*>>& updates,
                           std::uint16_t width) {
    std::string out;
    if (width == 0) return out;
    // No cell is at -1, so the first update is preceded by a cursor move.
    long cursor_x = -1;
    long cursor_y = -1;
    std::string last_sgr;
    for (const auto& [index, cell] : updates) {
        const long x = index % width;
        const long y = index / width;
        // Terminal positions count from 1: index 165 at width 80 is x 5, y 2, and is sent as "ESC
        // [ 3;6H".
        if (x != cursor_x || y != cursor_y)
            fmt::format_to(std::back_inserter(out), "\x1b[{};{}H", y + 1, x + 1);
        std::string look = sgr(*cell);
        if (look != last_sgr) {
            out += look;
            last_sgr = std::move(look);
        }
        out += cell->symbol;
        // Where the terminal's cursor should now be, so an adjacent cell needs no move; a symbol
        // of width 2 at x 4 leaves it at 6. At the right edge this equals width, which matches no
        // cell, so the next row begins with a move.
        cursor_x = x + std::max<long>(1, cell->width);
        cursor_y = y;
    }
    // Ends with plain attributes, in keeping with last_sgr starting empty on the next call.
    if (!out.empty()) out += "\x1b[0m";
    return out;
}

Terminal::Terminal(int out_fd, int size_fd) : out_fd_(out_fd), size_fd_(size_fd) {}

tl::expected<void, std::string> Terminal::enter_alternate_screen() {
    // Alternate screen, cursor hidden, screen cleared.
    auto r = write_all(out_fd_, "\x1b[?1049h\x1b[?25l\x1b[0m\x1b[2J");
    if (!r) return tl::unexpected("Failed to enter the alternate screen: " + r.error());
    alternate_ = true;
    // The screen was just cleared and no longer matches previous_, so the next draw() must send a
    // whole frame.
    full_redraw_ = true;
    return {};
}

tl::expected<void, std::string> Terminal::leave_alternate_screen() {
    if (!alternate_) return {};
    // Cleared before the write, so a failed leave is not attempted again by a later call.
    alternate_ = false;
    auto r = write_all(out_fd_, kLeaveScreen);
    if (!r) return tl::unexpected("Failed to leave the alternate screen: " + r.error());
    return {};
}

tl::expected<void, std::string> Terminal::draw(const std::function<void(Buffer&)>& paint) {
    auto size = window_size(size_fd_);
    if (!size) return tl::unexpected(size.error());
    const Rect area{0, 0, size->width, size->height};
    Buffer next(area);
    paint(next);

    std::string out;
    if (full_redraw_ || previous_.area() != area) {
        out = "\x1b[0m\x1b[2J";
        previous_ = Buffer();  // different area: every cell is listed
        full_redraw_ = false;
    }
    out += render_updates(next.diff(previous_), area.width);
    if (!out.empty()) {
        auto r = write_all(out_fd_, out);
        if (!r) return r;
    }
    // Reached only when the write succeeded or there was nothing to send; after an error this
    // frame is not taken as the one on screen.
    previous_ = std::move(next);
    return {};
}

}  // namespace kaldur::tui::widgets
