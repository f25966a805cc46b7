/*
 * Connects the flash engine to the interface. begin_flash moves the package out of App into a
 * request and marks the flash as running; start_flash runs that request and turns engine progress
 * into interface events; handle_flash_event applies those events to App. While the flash runs, App
 * is changed by events and not by the worker, and the cancel flag is the one link back to it. The
 * package returns as a reopened file, sent ahead of the final result.
 */
#include "tui/bridge.hpp"

#include <algorithm>
#include <exception>
#include <type_traits>

#include <fmt/format.h>

#include "flash/flash_run.hpp"
#include "process/global_progress.hpp"

namespace kaldur::tui {

namespace {

// Interface events carry stages as plain bytes; the order is kept because stage_index is a
// position in this list.
std::vector<std::uint8_t> stage_numbers(const std::vector<FlashStage>& stages) {
    std::vector<std::uint8_t> out;
    out.reserve(stages.size());
    for (FlashStage s : stages) out.push_back(static_cast<std::uint8_t>(s));
    return out;
}

}  // namespace

// No value means no restriction by name, which also covers a full selection. With names a, b, c
// and flags true, false, true the result is a and c; with all three set there is no value. An
// empty selection gives no value as well, so can_flash has to rule that case out before a flash
// starts.
std::optional<std::vector<std::string>> selected_partitions(const FlashChoices& choices) {
    if (choices.mode != FlashMode::Partition || choices.partition_names.empty())
        return std::nullopt;
    std::vector<std::string> chosen;
    for (std::size_t i = 0; i < choices.partition_names.size(); ++i) {
        // A name without a matching flag counts as not selected.
        if (i < choices.partition_selected.size() && choices.partition_selected[i]) {
            chosen.push_back(choices.partition_names[i]);
        }
    }
    if (chosen.empty() || chosen.size() == choices.partition_names.size()) return std::nullopt;
    return chosen;
}

// Call this only when can_flash holds: the package is dereferenced without a check, and an invalid
// device index makes at() throw.
FlashRequest begin_flash(App& app, SteadyTime now) {
    FlashRequest request{std::move(app.firmware->image), FlashOptions{}, app.choices.firmware_path};
    // The image has been moved out, so the remaining shell is dropped. can_flash stays false until
    // a package is loaded again.
    app.firmware.reset();

    const DeviceEntry& device = app.devices.at(app.selected_device);
    request.options.partitions = selected_partitions(app.choices);
    request.options.bus = device.bus;
    request.options.port = device.port;
    request.options.verify = app.choices.verify;
    request.options.post_action = app.choices.post_action;
    request.options.mode = app.choices.mode;

    // App keeps a copy of the request's flag so that Ctrl+C can reach the running flash; this
    // relies on copies sharing one stop state.
    app.flash_cancel = request.options.cancel;
    app.flash_aborted = false;

    // The reset replaces the whole progress view, so the plan must be set after it.
    reset_progress(app);
    // A first plan from the device's mode lets the stages show at once; a Plan event from the
    // engine replaces it.
    app.progress.plan = stage_numbers(device.is_fel ? full_stage_plan() : fes_stage_plan());
    app.status = FlashStatus::Flashing;
    app.flash_started_at = now;
    return request;
}

// The event is taken by value so that its strings can be moved on to the channel instead of
// copied.
void forward_progress_event(const EventSender& sender, ProgressEvent event) {
    std::visit(
        [&sender](auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, ProgressEvent::Log>) {
                (void)sender.send(ev::Log{e.level, std::move(e.message)});
            } else if constexpr (std::is_same_v<T, ProgressEvent::Plan>) {
                (void)sender.send(ev::Plan{stage_numbers(e.stages)});
            } else if constexpr (std::is_same_v<T, ProgressEvent::StageStart>) {
                (void)sender.send(ev::StageStart{static_cast<std::uint8_t>(e.stage)});
            } else if constexpr (std::is_same_v<T, ProgressEvent::StageDone>) {
                (void)sender.send(ev::StageDone{static_cast<std::uint8_t>(e.stage)});
            } else if constexpr (std::is_same_v<T, ProgressEvent::TotalBytes>) {
                (void)sender.send(ev::TotalBytes{e.total});
            } else if constexpr (std::is_same_v<T, ProgressEvent::Message>) {
                (void)sender.send(ev::Message{std::move(e.text)});
            } else if constexpr (std::is_same_v<T, ProgressEvent::Snapshot>) {
                (void)sender.send(ev::Snapshot{e.percent, e.done, e.total, e.rate});
            } else {
                // Complete is not passed on, because start_flash reports the end itself from the
                // flash's result. An alternative added without its own branch fails to compile
                // here.
                static_assert(std::is_same_v<T, ProgressEvent::Complete>);
            }
        },
        event.value);
}

