// The bridge between the terminal interface and the flash engine: starting a
// flash from the screen's choices, running it in the background with a
// reporter that forwards every progress event into the interface's channel,
// and following those events in App.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "flash/flash_clock.hpp"
#include "flash/flash_error.hpp"
#include "process/progress_event.hpp"
#include "process/progress_reporter.hpp"
#include "tui/app.hpp"

namespace kaldur::tui {

// The partitions a Partition-mode flash is limited to: the selected names in
// list order, only when they are neither none nor all. None in every other case.
std::optional<std::vector<std::string>> selected_partitions(const FlashChoices& choices);

// Enter with a flash possible: takes the package out of App, builds the
// options from the selected device and the choices, resets the progress view
// to the plan the device's mode implies and marks the flash as running.
FlashRequest begin_flash(App& app, SteadyTime now);

// The reporter's callback: one AppEvent per ProgressEvent (Complete is not
// forwarded; the end is told by start_flash). A failed send is ignored.
void forward_progress_event(const EventSender& sender, ProgressEvent event);

// Runs the flash routine exactly as the flash subcommand does.
tl::expected<void, FlashError> flash_worker(ImageReader package, FlashOptions options,
                                            ProgressReporter reporter,
                                            const std::optional<FlashClock>& clock);

// The task behind Enter: logs the start, runs the worker, opens the package at
// the request's reload path again (a failure says nothing and leaves App
// without a package; a FirmwareLoaded otherwise) and reports the end with two
// events (FlashComplete or FlashFailed, then a log line).
void start_flash(FlashRequest request, const EventSender& sender,
                 const std::optional<FlashClock>& clock);

// Applies every event but Key to App.
void handle_flash_event(App& app, const AppEvent& event);

}  // namespace kaldur::tui
