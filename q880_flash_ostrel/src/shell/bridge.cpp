#include "shell/bridge.hpp"

#include <array>

#include <fmt/format.h>

#include "core/command_args.hpp"
#include "json/json_read.hpp"

namespace ostrel::shell {

using json_read::Read;

std::string not_found_text(std::string_view command) {
    return fmt::format("Command {} not found", command);
}

std::uint64_t EventListeners::listen(std::string event) {
    std::lock_guard lock(mutex_);
    const auto id = next_id_++;
    listeners_.emplace(id, std::move(event));
    return id;
}

void EventListeners::unlisten(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    listeners_.erase(id);
}

void EventListeners::clear() {
    std::lock_guard lock(mutex_);
    listeners_.clear();
}

bool EventListeners::has_listener(std::string_view event) const {
    std::lock_guard lock(mutex_);
    for (const auto& [id, name] : listeners_) {
        if (name == event) return true;
    }
    return false;
}

bool is_valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '/' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

namespace {

Read<std::vector<DialogFilter>> read_filters(const Json& v) {
    namespace jr = json_read;
    if (!v.is_array()) return tl::unexpected(jr::invalid_type(v, "a sequence"));
    std::vector<DialogFilter> out;
    for (const auto& f : v) {
        DialogFilter filter;
        auto read =
            jr::read_record(f, "DialogFilter", filter,
                            {
                                jr::field("name", filter.name, &jr::string),
                                jr::field("extensions", filter.extensions, &jr::string_list),
                            });
        if (!read) return tl::unexpected(read.error());
        out.push_back(std::move(*read));
    }
    return out;
}

// The dialog options may come wrapped as {"options": {...}} or as the object itself.
const Json& options_of(const Json& args) {
    if (args.is_object()) {
        auto it = args.find("options");
        if (it != args.end() && it->is_object()) return *it;
    }
    return args;
}

Read<OpenDialogOptions> read_open(const Json& v) {
    namespace jr = json_read;
    OpenDialogOptions o;
    return jr::read_record(v.is_null() ? Json::object() : v, "OpenDialogOptions", o,
                           {
                               jr::optional_field("title", o.title, &jr::string),
                               jr::optional_field("filters", o.filters, &read_filters),
                               jr::optional_field("defaultPath", o.default_path, &jr::string),
                               jr::optional_field("directory", o.directory, &jr::boolean),
                               jr::optional_field("multiple", o.multiple, &jr::boolean),
                           });
}

Read<SaveDialogOptions> read_save(const Json& v) {
    namespace jr = json_read;
    SaveDialogOptions o;
    return jr::read_record(v.is_null() ? Json::object() : v, "SaveDialogOptions", o,
                           {
                               jr::optional_field("title", o.title, &jr::string),
                               jr::optional_field("filters", o.filters, &read_filters),
                               jr::optional_field("defaultPath", o.default_path, &jr::string),
                           });
}

Read<MessageDialogOptions> read_message(const Json& v) {
    namespace jr = json_read;
    MessageDialogOptions o;
    return jr::read_record(v, "MessageDialogOptions", o,
                           {
                               jr::field("message", o.message, &jr::string),
                               jr::optional_field("title", o.title, &jr::string),
                               jr::optional_field("kind", o.kind, &jr::string),
                               jr::optional_field("okLabel", o.ok_label, &jr::string),
                           });
}

}  // namespace

std::optional<CallMessage> read_call_message(std::string_view text) {
    auto parsed = json_read::parse_bounded(text);
    if (!parsed.value.is_object()) return std::nullopt;
    CallMessage m;
    const Json& v = parsed.value;
    if (auto id = v.find("id"); id != v.end() && id->is_number_unsigned()) {
        m.id = id->get<std::uint64_t>();
    }
    if (auto cmd = v.find("cmd"); cmd != v.end() && cmd->is_string()) {
        m.cmd = cmd->get<std::string>();
    }
    // The argument a place in the message belongs to, or "args".
    auto argument_at = [](const json_read::KeyPath& path) {
        const bool under_key = path.size() >= 2 && path[0] == "args" && path[1];
        return under_key ? *path[1] : std::string("args");
    };
    if (parsed.too_deep) {
        m.unreadable =
            UnreadableArgs{argument_at(*parsed.too_deep), std::string(json_read::kTooDeepText)};
        return m;
    }
    if (const auto& dup = parsed.duplicate) {
        // The value kept only one of the two: which one the page meant cannot be told.
        const bool repeated_argument = dup->object.size() == 1 && dup->object[0] == "args";
        m.unreadable = UnreadableArgs{repeated_argument ? dup->key : argument_at(dup->object),
                                      json_text::duplicate_field(dup->key)};
        return m;
    }
    if (auto args = parsed.value.find("args"); args != parsed.value.end() && !args->is_null()) {
        m.args = std::move(*args);
    }
    return m;
}

void Bridge::invoke(std::string_view window_label, bool local_content, std::string command,
                    Json args, Responder responder, std::optional<UnreadableArgs> unreadable) {
    if (command.starts_with("plugin:")) {
        if (!context_.permissions.allows(command, window_label, local_content)) {
            responder.respond(tl::unexpected(not_allowed_text(command)));
            return;
        }
        if (unreadable) {
            const CommandArgs a(command, Json::object());
            responder.respond(tl::unexpected(a.invalid(unreadable->key, unreadable->message)));
            return;
        }
        invoke_builtin(command, std::move(args), std::move(responder));
        return;
    }
    CommandCall call{std::move(command), std::move(args), std::move(responder),
                     std::move(unreadable)};
    if (!dispatcher_.dispatch_command(call)) {
        call.responder.respond(tl::unexpected(not_found_text(call.name)));
    }
}

void Bridge::invoke_builtin(const std::string& command, Json args, Responder responder) {
    const CommandArgs a(command, args);
    if (command == "plugin:app|version") return responder.respond(Json(context_.info.version));
    if (command == "plugin:app|name") return responder.respond(Json(context_.info.product_name));
    if (command == "plugin:app|identifier") {
        return responder.respond(Json(context_.info.identifier));
    }
    if (command == "plugin:event|listen") {
        auto event = a.required_string("event");
        if (!event) return responder.respond(tl::unexpected(event.error()));
        if (!is_valid_event_name(*event)) {
            return responder.respond(tl::unexpected(
                a.invalid("event",
                          "Event name must include only alphanumeric characters, `-`, `/`, `:` "
                          "and `_`.")));
        }
        return responder.respond(Json(listeners_.listen(*event)));
    }
    if (command == "plugin:event|unlisten") {
        auto id = a.required<std::uint64_t>("eventId", json_read::u64);
        if (!id) return responder.respond(tl::unexpected(id.error()));
        listeners_.unlisten(*id);
        return responder.respond(Json(nullptr));
    }
    if (command == "plugin:dialog|open") {
        auto o = read_open(options_of(args));
        if (!o) return responder.respond(tl::unexpected(a.invalid("options", o.error())));
        return dialogs_.open(*o, std::move(responder));
    }
    if (command == "plugin:dialog|save") {
        auto o = read_save(options_of(args));
        if (!o) return responder.respond(tl::unexpected(a.invalid("options", o.error())));
        return dialogs_.save(*o, std::move(responder));
    }
    if (command == "plugin:dialog|message") {
        auto o = read_message(options_of(args));
        if (!o) return responder.respond(tl::unexpected(a.invalid("options", o.error())));
        return dialogs_.message(*o, std::move(responder));
    }
    responder.respond(
        tl::unexpected(fmt::format("Command {} is not available in this desktop shell", command)));
}

}  // namespace ostrel::shell
