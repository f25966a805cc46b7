// Capturing console output in tests: memory streams, an in-process pseudo
// terminal, and a splitter that turns raw console bytes into rows.
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "utils/clock.hpp"

namespace kaldur::testing {

// A FILE* whose bytes can be read back.
class MemStream {
  public:
    MemStream() : file_(::open_memstream(&buf_, &size_)) {
        if (file_ == nullptr) throw std::runtime_error("open_memstream failed");
    }
    ~MemStream() {
        std::fclose(file_);
        std::free(buf_);
    }
    MemStream(const MemStream&) = delete;
    MemStream& operator=(const MemStream&) = delete;

    std::FILE* file() const { return file_; }
    std::string text() {
        std::fflush(file_);
        return std::string(buf_, size_);
    }

  private:
    char* buf_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* file_;
};

// Manually advanced steady clock; safe to read from the bar's tick thread.
class VirtualClock {
  public:
    SteadyClockFn fn() {
        return [this] { return SteadyTime(std::chrono::nanoseconds(now_ns_.load())); };
    }
    void advance(std::chrono::nanoseconds d) { now_ns_ += d.count(); }

  private:
    std::atomic<std::int64_t> now_ns_{std::chrono::nanoseconds(std::chrono::hours(1000)).count()};
};

inline termios raw_termios() {
    termios t{};
    ::cfmakeraw(&t);
    return t;
}

// A pseudo terminal in raw mode (no line-feed translation), 160 columns wide,
// with two FILE*s on its child side and a thread collecting what arrives.
class Pty {
  public:
    Pty() {
        termios t = raw_termios();
        winsize ws{};
        ws.ws_row = 24;
        ws.ws_col = 160;
        if (::openpty(&master_, &slave_, nullptr, &t, &ws) != 0)
            throw std::runtime_error("openpty failed");
        out_ = ::fdopen(::dup(slave_), "w");
        err_ = ::fdopen(::dup(slave_), "w");
        std::setvbuf(err_, nullptr, _IONBF, 0);
        reader_ = std::thread([this] { read_all(); });
    }
    ~Pty() {
        if (reader_.joinable()) close_and_collect();
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    std::FILE* out() const { return out_; }
    std::FILE* err() const { return err_; }

    // Closes the child side and returns everything written to it.
    std::string close_and_collect() {
        std::fclose(out_);
        std::fclose(err_);
        ::close(slave_);
        reader_.join();
        ::close(master_);
        return data_;
    }

  private:
    void read_all() {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n > 0) {
                data_.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            break;  // EIO once the child side is closed
        }
    }

    int master_ = -1;
    int slave_ = -1;
    std::FILE* out_ = nullptr;
    std::FILE* err_ = nullptr;
    std::thread reader_;
    std::string data_;
};

inline std::string strip_ansi(std::string_view s) {
    static const std::regex esc("\x1b\\[[0-9;]*[A-Za-z]");
    return std::regex_replace(std::string(s), esc, "");
}

// One row of console output: the bytes between two CR or LF characters, with a
// leading erase-line sequence removed.
struct Row {
    std::string text;
    bool newline = false;  // ended by LF (stays on screen) rather than CR or the end
};

inline std::vector<Row> split_rows(std::string_view bytes) {
    std::vector<Row> rows;
    std::string cur;
    auto flush = [&](bool newline) {
        constexpr std::string_view kErase = "\x1b[2K";
        std::string_view v(cur);
        while (v.starts_with(kErase)) v.remove_prefix(kErase.size());
        if (!v.empty()) rows.push_back(Row{std::string(v), newline});
        cur.clear();
    };
    for (char c : bytes) {
        if (c == '\r' || c == '\n') {
            flush(c == '\n');
        } else {
            cur += c;
        }
    }
    flush(false);
    return rows;
}

// A drawn bar row, colours removed: spinner, elapsed time, 40 cells, percent, message.
inline bool is_bar_row(std::string_view row) {
    const std::string plain = strip_ansi(row);
    const auto at = plain.find(" [");
    if (at == std::string::npos || at == 0 || at > 3)
        return false;  // one spinner frame (1 to 3 bytes)
    static const std::regex tail(R"(^ \[\d{2}:\d{2}:\d{2}\] \[#*>?-*\] [ \d]{2}\d% .*$)");
    if (!std::regex_match(plain.substr(at), tail)) return false;
    const auto open = plain.find("] [", at) + 3;
    const auto close = plain.find(']', open);
    return close - open == 40;
}

}  // namespace kaldur::testing
