/*
 * Turns compiled-in manifests and capabilities into a table from command key to the window labels
 * that may call it. manifest() derives permission identifiers from command names, and the
 * PermissionTable constructor expands every capability's grants through those identifiers,
 * gathering allowed and denied keys and removing the denied ones last. After that allows() needs a
 * single lookup, and a key absent from the table is refused. The identifiers are plain strings
 * matched by equality, so a misspelt grant gives no error and simply allows nothing.
 */
#include "shell/permissions.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace ostrel::shell {

namespace {

// Identifiers are spelt with dashes while commands keep their underscores: "emit_to" is granted by
// "allow-emit-to", yet the permission lists and the table key still say "emit_to".
std::string dashed(std::string s) {
    std::replace(s.begin(), s.end(), '_', '-');
    return s;
}

// Commands of both lists get an allow- and a deny- permission, but only those of the first list
// enter the default set. A command in the second list stays refused until a capability grants it
// by its own identifier.
PluginManifest manifest(std::string plugin, std::vector<std::string> default_commands,
                        std::vector<std::string> other_commands) {
    PluginManifest m;
    m.plugin = std::move(plugin);
    m.commands = default_commands;
    m.commands.insert(m.commands.end(), other_commands.begin(), other_commands.end());
    for (const auto& c : m.commands) {
        m.permissions.push_back(Permission{"allow-" + dashed(c), {c}, {}});
        m.permissions.push_back(Permission{"deny-" + dashed(c), {}, {c}});
    }
    for (const auto& c : default_commands) m.default_set.push_back("allow-" + dashed(c));
    return m;
}

}  // namespace

std::string not_allowed_text(std::string_view command) {
    return fmt::format("Command {} not allowed by ACL", command);
}

