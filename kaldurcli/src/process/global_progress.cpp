/*
 * Turns the steps of a flash run into one percentage and draws it on a console bar. set_plan gives
 * each stage a weight, begin_run opens the run and the bar, start_stage moves the current index,
 * advance fills the current weight by bytes, and complete_stage banks it whole. end_run clears the
 * plan, so the next run needs set_plan again; without a plan the stage calls change nothing. One
 * mutex guards the numbers and the bar, while the atomic active_ turns repeated begin_run and
 * end_run calls into no-ops.
 */
#include "process/global_progress.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "utils/terminal.hpp"

namespace kaldur {

namespace {
// Points of FlashingPartitions, equal to the step from 20 to 100 in stage_cumulative_percent; the
// two must change together.
constexpr std::uint64_t kPartitionsWeight = 80;
constexpr double kMiB = 1048576.0;
constexpr double kKiB = 1024.0;
}  // namespace

std::string_view stage_name(FlashStage stage) {
    switch (stage) {
        case FlashStage::Initializing:
            return "Initializing";
        case FlashStage::DramInit:
            return "DRAM Init";
        case FlashStage::UbootDownload:
            return "U-Boot Download";
        case FlashStage::Reconnecting:
            return "Reconnecting";
        case FlashStage::QueryDevice:
            return "Query Device";
        case FlashStage::Erasing:
            return "Erasing";
        case FlashStage::WritingMbr:
            return "Writing MBR";
        case FlashStage::FlashingPartitions:
            return "Flashing Partitions";
        case FlashStage::WritingBoot:
            return "Writing Boot";
        case FlashStage::SettingMode:
            return "Setting Mode";
    }
    // Reached for a number outside the enumerators, which a cast can produce.
    return "Unknown";
}

// set_plan subtracts neighbouring totals to get the weights, so they must not fall along a plan.
// WritingBoot and SettingMode share the 100 of FlashingPartitions and therefore weigh 0 after it.
std::uint64_t stage_cumulative_percent(FlashStage stage) {
    switch (stage) {
        case FlashStage::Initializing:
            return 3;
        case FlashStage::DramInit:
            return 5;
        case FlashStage::UbootDownload:
            return 8;
        case FlashStage::Reconnecting:
            return 10;
        case FlashStage::QueryDevice:
            return 12;
        case FlashStage::Erasing:
            return 14;
        case FlashStage::WritingMbr:
            return 20;
        case FlashStage::FlashingPartitions:
        case FlashStage::WritingBoot:
        case FlashStage::SettingMode:
            return 100;
    }
    return 0;
}

std::vector<FlashStage> full_stage_plan() {
    return {FlashStage::Initializing, FlashStage::DramInit,           FlashStage::UbootDownload,
            FlashStage::Reconnecting, FlashStage::QueryDevice,        FlashStage::Erasing,
            FlashStage::WritingMbr,   FlashStage::FlashingPartitions, FlashStage::WritingBoot,
            FlashStage::SettingMode};
}

// With three stages left out, QueryDevice takes over their share: 12 - 3 = 9 points instead of 2,
// so the plan still adds up to 100.
std::vector<FlashStage> fes_stage_plan() {
    return {FlashStage::Initializing, FlashStage::QueryDevice,        FlashStage::Erasing,
            FlashStage::WritingMbr,   FlashStage::FlashingPartitions, FlashStage::WritingBoot,
            FlashStage::SettingMode};
}

// Both limits are exclusive: 1536 gives "1.50 KB/s", but exactly 1024 still prints as "1024 B/s".
std::string format_rate(double rate) {
    if (rate > kMiB) return fmt::format("{:.2f} MB/s", rate / kMiB);
    if (rate > kKiB) return fmt::format("{:.2f} KB/s", rate / kKiB);
    return fmt::format("{:.0f} B/s", rate);
}

std::string format_stage_size(std::uint64_t done, std::uint64_t total) {
    if (total == 0) return {};
    return fmt::format("{:.1f}/{:.1f} MB", static_cast<double>(done) / kMiB,
                       static_cast<double>(total) / kMiB);
}

std::string format_bar_text(std::string_view message, double rate, std::uint64_t done,
                            std::uint64_t total) {
    const std::string rate_text = format_rate(rate);
    const std::string size_text = format_stage_size(done, total);
    if (!message.empty()) return fmt::format("[{}] {} {}", message, rate_text, size_text);
    return fmt::format("{} {}", rate_text, size_text);
}

GlobalProgress::GlobalProgress()
    : GlobalProgress(Options{real_steady_clock(), term::ConsoleArea::process()}) {}

// An empty clock or a null console falls back to the real one.
GlobalProgress::GlobalProgress(Options options)
    : clock_(options.clock ? std::move(options.clock) : real_steady_clock()),
      console_(options.console ? std::move(options.console) : term::ConsoleArea::process()),
      tick_(options.tick) {}

GlobalProgress::~GlobalProgress() = default;

void GlobalProgress::set_plan(std::span<const FlashStage> stages) {
    std::lock_guard lock(mutex_);
    plan_.clear();
    std::uint64_t previous = 0;
    for (FlashStage s : stages) {
        const std::uint64_t cumulative = stage_cumulative_percent(s);
        // The comparison keeps the unsigned subtraction from wrapping when stages come out of
        // order; such a stage weighs 0.
        plan_.push_back(StagePlanEntry{.weight = cumulative > previous ? cumulative - previous : 0,
                                       .stage_bytes = 0,
                                       .stage = s,
                                       .done = false});
        previous = cumulative;
    }
    completed_ = 0;
    index_ = 0;
    stage_done_ = 0;
    stage_total_ = 0;
    last_sample_bytes_ = 0;
    rate_ = 0;
    percent_ = 0;
}

void GlobalProgress::begin_run() {
    // The exchange lets one caller through, so a second call cannot replace the bar or restart the
    // rate sample.
    if (active_.exchange(true)) return;
    const SteadyTime now = clock_();
    std::lock_guard lock(mutex_);
    // While the terminal interface is active bar_ stays null, which is why the other methods test
    // it; the numbers are kept all the same.
    if (!term::tui_active()) {
        bar_.reset();
        bar_ = std::make_unique<term::ProgressBar>(console_, clock_, 100, tick_);
    }
    // The first advance() measures its rate from this moment.
    last_sample_time_ = now;
}

void GlobalProgress::start_stage(FlashStage stage) {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(plan_.begin(), plan_.end(),
                                 [stage](const auto& e) { return e.stage == stage; });
    if (it == plan_.end()) return;
    // Only the index moves: a stage left without complete_stage() banks no points.
    index_ = static_cast<std::uint64_t>(it - plan_.begin());
    if (bar_) bar_->set_message(std::string(stage_name(stage)));
}

void GlobalProgress::complete_stage() {
    std::lock_guard lock(mutex_);
    // The done flag keeps a repeated call from adding the weight twice.
    if (index_ >= plan_.size() || plan_[index_].done) return;
    StagePlanEntry& entry = plan_[index_];
    entry.done = true;
    completed_ += entry.weight;
    // Replaces any partial fill with the banked sum: in the full plan 3 after Initializing, then 5
    // after DramInit.
    percent_ = static_cast<double>(completed_);
    if (bar_) bar_->set_position(std::min<std::uint64_t>(completed_, 100));
}

std::optional<FlashStage> GlobalProgress::current_plan_stage() const {
    std::lock_guard lock(mutex_);
    if (index_ >= plan_.size()) return std::nullopt;
    return plan_[index_].stage;
}

// The text is only stored here; the bar shows it at the next advance().
void GlobalProgress::set_message(std::string text) {
    // The message is a partition name from the package; the bar must not carry
    // its control characters onto the console.
    std::string shown = term::display_text(text);
    std::lock_guard lock(mutex_);
    message_ = std::move(shown);
}

void GlobalProgress::set_stage_total(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    if (index_ >= plan_.size() || plan_[index_].stage != FlashStage::FlashingPartitions) return;
    // Rebuilt from the done flags, so only finished stages count: 20 in either built-in plan when
    // all stages before this one are done.
    std::uint64_t completed = 0;
    for (const auto& e : plan_) completed += e.done ? e.weight : 0;
    completed_ = completed;
    plan_[index_].weight = kPartitionsWeight;
    plan_[index_].stage_bytes = bytes;
    stage_total_ = bytes;
    stage_done_ = 0;
}

void GlobalProgress::advance(std::uint64_t bytes) {
    const SteadyTime now = clock_();
    std::lock_guard lock(mutex_);
    if (last_sample_time_) {
        const double dt = std::chrono::duration<double>(now - *last_sample_time_).count();
        // With no time elapsed the previous rate stays, which avoids a division by zero.
        if (dt > 0) {
            // A running total smaller than the last one counts as 0 bytes moved instead of
            // wrapping. Going from 3 MiB to 5 MiB in 0.5 s gives 4 MiB/s.
            const std::uint64_t moved = bytes > last_sample_bytes_ ? bytes - last_sample_bytes_ : 0;
            rate_ = static_cast<double>(moved) / dt;
        }
    }
    last_sample_time_ = now;
    last_sample_bytes_ = bytes;

    if (index_ < plan_.size()) {
        const StagePlanEntry& entry = plan_[index_];
        // A stage without a byte total divides by 1, so any nonzero count fills its whole weight.
        const double total = entry.stage_bytes == 0 ? 1.0 : static_cast<double>(entry.stage_bytes);
        const double fraction = std::min(static_cast<double>(bytes) / total, 1.0);
        // With 20 points banked and a weight of 80, half the bytes give 80 * 0.5 + 20 = 60.
        percent_ = static_cast<double>(entry.weight) * fraction + static_cast<double>(completed_);
        stage_done_ = bytes;
        // The cast cuts off the fraction: 59.9 shows as 59.
        if (bar_) bar_->set_position(static_cast<std::uint64_t>(std::min(percent_, 100.0)));
    }

    if (bar_) bar_->set_message(format_bar_text(message_, rate_, stage_done_, stage_total_));
}

ProgressSnapshot GlobalProgress::snapshot() const {
    std::lock_guard lock(mutex_);
    return ProgressSnapshot{
        .plan = plan_,
        .percent = percent_,
        .stage_done = stage_done_,
        .stage_total = stage_total_,
        .rate = rate_,
        .index = index_,
    };
}

void GlobalProgress::end_run() {
    if (!active_.exchange(false)) return;
    std::lock_guard lock(mutex_);
    // Moving the bar out leaves bar_ null for the next run; the bar itself is destroyed at the end
    // of this statement.
    if (auto bar = std::move(bar_)) bar->finish_with_message("Done");
    reset_locked();
}

// The caller must hold mutex_, which is not recursive, so this must not lock it again.
void GlobalProgress::reset_locked() {
    completed_ = 0;
    index_ = 0;
    stage_done_ = 0;
    stage_total_ = 0;
    last_sample_bytes_ = 0;
    rate_ = 0;
    percent_ = 0;
    last_sample_time_.reset();
    message_.clear();
    plan_.clear();
}

std::optional<GlobalProgress::BarView> GlobalProgress::bar_view() const {
    std::lock_guard lock(mutex_);
    if (!bar_) return std::nullopt;
    return BarView{bar_->position(), bar_->message()};
}

// The local static is built on the first call, and the language makes that initialization
// thread-safe.
std::shared_ptr<GlobalProgress> global_progress() {
    static const std::shared_ptr<GlobalProgress> instance = std::make_shared<GlobalProgress>();
    return instance;
}

}  // namespace kaldur
