#include "flasher/flash_progress.hpp"

namespace ostrel::flasher {

namespace {

template <class T>
Json opt(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

}  // namespace

FlashProgressState initial_flash_progress(std::uint64_t firmware_bytes) {
    FlashProgressState s;
    s.firmware_bytes = firmware_bytes;
    return s;
}

Json to_json(const FlashProgress& p) {
    Json j = Json::object();
    j["stage"] = p.stage;
    j["stage_label"] = p.stage_label;
    j["percent"] = p.percent;
    j["active"] = p.active;
    j["success"] = opt(p.success);
    j["message"] = p.message;
    j["firmware_bytes"] = p.firmware_bytes;
    j["partition_name"] = opt(p.partition_name);
    j["partition_bytes"] = opt(p.partition_bytes);
    j["transferred_bytes"] = opt(p.transferred_bytes);
    j["elapsed_text"] = opt(p.elapsed_text);
    return j;
}

Json to_json(const LogLine& l) {
    Json j = Json::object();
    j["level"] = l.level;
    j["line"] = l.line;
    return j;
}

void emit_flash_progress(const FlashProgressState& progress, const AppHandle& app,
                         std::string_view stage, std::string_view stage_label, std::uint8_t percent,
                         bool active, std::optional<bool> success, std::string_view message) {
    try {
        FlashProgress p;
        p.stage = stage;
        p.stage_label = stage_label;
        p.percent = percent;
        p.active = active;
        p.success = success;
        p.message = message;
        p.firmware_bytes = progress.firmware_bytes;
        p.partition_name = progress.partition_name;
        p.partition_bytes = progress.partition_bytes;
        p.transferred_bytes = progress.transferred_bytes;
        p.elapsed_text = progress.elapsed_text;
        app.emit(kFlashProgressEvent, to_json(p));
    } catch (...) {
        // A lost snapshot is repaired by the next one; it must never stop the run.
    }
}

void emit_flash_log(const AppHandle& app, std::string_view level, std::string_view line) {
    try {
        app.emit(kFlashLogEvent, to_json(LogLine{std::string(level), std::string(line)}));
    } catch (...) {
        // A lost log line stays lost; the run goes on.
    }
}

}  // namespace ostrel::flasher
