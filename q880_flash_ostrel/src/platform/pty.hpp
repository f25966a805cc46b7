// Pseudo terminals and output streams that another thread can end: what a console program sees
// as its terminal, and the reading side of its output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include <tl/expected.hpp>

#include "platform/process.hpp"

namespace ostrel::platform {

struct TerminalSize {
    std::uint16_t rows = 24;
    std::uint16_t columns = 160;
};

// Both sides of a pseudo terminal. The child side goes to a child (SpawnOptions::terminal) and
// is closed here once the child has it; the master side is read for what the child prints.
struct PseudoTerminal {
    UniqueFd master;
    UniqueFd child_side;
};

// Opens a pseudo terminal of the given size; both sides close on exec.
tl::expected<PseudoTerminal, std::string> open_pseudo_terminal(TerminalSize size);

// Opens pseudo terminals; a test gives one that fails.
using PseudoTerminalFactory =
    std::function<tl::expected<PseudoTerminal, std::string>(TerminalSize)>;

// Ends a StreamReader's reading from another thread. Copies end the same reader.
class StreamEnd {
  public:
    void signal() const;

  private:
    friend class StreamReader;
    explicit StreamEnd(std::shared_ptr<UniqueFd> event) : event_(std::move(event)) {}
    std::shared_ptr<UniqueFd> event_;
};

// Reads one output stream (a pipe, or a pseudo terminal's master side) until its end: end of
// file, EIO (a pseudo terminal whose child side is closed everywhere), or an end signalled from
// another thread. The signal is needed when the child has gone but something it started still
// holds the stream open.
class StreamReader {
  public:
    static tl::expected<StreamReader, std::string> open(UniqueFd fd);

    // Waits for data and reads at most `buffer.size()` bytes: their count; 0 at the end of the
    // stream. After the end was signalled, what is already there is still read, then 0. A failed
    // read leaves the stream open: the caller may try again, or close it.
    tl::expected<std::size_t, std::string> read(std::span<char> buffer);
    // Stops reading: the stream is closed here, so a writer no longer waits for this reader (a
    // pseudo terminal hangs up, a pipe breaks). Reads then give 0.
    void close() { fd_.reset(); }
    StreamEnd end_handle() const { return StreamEnd(event_); }

  private:
    StreamReader(UniqueFd fd, std::shared_ptr<UniqueFd> event)
        : fd_(std::move(fd)), event_(std::move(event)) {}

    UniqueFd fd_;
    std::shared_ptr<UniqueFd> event_;
    bool ending_ = false;
    std::size_t drained_ = 0;
};

}  // namespace ostrel::platform
