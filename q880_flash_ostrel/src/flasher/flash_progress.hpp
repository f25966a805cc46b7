// The progress state of one flash run and the two events the page follows it by:
// "flash:progress" (a whole snapshot) and "flash:log" (one log line).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/host.hpp"
#include "core/json.hpp"

namespace ostrel::flasher {

// Written only by the console-output parser; the job reads it for its own snapshots.
struct FlashProgressState {
    std::string stage = "prepare";
    std::uint8_t percent = 2;  // the highest the parser has reported; never lowered
    std::optional<std::string> partition_name;
    std::optional<std::uint64_t> partition_bytes;
    std::optional<std::uint64_t> transferred_bytes;
    std::optional<std::string> elapsed_text;  // hh:mm:ss as the flasher prints it
    std::uint64_t firmware_bytes = 0;
};

FlashProgressState initial_flash_progress(std::uint64_t firmware_bytes);

// The run's state under its one lock, shared by the job and the console reader(s).
class FlashProgressCell {
  public:
    explicit FlashProgressCell(FlashProgressState state) : state_(std::move(state)) {}
    // Runs `f` on the state with the lock held (one console line, or one job snapshot).
    template <class F>
    decltype(auto) locked(F&& f) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(state_);
    }

  private:
    std::mutex mutex_;
    FlashProgressState state_;
};
using SharedFlashProgress = std::shared_ptr<FlashProgressCell>;

// Payload of "flash:progress".
struct FlashProgress {
    std::string stage;
    std::string stage_label;
    std::uint8_t percent = 0;
    bool active = true;
    std::optional<bool> success;
    std::string message;
    std::uint64_t firmware_bytes = 0;
    std::optional<std::string> partition_name;
    std::optional<std::uint64_t> partition_bytes;
    std::optional<std::uint64_t> transferred_bytes;
    std::optional<std::string> elapsed_text;
};

// Payload of "flash:log".
struct LogLine {
    std::string level;  // "info", "ok", "warn" or "error"
    std::string line;
};

Json to_json(const FlashProgress& p);
Json to_json(const LogLine& l);

inline constexpr std::string_view kFlashProgressEvent = "flash:progress";
inline constexpr std::string_view kFlashLogEvent = "flash:log";

// One snapshot: stage, label, percent, active, success and message as given (no clamping, no
// comparison with the state's percent), the carried fields from the state. The caller holds
// the state's lock. Emission errors are dropped.
void emit_flash_progress(const FlashProgressState& progress, const AppHandle& app,
                         std::string_view stage, std::string_view stage_label, std::uint8_t percent,
                         bool active, std::optional<bool> success, std::string_view message);
// One log line of the job's own; needs no lock. Emission errors are dropped.
void emit_flash_log(const AppHandle& app, std::string_view level, std::string_view line);
// One log line from the flasher's console. While the page is behind, such lines may be dropped
// (the host's backlog is bounded); one note line then says how many. Snapshots are never
// dropped that way: a waiting one is replaced by the next.
void emit_console_log(const AppHandle& app, std::string_view level, std::string_view line);
// The note for `dropped` console lines that the page never got.
Json console_log_drop_note(std::uint64_t dropped);

}  // namespace ostrel::flasher
