// Logging facade: records carry a target (such as "kaldurcli::convert") and a
// level, and reach the one installed logger. Without a logger they are dropped.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace kaldur::logging {

// Most severe first, so "level <= max" reads as "let through".
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };
enum class LevelFilter : std::uint8_t {
    Off = 0,
    Error = 1,
    Warn = 2,
    Info = 3,
    Debug = 4,
    Trace = 5
};

struct Metadata {
    Level level;
    std::string_view target;
};

struct Record {
    Metadata metadata;
    std::string_view message;
};

class Sink {
  public:
    virtual ~Sink() = default;
    virtual bool enabled(const Metadata& metadata) const = 0;
    virtual void log(const Record& record) = 0;
};

struct SetLoggerError {
    std::string message() const {
        return "attempted to set a logger after the logging system was already initialized";
    }
};

// Installs the process's logger; only the first call succeeds.
tl::expected<void, SetLoggerError> set_logger(std::unique_ptr<Sink> sink);

void set_max_level(LevelFilter filter);
LevelFilter max_level();

// True when a record of this level passes the maximum level and a logger is installed.
bool would_log(Level level);

void log(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (!would_log(level)) return;
    log(level, target, std::string_view(fmt::format(format, std::forward<Args>(args)...)));
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Error, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Trace, target, format, std::forward<Args>(args)...);
}

}  // namespace kaldur::logging
