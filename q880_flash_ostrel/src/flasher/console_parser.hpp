// The flasher's console output as progress and log events: one line at a time into the run's
// progress state, and the byte stream of a pseudo terminal or a pipe cut into those lines.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/host.hpp"
#include "flasher/flash_progress.hpp"

namespace ostrel::flasher {

// The value of the first run of ASCII digits after the first "("; none when there is no "(",
// no digit after it, or the value does not fit in 64 bits.
std::optional<std::uint64_t> parse_number_in_parens(std::string_view text);

// Turns one console line (UTF-8, without its terminator, escape sequences allowed) into
// "flash:log" and/or "flash:progress" events and raises `progress`. The caller holds the
// state's lock. Never fails; a line that fits no rule changes nothing.
void handle_flash_line(FlashProgressState& progress, const AppHandle& app, std::string_view line);

// Cuts a child's output, arriving in chunks of any size, into lines decoded as UTF-8 (each
// invalid sequence becomes U+FFFD). A chunk may end inside a UTF-8 sequence or an escape
// sequence: lines are decoded only once complete.
class LineAssembler {
  public:
    enum class Split {
        // Pseudo terminal: CR or LF ends a line; empty lines are not handed on, so CR LF and
        // the bar's CR redraws give no empty lines.
        Terminal,
        // Pipe: LF ends a line, a CR right before it goes with it; empty lines are handed on.
        Pipe,
    };

    explicit LineAssembler(Split split) : split_(split) { buffer_.reserve(512); }

    // Calls `on_line(std::string_view)` for every line the chunk completes.
    template <class F>
    void feed(std::string_view chunk, F&& on_line) {
        // The next CR and LF, each looked up again only once passed.
        std::size_t cr = split_ == Split::Terminal ? chunk.find('\r') : std::string_view::npos;
        std::size_t lf = chunk.find('\n');
        std::size_t i = 0;
        while (i < chunk.size()) {
            const std::size_t end = std::min(cr, lf);
            if (end == std::string_view::npos) {
                buffer_.append(chunk.substr(i));
                break;
            }
            buffer_.append(chunk.substr(i, end - i));
            end_line(on_line);
            i = end + 1;
            if (cr < i) cr = chunk.find('\r', i);
            if (lf < i) lf = chunk.find('\n', i);
        }
    }

    // End of the stream: a last line without terminator is handed on.
    template <class F>
    void finish(F&& on_line) {
        if (!buffer_.empty()) hand_on(on_line);
    }

  private:
    template <class F>
    void end_line(F& on_line) {
        if (split_ == Split::Pipe) {
            if (!buffer_.empty() && buffer_.back() == '\r') buffer_.pop_back();
            hand_on(on_line);
        } else if (!buffer_.empty()) {
            hand_on(on_line);
        }
    }
    template <class F>
    void hand_on(F& on_line) {
        const std::string line = decode(buffer_);
        buffer_.clear();
        on_line(std::string_view(line));
    }
    static std::string decode(const std::string& bytes);

    Split split_;
    std::string buffer_;
};

// The reader's side of a flash run: assembles the console's bytes into lines and hands each
// to `handle_flash_line` under the progress state's lock, so the events of one line are never
// interleaved with another's.
class FlashConsoleFeed {
  public:
    FlashConsoleFeed(LineAssembler::Split split, SharedFlashProgress progress, const AppHandle& app)
        : assembler_(split), progress_(std::move(progress)), app_(app) {}

    void feed(std::string_view chunk) {
        assembler_.feed(chunk, [this](std::string_view line) { hand_on(line); });
    }
    void finish() {
        assembler_.finish([this](std::string_view line) { hand_on(line); });
    }

  private:
    void hand_on(std::string_view line) {
        progress_->locked([&](FlashProgressState& state) { handle_flash_line(state, app_, line); });
    }

    LineAssembler assembler_;
    SharedFlashProgress progress_;
    const AppHandle& app_;
};

}  // namespace ostrel::flasher
