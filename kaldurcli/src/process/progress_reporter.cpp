/*
 * Passes each report of the flash engine on to two places: the shared GlobalProgress, which does
 * the arithmetic, and an optional callback, which receives events. The expected order is set_plan
 * and start_bar, then start_stage, progress and finish_stage for each stage, and finish_bar last,
 * because it clears the plan.
 */
#include "process/progress_reporter.hpp"

#include <string>
#include <utility>
#include <vector>

#include "process/console_lines.hpp"

namespace kaldur {

// The callback may be null, but a null progress is replaced by the process-wide one, so global_ is
// used without a check.
ProgressReporter::ProgressReporter(std::shared_ptr<const Callback> callback,
                                   std::shared_ptr<GlobalProgress> global, bool verbose, bool echo)
    : callback_(std::move(callback)),
      global_(global ? std::move(global) : global_progress()),
      verbose_(verbose),
      echo_(echo) {}

void ProgressReporter::report(LogLevel level, std::string_view text) const {
    // Drops debug text before both the event and the printed line.
    if (level == LogLevel::Debug && !verbose_) return;
    emit_log(level, text);
    if (echo_) print_tagged(*global_->console(), level, text);
}

void ProgressReporter::report_info(std::string_view text) const {
    report(LogLevel::Info, text);
}
void ProgressReporter::report_success(std::string_view text) const {
    report(LogLevel::Success, text);
}
void ProgressReporter::report_warn(std::string_view text) const {
    report(LogLevel::Warning, text);
}
void ProgressReporter::report_error(std::string_view text) const {
    report(LogLevel::Error, text);
}
void ProgressReporter::report_debug(std::string_view text) const {
    report(LogLevel::Debug, text);
}

void ProgressReporter::set_plan(std::span<const FlashStage> stages) const {
    // The event gets its own copy of the stages, because the span's storage may be gone by the
    // time a queued event is read.
    emit_event(ProgressEvent::Plan{std::vector<FlashStage>(stages.begin(), stages.end())});
    global_->set_plan(stages);
}

void ProgressReporter::start_bar() const {
    global_->begin_run();
}

void ProgressReporter::start_stage(FlashStage stage) const {
    // Sent even for a stage outside the plan, which the progress itself ignores.
    emit_event(ProgressEvent::StageStart{stage});
    global_->start_stage(stage);
}

void ProgressReporter::finish_stage() const {
    // Empty when there is no plan; then no StageDone is sent, only the snapshot.
    const std::optional<FlashStage> stage = global_->current_plan_stage();
    global_->complete_stage();
    if (stage) emit_event(ProgressEvent::StageDone{*stage});
    // Follows the completion, so the receiver sees the percentage with the stage's weight
    // included.
    emit_snapshot();
}

void ProgressReporter::set_stage_message(std::string_view text) const {
    emit_event(ProgressEvent::Message{std::string(text)});
    global_->set_message(std::string(text));
}

void ProgressReporter::set_total_bytes(std::uint64_t total) const {
    emit_event(ProgressEvent::TotalBytes{total});
    global_->set_stage_total(total);
}

void ProgressReporter::add_progress(std::uint64_t bytes) const {
    global_->advance(bytes);
    emit_snapshot();
}

void ProgressReporter::emit_snapshot() const {
    // The progress lock is released once the copy is made, so the callback runs without it and may
    // query the progress itself.
    const ProgressSnapshot snap = global_->snapshot();
    emit_event(ProgressEvent::Snapshot{snap.percent, snap.stage_done, snap.stage_total, snap.rate});
}

void ProgressReporter::report_complete(PostAction action) const {
    emit_event(ProgressEvent::Complete{action});
}

void ProgressReporter::finish_bar() const {
    global_->end_run();
}

void ProgressReporter::emit_log(LogLevel level, std::string_view text) const {
    emit_event(ProgressEvent::Log{level, std::string(text)});
}

void ProgressReporter::emit_event(ProgressEvent event) const {
    // Both tests are needed: the pointer may be null, and calling an empty std::function would
    // throw.
    if (callback_ && *callback_) (*callback_)(std::move(event));
}

ProgressReporter reporter_new(bool verbose) {
    return ProgressReporter(nullptr, global_progress(), verbose, true);
}

ProgressReporter reporter_with_callback(ProgressReporter::Callback callback,
                                        std::shared_ptr<GlobalProgress> global) {
    // Verbose is on and echo off, so debug events reach the callback and nothing is printed.
    // Copies of the reporter share this one callback.
    return ProgressReporter(std::make_shared<const ProgressReporter::Callback>(std::move(callback)),
                            std::move(global), true, false);
}

ProgressReporter reporter_for_channel(Sender<ProgressEvent> sender,
                                      std::shared_ptr<GlobalProgress> global) {
    // The callback owns the sender, so the sender lives as long as the last reporter copy sharing
    // it.
    return reporter_with_callback(
        [sender = std::move(sender)](ProgressEvent event) { (void)sender.send(std::move(event)); },
        std::move(global));
}

}  // namespace kaldur