std::vector<PluginManifest> builtin_manifests() {
    std::vector<PluginManifest> m;
    m.push_back(manifest("path",
                         {"resolve_directory", "resolve_external_bin", "resolve", "normalize",
                          "join", "dirname", "extname", "basename", "is_absolute"},
                         {}));
    m.push_back(manifest("event", {"listen", "unlisten", "emit", "emit_to"}, {}));
    // With "core:default" a page may call "title" but not "set_title"; the latter would need the
    // grant "window:allow-set-title" in a capability.
    m.push_back(manifest(
        "window", {"get_all_windows",    "scale_factor",
                   "inner_position",     "outer_position",
                   "inner_size",         "outer_size",
                   "is_fullscreen",      "is_minimized",
                   "is_maximized",       "is_focused",
                   "is_decorated",       "is_resizable",
                   "is_maximizable",     "is_minimizable",
                   "is_closable",        "is_visible",
                   "is_enabled",         "title",
                   "current_monitor",    "primary_monitor",
                   "monitor_from_point", "available_monitors",
                   "cursor_position",    "theme",
                   "is_always_on_top",   "activity_name",
                   "scene_identifier",   "internal_toggle_maximize"},
        {"create", "close", "destroy", "set_title", "set_size", "set_min_size", "set_position",
         "set_fullscreen", "set_resizable", "set_decorations", "set_always_on_top", "minimize",
         "maximize", "unmaximize", "hide", "show", "set_focus", "start_dragging"}));
    m.push_back(manifest(
        "webview",
        {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"},
        {"create_webview", "create_webview_window", "set_webview_size", "set_webview_position",
         "webview_close", "print"}));
    m.push_back(manifest("app",
                         {"version", "name", "shell_version", "identifier", "bundle_type",
                          "register_listener", "remove_listener", "supports_multiple_windows"},
                         {"app_show", "app_hide", "default_window_icon", "set_app_theme"}));
    m.push_back(manifest("image", {"new", "from_bytes", "from_path", "rgba", "size"}, {}));
    // The plugin name is part of the key, so this "close" is granted by default while the window
    // plugin's "close" is not.
    m.push_back(manifest("resources", {"close"}, {}));
    m.push_back(manifest("menu",
                         {"new",
                          "append",
                          "prepend",
                          "insert",
                          "remove",
                          "remove_at",
                          "items",
                          "get",
                          "popup",
                          "create_default",
                          "set_as_app_menu",
                          "set_as_window_menu",
                          "text",
                          "set_text",
                          "is_enabled",
                          "set_enabled",
                          "set_accelerator",
                          "set_as_windows_menu_for_nsapp",
                          "set_as_help_menu_for_nsapp",
                          "is_checked",
                          "set_checked",
                          "set_icon"},
                         {}));
    m.push_back(
        manifest("tray",
                 {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip",
                  "set_title", "set_visible", "set_temp_dir_path", "set_icon_templated",
                  "set_native_icon", "set_show_menu_on_left_click", "set_show_menu_on_right_click",
                  "show_menu", "set_icon_as_template", "set_icon_with_as_template"},
                 {}));
    auto dialog = manifest("dialog", {"message", "save", "open"}, {});
    // Asking and confirming are message dialogs with other buttons.
    dialog.permissions.push_back(Permission{"allow-ask", {"message"}, {}});
    // Denying "ask" removes the key of "message" itself, so it stops plain messages and
    // confirmations as well.
    dialog.permissions.push_back(Permission{"deny-ask", {}, {"message"}});
    dialog.permissions.push_back(Permission{"allow-confirm", {"message"}, {}});
    dialog.permissions.push_back(Permission{"deny-confirm", {}, {"message"}});
    m.push_back(std::move(dialog));
    // The updater is driven only by the program's own update commands: granted to no window.
    m.push_back(manifest("updater", {"check", "download", "install", "download_and_install"}, {}));
    return m;
}

// A plugin takes effect only when a grant here names it or "core:default" covers it; a new
// manifest alone opens nothing.
std::vector<Capability> builtin_capabilities() {
    return {Capability{"default", {"main"}, true, {"core:default", "dialog:default"}}};
}

// Grants are gathered over all capabilities before any denial is applied, so the order of
// capabilities and of their permissions does not decide whether a denied command stays out.
PermissionTable::PermissionTable(const std::vector<PluginManifest>& manifests,
                                 const std::vector<Capability>& capabilities) {
    // The core's own default set: the nine core parts' defaults, in this order.
    static const char* const kCoreParts[] = {"path",  "event",     "window", "webview", "app",
                                             "image", "resources", "menu",   "tray"};
    // A null result makes the caller skip the grant, so a capability may name a plugin that has no
    // manifest.
    auto find = [&](std::string_view plugin) -> const PluginManifest* {
        for (const auto& m : manifests) {
            if (m.plugin == plugin) return &m;
        }
        return nullptr;
    };
    std::vector<std::string> denied;
    auto apply = [&](const PluginManifest& m, const std::string& permission,
                     const Capability& cap) {
        std::vector<std::string> ids;
        // "default" is expanded to the manifest's own identifiers; anything else is taken as one
        // identifier, and one that matches no permission adds nothing.
        if (permission == "default") {
            ids = m.default_set;
        } else {
            ids.push_back(permission);
        }
        for (const auto& id : ids) {
            for (const auto& p : m.permissions) {
                if (p.identifier != id) continue;
                for (const auto& c : p.allow) {
                    auto& g = allowed_["plugin:" + m.plugin + "|" + c];
                    for (const auto& w : cap.windows) {
                        // Several permissions can allow the same command, as "allow-message" and
                        // "allow-ask" do, and the window is still listed once.
                        if (std::find(g.windows.begin(), g.windows.end(), w) == g.windows.end()) {
                            g.windows.push_back(w);
                        }
                    }
                    g.local_only = cap.local_only;
                }
                for (const auto& c : p.deny) denied.push_back("plugin:" + m.plugin + "|" + c);
            }
        }
    };
    for (const auto& cap : capabilities) {
        for (const auto& grant : cap.permissions) {
            // Only the first colon splits the grant: "dialog:default" gives "dialog" and
            // "default". "core:window:default" would give the plugin "core", which is not among
            // the built-in manifests, and be skipped.
            const auto colon = grant.find(':');
            if (colon == std::string::npos) continue;
            const std::string plugin = grant.substr(0, colon);
            const std::string permission = grant.substr(colon + 1);
            if (plugin == "core" && permission == "default") {
                for (const char* part : kCoreParts) {
                    if (const auto* m = find(part)) apply(*m, "default", cap);
                }
            } else if (const auto* m = find(plugin)) {
                apply(*m, permission, cap);
            }
        }
    }
    // A denial takes the command away from every window, not just those of the capability that
    // held it. Erasing a key that was never allowed does nothing.
    for (const auto& d : denied) allowed_.erase(d);
}

// All three conditions must hold: the command is in the table, the content is local if the grant
// asks for that, and the window label matches exactly. With the built-in set, "plugin:event|emit"
// from "main" passes with local content and fails without it.
bool PermissionTable::allows(std::string_view command, std::string_view window,
                             bool local_content) const {
    auto it = allowed_.find(command);
    if (it == allowed_.end()) return false;
    if (it->second.local_only && !local_content) return false;
    return std::find(it->second.windows.begin(), it->second.windows.end(), window) !=
           it->second.windows.end();
}

// The keys come out sorted, because the table is an ordered map.
std::vector<std::string> PermissionTable::commands() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : allowed_) out.push_back(k);
    return out;
}

}  // namespace ostrel::shell
