// The terminal behind the interface: raw input mode, the alternate screen, the
// window size, and a frame renderer that writes only the cells that changed,
// with VT sequences and 24-bit colour.
#pragma once

#include <termios.h>

#include <functional>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "tui/widgets/buffer.hpp"
#include "utils/end_signals.hpp"

namespace kaldur::tui::widgets {

// Raw input on a terminal: no echo, no line editing, no signals from keys
// (Ctrl+C arrives as a key), no output processing.
class RawMode {
  public:
    RawMode() = default;
    ~RawMode();  // restores when still on
    RawMode(const RawMode&) = delete;
    RawMode& operator=(const RawMode&) = delete;

    tl::expected<void, std::string> enable(int fd);
    tl::expected<void, std::string> disable();
    // The settings from before enable(), while raw input is on.
    const std::optional<termios>& original() const { return saved_; }

  private:
    int fd_ = -1;
    std::optional<termios> saved_;
};

// The settings raw mode puts on a terminal, from its current ones.
termios raw_settings(const termios& original);

// While one lives, SIGTERM, SIGHUP and SIGINT (with raw input Ctrl+C is a key,
// so these come from elsewhere: a kill, a closed terminal) give the terminal
// back as RawMode and Terminal do when they are done, and end the process at
// once with 128 + the signal's number. Nothing else is done on the way out:
// work still running is neither waited for nor undone.
class RestoreOnSignal {
  public:
    RestoreOnSignal();
    ~RestoreOnSignal();  // the previous handlers come back
    RestoreOnSignal(const RestoreOnSignal&) = delete;
    RestoreOnSignal& operator=(const RestoreOnSignal&) = delete;

    // What there is to give back, told as the terminal is taken and returned.
    void raw_mode_on(int fd, const termios& original);
    void raw_mode_off();
    void alternate_screen_on(int fd);
    void alternate_screen_off();

  private:
    EndSignalHandler handler_;
};

struct Size {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
};

// Window size of the terminal behind `fd`.
tl::expected<Size, std::string> window_size(int fd);

// Writes all of `bytes`, riding over short writes and interrupts.
tl::expected<void, std::string> write_all(int fd, std::string_view bytes);

// Escape sequences that set a cell's look: a reset, then attributes and colours.
std::string sgr(const Cell& cell);

// VT output of `updates` (indices into a buffer of width `width`).
std::string render_updates(const std::vector<std::pair<std::uint32_t, const Cell*>>& updates,
                           std::uint16_t width);

// The screen: draws a whole frame into a buffer each time and sends what
// differs from the frame before. A new window size redraws everything.
class Terminal {
  public:
    // `size_fd` is asked for the window size of each frame, output goes to `out_fd`.
    Terminal(int out_fd, int size_fd);

    tl::expected<void, std::string> enter_alternate_screen();
    tl::expected<void, std::string> leave_alternate_screen();

    // Draws one frame; the callback paints the buffer.
    tl::expected<void, std::string> draw(const std::function<void(Buffer&)>& paint);

  private:
    int out_fd_;
    int size_fd_;
    bool alternate_ = false;
    Buffer previous_;
    bool full_redraw_ = true;
};

}  // namespace kaldur::tui::widgets
