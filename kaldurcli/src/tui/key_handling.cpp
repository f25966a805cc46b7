// Every key of the terminal interface and what it does in every state.
#include <algorithm>

#include "tui/app.hpp"
#include "tui/bridge.hpp"
#include "tui/widgets/text.hpp"

namespace kaldur::tui {

namespace {

// The cycle is Reboot, Poweroff, Shutdown and back to Reboot; post_action_backward walks the same
// ring the other way. A new action has to be linked into both, or Left no longer undoes Right.
PostAction post_action_forward(PostAction a) {
    switch (a) {
        case PostAction::Reboot:
            return PostAction::Poweroff;
        case PostAction::Poweroff:
            return PostAction::Shutdown;
        case PostAction::Shutdown:
            return PostAction::Reboot;
    }
    // Reached only with a value that is none of the enumerators. The switch has no default, so a
    // compiler can still warn about an action without a case.
    return PostAction::Reboot;
}

PostAction post_action_backward(PostAction a) {
    switch (a) {
        case PostAction::Reboot:
            return PostAction::Shutdown;
        case PostAction::Shutdown:
            return PostAction::Poweroff;
        case PostAction::Poweroff:
            return PostAction::Reboot;
    }
    return PostAction::Reboot;
}

// The package is opened off the event loop; the answer comes back as FirmwareLoaded.
void confirm_path(App& app, const EventSender& sender, TaskSpawner& tasks) {
    std::string path = std::move(app.path_input);
    // A moved-from string has unspecified content, so the field is emptied explicitly.
    app.path_input.clear();
    app.input_active = false;
    // Enter on an empty field just closes it: no serial is used up and a load already under way
    // stays the current one.
    if (path.empty()) return;
    // Each request gets a new serial and `loading` keeps the newest. The answer carries its serial
    // back, so one from an earlier request can be told from the one now waited for.
    app.loading = ++app.load_serial;
    update_status(app);
    tasks.spawn_load_firmware(LoadRequest{*app.loading, std::move(path)}, sender);
}

// Edits the path at its end only: Tab, the arrows and other keys are ignored. Letters such as q
// are plain text here, because handle_key comes to this method before it looks at the shortcuts.
void path_input_key(App& app, const KeyEvent& key, const EventSender& sender, TaskSpawner& tasks) {
    switch (key.code) {
        case KeyCode::Esc:
            app.input_active = false;
            app.path_input.clear();
            break;
        case KeyCode::Enter:
            confirm_path(app, sender, tasks);
            break;
        case KeyCode::Char:
            // One key is one code point but may be several bytes in the path, which is why
            // Backspace removes a whole scalar instead of a byte.
            app.path_input += widgets::utf8(key.ch);
            break;
        case KeyCode::Backspace:
            widgets::pop_scalar(app.path_input);
            break;
        default:
            break;
    }
}

// Devices stop at the first entry, while the option rows form a ring with the partition names as
// its last part. The partition cursor is kept when the selection leaves the Parts row, so coming
// back lands on the same name.
void key_up(App& app) {
    if (app.focus == Focus::Devices) {
        if (app.selected_device > 0) {
            --app.selected_device;
            if (app.selected_device < app.device_scroll) app.device_scroll = app.selected_device;
        }
        return;
    }
    FlashChoices& c = app.choices;
    switch (c.option_row) {
        case OptionRow::Mode:
            c.option_row = last_option_row(c);
            break;
        case OptionRow::Verify:
            c.option_row = OptionRow::Mode;
            break;
        case OptionRow::Post:
            c.option_row = OptionRow::Verify;
            break;
        case OptionRow::Parts:
            if (c.partition_cursor == 0) {
                c.option_row = OptionRow::Post;
            } else {
                --c.partition_cursor;
                if (c.partition_cursor < c.partition_scroll)
                    c.partition_scroll = c.partition_cursor;
            }
            break;
    }
}

// The counterpart of key_up. Adding 1 on the left of the comparison, instead of taking 1 from the
// size, keeps an empty list from wrapping around.
void key_down(App& app) {
    if (app.focus == Focus::Devices) {
        if (app.selected_device + 1 < app.devices.size()) {
            ++app.selected_device;
            // Assumes five visible devices: moving to index 5 with scroll 0 gives scroll 1, which
            // shows 1 to 5. draw_devices corrects the scroll afterwards for the height the panel
            // really has.
            if (app.selected_device >= app.device_scroll + 5)
                app.device_scroll = app.selected_device - 4;
        }
        return;
    }
    FlashChoices& c = app.choices;
    switch (c.option_row) {
        case OptionRow::Mode:
            c.option_row = OptionRow::Verify;
            break;
        case OptionRow::Verify:
            c.option_row = OptionRow::Post;
            break;
        case OptionRow::Post:
            c.option_row = parts_row_reachable(c) ? OptionRow::Parts : OptionRow::Mode;
            break;
        case OptionRow::Parts:
            if (c.partition_cursor + 1 < c.partition_names.size()) {
                ++c.partition_cursor;
                // `partition_rows` is what draw_options last had room for. With 3 rows and scroll
                // 0, moving to name 3 sets the scroll to 1, so names 1 to 3 show.
                if (c.partition_cursor >= c.partition_scroll + c.partition_rows) {
                    c.partition_scroll = c.partition_cursor + 1 - c.partition_rows;
                }
            } else {
                c.option_row = OptionRow::Mode;
            }
            break;
    }
}

// Changes the value of the selected row, unlike Up and Down, which change the row. Verify has two
// states, so both directions toggle it; the Parts row has no value to cycle.
void key_left_right(App& app, bool right) {
    if (app.focus != Focus::Options) return;
    FlashChoices& c = app.choices;
    switch (c.option_row) {
        case OptionRow::Mode:
            c.mode = right ? next_mode(c.mode) : previous_mode(c.mode);
            break;
        case OptionRow::Verify:
            c.verify = !c.verify;
            break;
        case OptionRow::Post:
            c.post_action =
                right ? post_action_forward(c.post_action) : post_action_backward(c.post_action);
            break;
        case OptionRow::Parts:
            break;
    }
}

// The selected option row decides what A means: on Parts it works on the whole selection,
// elsewhere it steps the post action.
void key_all(App& app) {
    FlashChoices& c = app.choices;
    if (c.option_row != OptionRow::Parts) {
        c.post_action = post_action_forward(c.post_action);
        return;
    }
    // One unselected name is enough to select all of them: on, off, on becomes all on, and only a
    // full selection becomes all off. The assign also brings the flags to the same length as the
    // names.
    const bool any_deselected = std::find(c.partition_selected.begin(), c.partition_selected.end(),
                                          false) != c.partition_selected.end();
    c.partition_selected.assign(c.partition_names.size(), any_deselected);
}

// While the screen is too small for the panels, only the keys that change nothing
// on them act: quitting (or closing the path input) and the help overlay.
bool acts_unseen(const App& app, const KeyEvent& key) {
    if (key.code == KeyCode::Esc) return true;
    // With the path input open, q and h would be typed into a field nobody can see, so they are
    // dropped and only Esc gets through.
    if (app.input_active) return false;
    return key.code == KeyCode::Char && (key.ch == U'q' || key.ch == U'h');
}

}  // namespace

// Returns false when the loop should end. The order of the checks is the priority of the states:
// Ctrl+C, then the help overlay, the size limit, the path input and last the normal keys. Each
// state takes the key for itself, so one press never acts twice.
bool handle_key(App& app, const KeyEvent& key, const EventSender& sender, TaskSpawner& tasks) {
    if (key.kind != KeyKind::Press) return true;
    if (key.code == KeyCode::Char && key.modifiers.ctrl && key.ch == U'c') {
        // Ctrl+C ends the interface; a running flash is stopped at its next point
        // between device requests instead of running on unseen.
        if (app.status == FlashStatus::Flashing && app.flash_cancel) {
            app.flash_cancel->request();
            app.flash_aborted = true;
        }
        return false;
    }
    // Whatever key closes the help is used up by that, so Esc does not also quit and Enter does
    // not also start a flash.
    if (app.show_help) {
        app.show_help = false;
        return true;
    }
    if (app.screen_too_small && !acts_unseen(app, key)) return true;
    if (app.input_active) {
        path_input_key(app, key, sender, tasks);
        return true;
    }

    // During a flash the choices, the focus and the device list stay as they are; help and Ctrl+C
    // still work.
    const bool locked = app.status == FlashStatus::Flashing;
    FlashChoices& c = app.choices;
    // The Parts row went out of view under the selection (a smaller terminal):
    // the selection leaves it, as when the row goes away.
    if (c.option_row == OptionRow::Parts && !parts_row_reachable(c)) c.option_row = OptionRow::Mode;
    switch (key.code) {
        case KeyCode::Esc:
            if (!locked) return false;
            push_log(app, LogLevel::Warning, "Flash in progress. Use Ctrl+C to abort.");
            return true;
        case KeyCode::Tab:
        case KeyCode::BackTab:
            if (!locked) app.focus = app.focus == Focus::Devices ? Focus::Options : Focus::Devices;
            return true;
        case KeyCode::Up:
            if (!locked) key_up(app);
            return true;
        case KeyCode::Down:
            if (!locked) key_down(app);
            return true;
        case KeyCode::Left:
        case KeyCode::Right:
            if (!locked) key_left_right(app, key.code == KeyCode::Right);
            return true;
        case KeyCode::Enter:
            if (can_flash(app)) {
                // begin_flash changes App, so it runs here on the loop's thread and before the
                // task exists. The task gets only the finished request and shares no App state.
                FlashRequest request = begin_flash(app, tasks.now());
                tasks.spawn_start_flash(std::move(request), sender);
            }
            return true;
        case KeyCode::Char:
            break;
        default:
            return true;
    }

    switch (key.ch) {
        case U'q':
            if (!locked) return false;
            push_log(app, LogLevel::Warning, "Flash in progress. Use Ctrl+C to abort.");
            break;
        case U'm':
            if (locked) break;
            c.mode = next_mode(c.mode);
            // M works from any row, so the new mode can remove the row that is selected. Left and
            // Right need no such check, since they change the mode only from the Mode row.
            if (c.option_row == OptionRow::Parts && !parts_row_exists(c))
                c.option_row = OptionRow::Mode;
            break;
        case U'v':
            if (!locked) c.verify = !c.verify;
            break;
        case U'a':
            if (!locked) key_all(app);
            break;
        case U' ':
            if (!locked && app.focus == Focus::Options && c.option_row == OptionRow::Parts &&
                c.partition_cursor < c.partition_selected.size()) {
                c.partition_selected[c.partition_cursor] =
                    !c.partition_selected[c.partition_cursor];
            }
            break;
        case U'b':
            if (locked) break;
            app.input_active = true;
            // The field starts with the loaded path, so a small change needs no retyping; Enter
            // without a change opens the same package again.
            app.path_input = c.firmware_path.value_or("");
            break;
        case U'r':
            if (!locked) tasks.spawn_refresh_devices(sender);
            break;
        case U'h':
            app.show_help = true;
            break;
        default:
            break;
    }
    return true;
}

}  // namespace kaldur::tui
