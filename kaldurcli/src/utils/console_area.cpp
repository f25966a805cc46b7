/*
 * Keeps a progress bar on the cursor's row of the error stream while lines are written above it.
 * Under mutex_, write_line erases the bar's row, writes and flushes the line, then draws the bar
 * again; drawn_ tells whether there is a row to erase. A bar enters through attach, asks for
 * repaints through redraw and leaves through detach.
 */
#include "utils/console_area.hpp"

#include <unistd.h>

#include <cerrno>

#include "utils/progress_bar.hpp"

namespace kaldur::term {

namespace {

// Carriage return and erase-line: the cursor's row is empty afterwards.
constexpr std::string_view kClearRow = "\r\x1b[2K";

void put(std::FILE* f, std::string_view s) {
    if (f != nullptr && !s.empty()) (void)std::fwrite(s.data(), 1, s.size(), f);
}

// Writes and flushes; the errno of a failure, else 0.
int put_flushed(std::FILE* f, std::string_view line) {
    if (f == nullptr) return 0;
    // Cleared so that an old errno is not taken for this failure; EIO stands in when the library
    // sets none.
    errno = 0;
    int failure = 0;
    if (!line.empty() && std::fwrite(line.data(), 1, line.size(), f) != line.size())
        failure = errno != 0 ? errno : EIO;
    if (std::fputc('\n', f) == EOF && failure == 0) failure = errno != 0 ? errno : EIO;
    if (std::fflush(f) != 0 && failure == 0) failure = errno != 0 ? errno : EIO;
    return failure;
}

}  // namespace

ConsoleArea::ConsoleArea(Options options) : options_(options) {}

std::shared_ptr<ConsoleArea> ConsoleArea::on_streams(std::FILE* out, std::FILE* err) {
    const bool out_tty = out != nullptr && is_terminal(::fileno(out));
    const bool err_tty = err != nullptr && is_terminal(::fileno(err));
    return std::make_shared<ConsoleArea>(Options{
        .out = out, .err = err, .out_colour = out_tty, .err_colour = err_tty, .live = err_tty});
}

std::shared_ptr<ConsoleArea> ConsoleArea::process() {
    static const std::shared_ptr<ConsoleArea> area = on_streams(stdout, stderr);
    return area;
}

bool ConsoleArea::colour(Stream stream) const {
    return stream == Stream::Out ? options_.out_colour : options_.err_colour;
}

std::FILE* ConsoleArea::file(Stream stream) const {
    return stream == Stream::Out ? options_.out : options_.err;
}

void ConsoleArea::write_line(Stream stream, std::string_view line) {
    std::lock_guard lock(mutex_);
    clear_locked();
    if (const int failure = put_flushed(file(stream), line); failure != 0) {
        // The exchange succeeds only while the stored value is 0, so later failures leave the
        // first in place.
        int none = 0;
        (stream == Stream::Out ? out_error_ : err_error_).compare_exchange_strong(none, failure);
    }
    draw_locked();
}

int ConsoleArea::write_error(Stream stream) const {
    return (stream == Stream::Out ? out_error_ : err_error_).load();
}

void ConsoleArea::attach(ProgressBar* bar) {
    std::lock_guard lock(mutex_);
    // A newly attached bar displaces the old one, whose redraw and detach calls then do nothing.
    bar_ = bar;
    draw_locked();
}

void ConsoleArea::redraw(const ProgressBar* bar) {
    std::lock_guard lock(mutex_);
    if (bar_ == bar) draw_locked();
}

void ConsoleArea::detach(const ProgressBar* bar) {
    std::lock_guard lock(mutex_);
    // A bar that is finished and then destroyed calls this twice; the second call ends here.
    if (bar_ != bar) return;
    if (options_.live) {
        draw_locked();
        put(options_.err, "\n");
        if (options_.err != nullptr) (void)std::fflush(options_.err);
        // The cursor is on a fresh row now, so the next line must not erase anything.
        drawn_ = false;
    }
    bar_ = nullptr;
}

void ConsoleArea::clear_locked() {
    if (!drawn_) return;
    put(options_.err, kClearRow);
    if (options_.err != nullptr) (void)std::fflush(options_.err);
    drawn_ = false;
}

void ConsoleArea::draw_locked() {
    if (bar_ == nullptr || !options_.live || options_.err == nullptr) return;
    // Output buffered elsewhere on standard output goes first, or it would
    // land in the middle of the bar's row later.
    if (options_.out != nullptr && options_.out != options_.err) (void)std::fflush(options_.out);
    const unsigned width = terminal_width(::fileno(options_.err));
    std::string line(kClearRow);
    // render takes the bar's state lock while mutex_ is held, so a bar must not call the area
    // while holding its state lock. One column stays free, 79 of 80, so the cursor does not wrap
    // to a row where kClearRow would miss the bar.
    line += bar_->render(options_.err_colour, width > 1 ? width - 1 : 0);
    put(options_.err, line);
    (void)std::fflush(options_.err);
    drawn_ = true;
}

}  // namespace kaldur::term