tl::expected<void, FlashError> flash_worker(ImageReader package, FlashOptions options,
                                            ProgressReporter reporter,
                                            const std::optional<FlashClock>& clock) {
    FlashContext context(std::move(package), std::move(options), std::move(reporter));
    // Without a given clock the context keeps the one it was built with.
    if (clock) context.clock = *clock;
    return run_flash(context);
}

void start_flash(FlashRequest request, const EventSender& sender,
                 const std::optional<FlashClock>& clock) {
    send_log(sender, LogLevel::Info, "Starting flash...");
    // Both values are needed after the flash, and the options are moved away below, so they are
    // copied first.
    const PostAction post_action = request.options.post_action;
    const CancelFlag stop = request.options.cancel;
    ProgressReporter reporter = reporter_with_callback([events = sender](ProgressEvent event) {
        forward_progress_event(events, std::move(event));
    });

    std::optional<std::string> failure;
    bool panicked = false;
    // An exception must end as a failure event; otherwise App would stay in the Flashing status.
    try {
        auto result = flash_worker(std::move(request.package), std::move(request.options),
                                   std::move(reporter), clock);
        if (!result) failure = result.error().message();
    } catch (const std::exception& e) {
        panicked = true;
        failure = fmt::format("Flash task panicked: {}", e.what());
    } catch (...) {
        panicked = true;
        failure = "Flash task panicked: unknown exception";
    }

    // The package goes back to the interface, opened again here rather than on the
    // event loop. Not after Ctrl+C: nobody is left to take it.
    if (request.reload_path && !stop.requested()) {
        // A package that cannot be reopened sends nothing, so App is left without one. Serial 0
        // has no meaning here, since reload answers are not matched by serial.
        if (auto loaded = load_firmware(*request.reload_path)) {
            (void)sender.send(
                ev::FirmwareLoaded{0, *request.reload_path,
                                   std::make_shared<LoadedFirmware>(std::move(*loaded)), true});
        }
    }

    // The result follows the reopened package, so by the time the interface shows the end, the
    // package can already be back in App.
    if (!failure) {
        (void)sender.send(ev::FlashComplete{});
        send_log(sender, LogLevel::Success,
                 fmt::format("Flash complete! Device will {}", to_string(post_action)));
        return;
    }
    (void)sender.send(ev::FlashFailed{*failure});
    // An exception's text already names its cause and goes out unchanged; ordinary errors get the
    // prefix.
    send_log(sender, LogLevel::Error,
             panicked ? *failure : fmt::format("Flash failed: {}", *failure));
}

namespace {

void apply_loaded_firmware(App& app, const ev::FirmwareLoaded& e) {
    // A reload restores only the package. The choices are left alone, so the partition selection
    // and cursor survive a flash.
    if (e.reload) {
        // The flash's own package, unless another one was chosen meanwhile.
        if (e.firmware && !app.firmware && app.choices.firmware_path == e.path)
            app.firmware = std::move(*e.firmware);  // each answer is applied once
        // start_flash sends this answer before the final result, so the status is normally still
        // Flashing and update_status leaves it.
        update_status(app);
        return;
    }
    // With `loading` at 4, an answer with serial 3 is dropped and 4 is still awaited. An empty
    // `loading` matches no serial.
    if (app.loading != e.serial) return;  // a later path was asked for since
    app.loading.reset();
    if (!e.firmware) {  // the task said why
        // The package and choices already in App are kept. Clearing `loading` may make a flash
        // with them possible again, hence the update.
        update_status(app);
        return;
    }
    FlashChoices& c = app.choices;
    c.firmware_path = e.path;
    // The shift gives whole MiB, rounded down: 1572864 bytes show as 1.
    c.size_mb = e.firmware->image_size >> 20;
    c.file_count = e.firmware->file_count;
    c.partition_names = e.firmware->partition_names;
    // The flags must be as many as the names. All start selected, which selected_partitions treats
    // as no restriction.
    c.partition_selected.assign(c.partition_names.size(), true);
    c.partition_cursor = 0;
    c.partition_scroll = 0;
    // The move empties the package the event points to, so the values above are copied out first.
    app.firmware = std::move(*e.firmware);
    push_log(app, LogLevel::Info,
             fmt::format("Firmware loaded: {} MB, {} files, {} partitions", c.size_mb, c.file_count,
                         c.partition_names.size()));
    update_status(app);
}

}  // namespace

