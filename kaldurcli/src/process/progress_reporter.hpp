// The one sink of everything the flash engine has to say: it keeps the staged
// progress up to date, hands events to an installed callback, and in its
// console flavour prints the tagged lines.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "process/global_progress.hpp"
#include "process/progress_event.hpp"
#include "utils/channel.hpp"
#include "value_types.hpp"

namespace kaldur {

class ProgressReporter {
  public:
    // Must accept calls from the engine's thread.
    using Callback = std::function<void(ProgressEvent)>;

    ProgressReporter(std::shared_ptr<const Callback> callback,
                     std::shared_ptr<GlobalProgress> global, bool verbose, bool echo);

    void report_info(std::string_view text) const;
    void report_success(std::string_view text) const;
    void report_warn(std::string_view text) const;
    void report_error(std::string_view text) const;
    // Passed on only when verbose; the printed line also needs the process-wide verbose flag.
    void report_debug(std::string_view text) const;

    void set_plan(std::span<const FlashStage> stages) const;
    void start_bar() const;
    void start_stage(FlashStage stage) const;
    void finish_stage() const;
    void set_stage_message(std::string_view text) const;
    void set_total_bytes(std::uint64_t total) const;
    // Bytes done in the current stage so far (a running total, not an increment).
    void add_progress(std::uint64_t bytes) const;
    void emit_snapshot() const;
    void report_complete(PostAction action) const;
    void finish_bar() const;

    void emit_log(LogLevel level, std::string_view text) const;
    void emit_event(ProgressEvent event) const;

    bool verbose() const { return verbose_; }
    bool echo() const { return echo_; }
    const std::shared_ptr<GlobalProgress>& global() const { return global_; }

  private:
    void report(LogLevel level, std::string_view text) const;

    std::shared_ptr<const Callback> callback_;
    std::shared_ptr<GlobalProgress> global_;
    bool verbose_;
    bool echo_;
};

// Console flavour: no callback, the process-wide progress, prints tagged lines.
ProgressReporter reporter_new(bool verbose);

// Terminal-interface flavour: every report goes to `callback`, debug included;
// nothing is printed and no bar is drawn by this reporter's lines.
ProgressReporter reporter_with_callback(ProgressReporter::Callback callback,
                                        std::shared_ptr<GlobalProgress> global = global_progress());

// Terminal-interface flavour that sends each event into a channel; a send after
// the receiver has gone is dropped and the flash goes on.
ProgressReporter reporter_for_channel(Sender<ProgressEvent> sender,
                                      std::shared_ptr<GlobalProgress> global = global_progress());

}  // namespace kaldur
