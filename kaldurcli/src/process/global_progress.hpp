// Staged progress of a flash run: every stage of the plan owns a fixed share of
// 100 percentage points; "Flashing Partitions" fills with the bytes written.
// One process-wide instance drives the console bar; the terminal interface gets
// the same numbers through the reporter's snapshots.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/clock.hpp"
#include "utils/console_area.hpp"
#include "utils/progress_bar.hpp"

namespace kaldur {

enum class FlashStage : std::uint8_t {
    Initializing = 0,
    DramInit = 1,
    UbootDownload = 2,
    Reconnecting = 3,
    QueryDevice = 4,
    Erasing = 5,
    WritingMbr = 6,
    FlashingPartitions = 7,
    WritingBoot = 8,
    SettingMode = 9,
};

// "Initializing", "DRAM Init", ... "Setting Mode"; "Unknown" for other numbers.
std::string_view stage_name(FlashStage stage);
// Overall percent reached when the stage and all stages before it are done.
std::uint64_t stage_cumulative_percent(FlashStage stage);
// For a device found in FEL mode: stages 0 to 9.
std::vector<FlashStage> full_stage_plan();
// For a device already in FES mode: 0, 4, 5, 6, 7, 8, 9.
std::vector<FlashStage> fes_stage_plan();

struct StagePlanEntry {
    std::uint64_t weight = 0;       // percentage points
    std::uint64_t stage_bytes = 0;  // 0 unless set
    FlashStage stage = FlashStage::Initializing;
    bool done = false;
    bool operator==(const StagePlanEntry&) const = default;
};

struct ProgressSnapshot {
    std::vector<StagePlanEntry> plan;
    double percent = 0;
    std::uint64_t stage_done = 0;
    std::uint64_t stage_total = 0;
    double rate = 0;  // bytes per second
    std::uint64_t index = 0;
};

// "{:.2} MB/s" above 1 MiB/s, "{:.2} KB/s" above 1 KiB/s, else "{:.0} B/s".
std::string format_rate(double bytes_per_second);
// "{:.1}/{:.1} MB" of done and total, empty when the total is 0.
std::string format_stage_size(std::uint64_t done, std::uint64_t total);
// The bar message while bytes move: "[{message}] {rate} {size}" or "{rate} {size}".
std::string format_bar_text(std::string_view message, double rate, std::uint64_t done,
                            std::uint64_t total);

class GlobalProgress {
  public:
    struct Options {
        SteadyClockFn clock;
        std::shared_ptr<term::ConsoleArea> console;
        std::chrono::milliseconds tick = term::ProgressBar::kDefaultTick;
    };

    // Real steady clock and the process's console.
    GlobalProgress();
    explicit GlobalProgress(Options options);
    ~GlobalProgress();
    GlobalProgress(const GlobalProgress&) = delete;
    GlobalProgress& operator=(const GlobalProgress&) = delete;

    // New plan, everything reset.
    void set_plan(std::span<const FlashStage> stages);
    // Begins a run and shows the bar, unless the terminal interface runs. A
    // second call while a run is active does nothing.
    void begin_run();
    // Makes the first plan entry of `stage` current; a stage outside the plan is ignored.
    void start_stage(FlashStage stage);
    // Finishes the current stage (once).
    void complete_stage();
    // Stage of the current plan entry, none when past the plan's end.
    std::optional<FlashStage> current_plan_stage() const;
    void set_message(std::string text);
    // Byte total of the current stage; only for "Flashing Partitions".
    void set_stage_total(std::uint64_t bytes);
    // Bytes done in the current stage so far (a running total): rate, percent, bar text.
    void advance(std::uint64_t bytes);
    ProgressSnapshot snapshot() const;
    // Ends the run: the bar stays on screen reading "Done"; everything is reset.
    void end_run();

    bool active() const { return active_.load(); }
    const std::shared_ptr<term::ConsoleArea>& console() const { return console_; }

    // What the bar shows now (none without a bar); for tests and diagnostics.
    struct BarView {
        std::uint64_t position = 0;
        std::string message;
    };
    std::optional<BarView> bar_view() const;

  private:
    void reset_locked();

    const SteadyClockFn clock_;
    const std::shared_ptr<term::ConsoleArea> console_;
    const std::chrono::milliseconds tick_;

    // One lock for the plan, message, rate, percent, sample and bar, so a
    // snapshot is always one consistent moment.
    mutable std::mutex mutex_;
    std::unique_ptr<term::ProgressBar> bar_;
    std::vector<StagePlanEntry> plan_;
    std::string message_;
    double rate_ = 0;
    double percent_ = 0;
    std::uint64_t completed_ = 0;
    std::uint64_t index_ = 0;
    std::uint64_t stage_done_ = 0;
    std::uint64_t stage_total_ = 0;
    std::optional<SteadyTime> last_sample_time_;
    std::uint64_t last_sample_bytes_ = 0;
    std::atomic<bool> active_{false};
};

// The one process-wide staged progress (real clock, process console).
std::shared_ptr<GlobalProgress> global_progress();

}  // namespace kaldur