// Applies one event to App. The branches are chosen at compile time, and an event type without a
// branch stops the build at the final assertion.
void handle_flash_event(App& app, const AppEvent& event) {
    ProgressView& p = app.progress;
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, ev::StageStart>) {
                p.current_stage = e.stage;
                // The index is the stage's position in the plan: with plan 2, 5, 7, stage 5 gives
                // index 1. A stage outside the plan leaves the index as it was.
                const auto it = std::find(p.plan.begin(), p.plan.end(), e.stage);
                if (it != p.plan.end())
                    p.stage_index = static_cast<std::size_t>(it - p.plan.begin());
                push_log(app, LogLevel::Info,
                         fmt::format("Stage: {}", stage_name(static_cast<FlashStage>(e.stage))));
            } else if constexpr (std::is_same_v<T, ev::Plan>) {
                p.plan = e.stages;
            } else if constexpr (std::is_same_v<T, ev::Snapshot>) {
                p.percent = e.percent;
                p.bytes_done = e.done;
                p.bytes_total = e.total;
                p.rate = e.rate;
            } else if constexpr (std::is_same_v<T, ev::TotalBytes>) {
                p.bytes_total = e.total;
                // A new total starts a new count, so bytes from before do not carry over.
                p.bytes_done = 0;
            } else if constexpr (std::is_same_v<T, ev::Message>) {
                p.message = e.text;
                push_log(app, LogLevel::Info, fmt::format("Flashing: {}", e.text));
            } else if constexpr (std::is_same_v<T, ev::StageDone>) {
                // A stage reported done twice is listed once.
                if (std::find(p.done_stages.begin(), p.done_stages.end(), e.stage) ==
                    p.done_stages.end()) {
                    p.done_stages.push_back(e.stage);
                }
            } else if constexpr (std::is_same_v<T, ev::FlashComplete>) {
                app.flash_cancel.reset();
                app.status = FlashStatus::Complete;
                p.complete = true;
                // The last snapshot may lie below the end, so the figure is set here.
                p.percent = 100;
                app.flash_started_at.reset();
                // Planned stages that never reported their end are marked done too, so a completed
                // flash shows its whole plan as finished.
                for (std::uint8_t s : p.plan) {
                    if (std::find(p.done_stages.begin(), p.done_stages.end(), s) ==
                        p.done_stages.end()) {
                        p.done_stages.push_back(s);
                    }
                }
                p.current_stage = kNoStage;
            } else if constexpr (std::is_same_v<T, ev::FlashFailed>) {
                app.flash_cancel.reset();
                app.status = FlashStatus::Failed;
                // current_stage and the finished stages are kept, so the view still shows how far
                // the flash got.
                p.error = e.text;
                app.flash_started_at.reset();
            } else if constexpr (std::is_same_v<T, ev::DeviceList>) {
                app.devices = e.devices;
                // The selection is an index and is kept while it fits: index 2 falls back to 0
                // when the new list has two devices.
                if (app.selected_device >= app.devices.size()) app.selected_device = 0;
                app.device_scroll = 0;
                // A changed list can make a flash possible or rule it out; a running flash keeps
                // its status.
                update_status(app);
            } else if constexpr (std::is_same_v<T, ev::Log>) {
                push_log(app, e.level, e.text);
            } else if constexpr (std::is_same_v<T, ev::FirmwareLoaded>) {
                apply_loaded_firmware(app, e);
            } else {
                // Tick redraws only; keys go to handle_key.
                static_assert(std::is_same_v<T, ev::Tick> || std::is_same_v<T, ev::Key>);
            }
        },
        event);
}

}  // namespace kaldur::tui
