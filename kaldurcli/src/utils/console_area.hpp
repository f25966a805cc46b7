// The one place where console lines and the live progress bar meet. Every line
// is written inside the area's suspension (bar off, line, bar on), so lines pile
// up above the bar and are never torn by a redraw from the bar's tick thread.
#pragma once

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string_view>

#include "utils/terminal.hpp"

namespace kaldur::term {

class ProgressBar;

class ConsoleArea {
  public:
    struct Options {
        std::FILE* out = nullptr;  // tagged lines and most logger records
        std::FILE* err = nullptr;  // error records and the bar
        bool out_colour = false;
        bool err_colour = false;
        bool live = false;  // the bar's stream is a terminal, so the bar is drawn
    };

    explicit ConsoleArea(Options options);
    ConsoleArea(const ConsoleArea&) = delete;
    ConsoleArea& operator=(const ConsoleArea&) = delete;

    // An area on two streams; each stream is coloured when it is a terminal,
    // and the bar (on `err`) is drawn only when `err` is a terminal.
    static std::shared_ptr<ConsoleArea> on_streams(std::FILE* out, std::FILE* err);

    // The process's standard output and standard error, as on_streams.
    static std::shared_ptr<ConsoleArea> process();

    bool colour(Stream stream) const;
    bool live() const { return options_.live; }

    // Writes `line` and a line feed in one piece, above the bar. Write failures
    // do not stop anything (a closed console must not stop a flash); the first
    // one of each stream is kept for write_error.
    void write_line(Stream stream, std::string_view line);

    // The first failed write of a stream as an errno value; 0 while all went through.
    int write_error(Stream stream) const;

  private:
    friend class ProgressBar;

    void attach(ProgressBar* bar);
    void redraw(const ProgressBar* bar);
    // Draws the bar's last state and moves below it, so it stays on screen.
    void detach(const ProgressBar* bar);

    std::FILE* file(Stream stream) const;
    void clear_locked();
    void draw_locked();

    const Options options_;
    std::atomic<int> out_error_{0};
    std::atomic<int> err_error_{0};
    std::mutex mutex_;
    ProgressBar* bar_ = nullptr;
    bool drawn_ = false;  // a bar line occupies the cursor's row
};

}  // namespace kaldur::term
