#include "flasher/flash_progress.hpp"

#include <fmt/format.h>

namespace ostrel::flasher {

namespace {

template <class T>
Json opt(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// The five fields every snapshot carries from the run's state.
struct Carried {
    std::uint64_t firmware_bytes;
    const std::optional<std::string>& partition_name;
    const std::optional<std::uint64_t>& partition_bytes;
    const std::optional<std::uint64_t>& transferred_bytes;
    const std::optional<std::string>& elapsed_text;
};

// A snapshot goes out for nearly every console line, so it is built in place, keys in order.
Json progress_json(std::string_view stage, std::string_view stage_label, std::uint8_t percent,
                   bool active, std::optional<bool> success, std::string_view message,
                   const Carried& c) {
    Json j = Json::object();
    auto& o = j.get_ref<Json::object_t&>();
    o.reserve(11);
    o.emplace_back("stage", stage);
    o.emplace_back("stage_label", stage_label);
    o.emplace_back("percent", percent);
    o.emplace_back("active", active);
    o.emplace_back("success", opt(success));
    o.emplace_back("message", message);
    o.emplace_back("firmware_bytes", c.firmware_bytes);
    o.emplace_back("partition_name", opt(c.partition_name));
    o.emplace_back("partition_bytes", opt(c.partition_bytes));
    o.emplace_back("transferred_bytes", opt(c.transferred_bytes));
    o.emplace_back("elapsed_text", opt(c.elapsed_text));
    return j;
}

Json log_json(std::string_view level, std::string_view line) {
    Json j = Json::object();
    auto& o = j.get_ref<Json::object_t&>();
    o.reserve(2);
    o.emplace_back("level", level);
    o.emplace_back("line", line);
    return j;
}

}  // namespace

FlashProgressState initial_flash_progress(std::uint64_t firmware_bytes) {
    FlashProgressState s;
    s.firmware_bytes = firmware_bytes;
    return s;
}

Json to_json(const FlashProgress& p) {
    return progress_json(p.stage, p.stage_label, p.percent, p.active, p.success, p.message,
                         {p.firmware_bytes, p.partition_name, p.partition_bytes,
                          p.transferred_bytes, p.elapsed_text});
}

Json to_json(const LogLine& l) {
    return log_json(l.level, l.line);
}

Json console_log_drop_note(std::uint64_t dropped) {
    return log_json(
        "warn", fmt::format("[Q880 Ostrel] 输出过快，界面来不及显示，已略过 {} 行日志", dropped));
}

void emit_flash_progress(const FlashProgressState& progress, const AppHandle& app,
                         std::string_view stage, std::string_view stage_label, std::uint8_t percent,
                         bool active, std::optional<bool> success, std::string_view message) {
    try {
        // Each snapshot is whole: one still waiting for the page is replaced by this one.
        app.emit(kFlashProgressEvent,
                 progress_json(
                     stage, stage_label, percent, active, success, message,
                     {progress.firmware_bytes, progress.partition_name, progress.partition_bytes,
                      progress.transferred_bytes, progress.elapsed_text}),
                 EventDelivery{EventDelivery::Kind::Latest});
    } catch (...) {
        // A lost snapshot is repaired by the next one; it must never stop the run.
    }
}

void emit_flash_log(const AppHandle& app, std::string_view level, std::string_view line) {
    try {
        app.emit(kFlashLogEvent, log_json(level, line));
    } catch (...) {
        // A lost log line stays lost; the run goes on.
    }
}

void emit_console_log(const AppHandle& app, std::string_view level, std::string_view line) {
    try {
        app.emit(kFlashLogEvent, log_json(level, line),
                 EventDelivery{EventDelivery::Kind::Droppable, console_log_drop_note});
    } catch (...) {
        // as emit_flash_log
    }
}

}  // namespace ostrel::flasher
