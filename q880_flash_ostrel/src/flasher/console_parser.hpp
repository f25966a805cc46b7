// The flasher's console output as progress and log events: one line at a time into the run's
// progress state, and the byte stream of a pseudo terminal or a pipe cut into those lines.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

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

// How long one console line may grow: its start is kept, the rest up to the line's end is
// dropped and counted. A flasher's lines are short; a stream that never ends a line must not
// grow the program's memory without end.
inline constexpr std::size_t kConsoleLineLimit = 16 * 1024;

// Cuts a child's output, arriving in chunks of any size, into lines decoded as UTF-8 (each
// invalid sequence becomes U+FFFD). A chunk may end inside a UTF-8 sequence or an escape
// sequence: lines are decoded only once complete. A line longer than `max_line` bytes keeps its
// first `max_line` bytes (cut back to a whole character); the bytes dropped are counted.
class LineAssembler {
  public:
    enum class Split {
        // Pseudo terminal: CR or LF ends a line; empty lines are not handed on, so CR LF and
        // the bar's CR redraws give no empty lines.
        Terminal,
        // Pipe: LF ends a line, a CR right before it goes with it; empty lines are handed on.
        Pipe,
    };

    explicit LineAssembler(Split split, std::size_t max_line = kConsoleLineLimit)
        : split_(split), max_line_(std::max<std::size_t>(max_line, 1)) {
        buffer_.reserve(std::min<std::size_t>(512, max_line_));
    }

    // Calls `on_line(std::string_view line)`, or `on_line(line, std::size_t dropped)` when it
    // takes the count of bytes dropped from the line, for every line the chunk completes.
    template <class F>
    void feed(std::string_view chunk, F&& on_line) {
        // The next CR and LF, each looked up again only once passed.
        std::size_t cr = split_ == Split::Terminal ? chunk.find('\r') : std::string_view::npos;
        std::size_t lf = chunk.find('\n');
        std::size_t i = 0;
        while (i < chunk.size()) {
            const std::size_t end = std::min(cr, lf);
            if (end == std::string_view::npos) {
                append(chunk.substr(i));
                break;
            }
            append(chunk.substr(i, end - i));
            end_line(on_line);
            i = end + 1;
            if (cr < i) cr = chunk.find('\r', i);
            if (lf < i) lf = chunk.find('\n', i);
        }
    }

    // End of the stream: a last line without terminator is handed on.
    template <class F>
    void finish(F&& on_line) {
        if (!buffer_.empty() || dropped_ != 0) hand_on(on_line);
    }

    // Forgets the line begun so far.
    void reset() {
        buffer_.clear();
        dropped_ = 0;
        cr_dropped_ = false;
    }

  private:
    void append(std::string_view bytes) {
        if (bytes.empty()) return;
        const std::size_t room = max_line_ - std::min(buffer_.size(), max_line_);
        const std::size_t kept = std::min(room, bytes.size());
        buffer_.append(bytes.substr(0, kept));
        if (kept < bytes.size()) {
            dropped_ += bytes.size() - kept;
            cr_dropped_ = bytes.back() == '\r';
        }
    }
    template <class F>
    void end_line(F& on_line) {
        if (split_ == Split::Pipe) {
            // The CR of a CR LF goes with the terminator, also when it was past the limit.
            if (dropped_ != 0 && cr_dropped_) {
                --dropped_;
            } else if (dropped_ == 0 && !buffer_.empty() && buffer_.back() == '\r') {
                buffer_.pop_back();
            }
            hand_on(on_line);
        } else if (!buffer_.empty() || dropped_ != 0) {
            hand_on(on_line);
        }
    }
    template <class F>
    void hand_on(F& on_line) {
        std::size_t dropped = dropped_;
        if (dropped != 0) dropped += cut_to_character(buffer_);
        const std::string line = decode(buffer_);
        reset();
        if constexpr (std::is_invocable_v<F&, std::string_view, std::size_t>) {
            on_line(std::string_view(line), dropped);
        } else {
            on_line(std::string_view(line));
        }
    }
    // Drops a character cut at the end of `bytes`; gives the count of bytes dropped.
    static std::size_t cut_to_character(std::string& bytes);
    static std::string decode(const std::string& bytes);

    Split split_;
    std::size_t max_line_;
    std::string buffer_;
    std::size_t dropped_ = 0;  // bytes of the current line past the limit
    bool cr_dropped_ = false;  // the last byte dropped was a CR
};

// What turns one console line into events: `handle_flash_line` (a test gives one that fails).
using ConsoleLineHandler =
    std::function<void(FlashProgressState&, const AppHandle&, std::string_view)>;

// The reader's side of a flash run: assembles the console's bytes into lines and hands each
// to the line handler (`handle_flash_line`) under the progress state's lock, so the events of
// one line are never interleaved with another's. Nothing it meets stops it: a line that cannot
// be handled is skipped with a note in the log, a line over the limit is cut with a note.
class FlashConsoleFeed {
  public:
    FlashConsoleFeed(LineAssembler::Split split, SharedFlashProgress progress, const AppHandle& app,
                     std::size_t max_line = kConsoleLineLimit,
                     ConsoleLineHandler handler = handle_flash_line)
        : assembler_(split, max_line),
          progress_(std::move(progress)),
          app_(app),
          handler_(std::move(handler)) {}

    void feed(std::string_view chunk) noexcept;
    void finish() noexcept;

  private:
    void hand_on(std::string_view line, std::size_t dropped) noexcept;

    LineAssembler assembler_;
    SharedFlashProgress progress_;
    const AppHandle& app_;
    ConsoleLineHandler handler_;
};

}  // namespace ostrel::flasher
