/*
 * Carries a page call from raw text to an answer. read_call_message turns the text into a
 * CallMessage, and Bridge::invoke then routes it: names starting with "plugin:" pass the
 * permission check and reach invoke_builtin, the others go to the dispatcher. The Responder is
 * moved along that path, and whichever step ends the call answers it or hands it on. Dialog
 * options are read into structs before a provider sees them, and event subscriptions live in
 * EventListeners behind a mutex.
 */
#include "shell/bridge.hpp"

#include <array>

#include <fmt/format.h>

#include "core/command_args.hpp"
#include "core/json_read.hpp"

namespace ostrel::shell {

using json_read::Read;

std::string not_found_text(std::string_view command) {
    return fmt::format("Command {} not found", command);
}

// Each call gets its own id, even for an event already listened to, so two subscriptions to one
// event need two unlisten calls before has_listener turns false.
std::uint64_t EventListeners::listen(std::string event) {
    std::lock_guard lock(mutex_);
    const auto id = next_id_++;
    listeners_.emplace(id, std::move(event));
    return id;
}

void EventListeners::unlisten(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    // Erasing an id that is not there does nothing, so a repeated unlisten is harmless.
    listeners_.erase(id);
}

void EventListeners::clear() {
    std::lock_guard lock(mutex_);
    // next_id_ keeps counting, so a late unlisten from the previous page cannot hit a subscription
    // of the new one.
    listeners_.clear();
}

bool EventListeners::has_listener(std::string_view event) const {
    std::lock_guard lock(mutex_);
    // The map is keyed by id, so finding a name means walking through the subscriptions.
    for (const auto& [id, name] : listeners_) {
        if (name == event) return true;
    }
    return false;
}

// The ranges are spelled out so that the locale plays no part. "serial:log-1" passes; "a.b", a
// name with a space and the empty name do not.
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

// The first filter that cannot be read fails the whole list; no partial list is returned.
Read<std::vector<DialogFilter>> read_filters(const Json& v) {
    if (!v.is_array()) return tl::unexpected(json_read::invalid_type(v, "a sequence"));
    std::vector<DialogFilter> out;
    for (const auto& f : v) {
        DialogFilter filter;
        // The readers write into this pass's `filter` by reference, so read_struct has to run
        // before the filter is moved into the list.
        const std::array<json_read::Field, 2> fields{{
            {"name", true,
             [&](const Json& j) -> Read<void> {
                 auto r = json_read::string(j);
                 if (!r) return tl::unexpected(r.error());
                 filter.name = *r;
                 return {};
             }},
            {"extensions", true,
             [&](const Json& j) -> Read<void> {
                 auto r = json_read::string_list(j);
                 if (!r) return tl::unexpected(r.error());
                 filter.extensions = *r;
                 return {};
             }},
        }};
        if (auto r = json_read::read_struct(f, "DialogFilter", fields); !r) {
            return tl::unexpected(r.error());
        }
        out.push_back(std::move(filter));
    }
    return out;
}

// The returned field keeps a reference to `target`, so it may be used only while that variable
// lives. The read_* functions below build their fields over their own locals and use them up
// before returning.
json_read::Field opt_string(std::string_view key, std::optional<std::string>& target) {
    return {key, false, [&target](const Json& j) -> Read<void> {
                auto r = json_read::string(j);
                if (!r) return tl::unexpected(r.error());
                target = *r;
                return {};
            }};
}

json_read::Field opt_bool(std::string_view key, bool& target) {
    return {key, false, [&target](const Json& j) -> Read<void> {
                auto r = json_read::boolean(j);
                if (!r) return tl::unexpected(r.error());
                target = *r;
                return {};
            }};
}

// The target is replaced only after the whole list has been read, so a bad filter leaves it as it
// was.
json_read::Field opt_filters(std::vector<DialogFilter>& target) {
    return {"filters", false, [&target](const Json& j) -> Read<void> {
                auto r = read_filters(j);
                if (!r) return tl::unexpected(r.error());
                target = *r;
                return {};
            }};
}

// The dialog options may come wrapped as {"options": {...}} or as the object itself.
const Json& options_of(const Json& args) {
    // {"options": {"title": "A"}} and {"title": "A"} both yield {"title": "A"}. An "options" that
    // is not an object does not count as a wrapper. The result refers into `args`, which must
    // outlive it.
    if (args.is_object()) {
        auto it = args.find("options");
        if (it != args.end() && it->is_object()) return *it;
    }
    return args;
}

Read<OpenDialogOptions> read_open(const Json& v) {
    OpenDialogOptions o;
    const std::vector<json_read::Field> fields{opt_string("title", o.title), opt_filters(o.filters),
                                               opt_string("defaultPath", o.default_path),
                                               opt_bool("directory", o.directory),
                                               opt_bool("multiple", o.multiple)};
    // Null stands for an empty object, so a call without options gets the defaults.
    if (auto r =
            json_read::read_struct(v.is_null() ? Json::object() : v, "OpenDialogOptions", fields);
        !r) {
        return tl::unexpected(r.error());
    }
    return o;
}

Read<SaveDialogOptions> read_save(const Json& v) {
    SaveDialogOptions o;
    const std::vector<json_read::Field> fields{opt_string("title", o.title), opt_filters(o.filters),
                                               opt_string("defaultPath", o.default_path)};
    if (auto r =
            json_read::read_struct(v.is_null() ? Json::object() : v, "SaveDialogOptions", fields);
        !r) {
        return tl::unexpected(r.error());
    }
    return o;
}

Read<MessageDialogOptions> read_message(const Json& v) {
    MessageDialogOptions o;
    // opt_string fills an optional, while o.kind is a plain string with a default. Reading into
    // this local first lets an absent kind keep "info".
    std::optional<std::string> kind;
    const std::vector<json_read::Field> fields{{"message", true,
                                                [&](const Json& j) -> Read<void> {
                                                    auto r = json_read::string(j);
                                                    if (!r) return tl::unexpected(r.error());
                                                    o.message = *r;
                                                    return {};
                                                }},
                                               opt_string("title", o.title),
                                               opt_string("kind", kind),
                                               opt_string("okLabel", o.ok_label)};
    // Null is not replaced by an empty object here, unlike in the open and save readers, since a
    // message box needs its text.
    if (auto r = json_read::read_struct(v, "MessageDialogOptions", fields); !r) {
        return tl::unexpected(r.error());
    }
    if (kind) o.kind = *kind;
    return o;
}

}  // namespace

std::optional<CallMessage> read_call_message(std::string_view text) {
    auto parsed = json_read::parse_bounded(text);
    if (!parsed.value.is_object()) return std::nullopt;
    CallMessage m;
    const Json& v = parsed.value;
    // The id and the command are taken before any problem with the arguments is looked at, so that
    // a refused call can still be matched to its id. A negative or textual id counts as absent.
    if (auto id = v.find("id"); id != v.end() && id->is_number_unsigned()) {
        m.id = id->get<std::uint64_t>();
    }
    if (auto cmd = v.find("cmd"); cmd != v.end() && cmd->is_string()) {
        m.cmd = cmd->get<std::string>();
    }
    // The argument a place in the message belongs to, or "args".
    auto argument_at = [](const json_read::KeyPath& path) {
        // The path args, options, filters belongs to the argument "options"; the path args alone,
        // or one outside args, gives "args". The second step may also hold no key, hence the test
        // on path[1].
        const bool under_key = path.size() >= 2 && path[0] == "args" && path[1];
        return under_key ? *path[1] : std::string("args");
    };
    // Depth is checked before duplicates, so a message with both problems reports the nesting.
    if (parsed.too_deep) {
        m.unreadable =
            UnreadableArgs{argument_at(*parsed.too_deep), std::string(json_read::kTooDeepText)};
        return m;
    }
    // For {"args": {"port": 1, "port": 2}} the enclosing object is args itself, so "port" is
    // blamed. A title given twice inside options blames "options", with the message naming title.
    // In both cases args stays empty.
    if (const auto& dup = parsed.duplicate) {
        // The value kept only one of the two: which one the page meant cannot be told.
        const bool repeated_argument = dup->object.size() == 1 && dup->object[0] == "args";
        m.unreadable = UnreadableArgs{repeated_argument ? dup->key : argument_at(dup->object),
                                      json_read::duplicate_field(dup->key)};
        return m;
    }
    if (auto args = parsed.value.find("args"); args != parsed.value.end() && !args->is_null()) {
        // Moves the arguments out of the parsed document; the id and the command were copied
        // before.
        m.args = std::move(*args);
    }
    return m;
}

void Bridge::invoke(std::string_view window_label, bool local_content, std::string command,
                    Json args, Responder responder, std::optional<UnreadableArgs> unreadable) {
    if (command.starts_with("plugin:")) {
        // Permission comes before the state of the arguments, so a caller that is not allowed gets
        // the same refusal whether or not its arguments could be read.
        if (!context_.permissions.allows(command, window_label, local_content)) {
            responder.respond(tl::unexpected(not_allowed_text(command)));
            return;
        }
        if (unreadable) {
            // Built over an empty object, only to word the refusal.
            const CommandArgs a(command, Json::object());
            responder.respond(tl::unexpected(a.invalid(unreadable->key, unreadable->message)));
            return;
        }
        invoke_builtin(command, std::move(args), std::move(responder));
        return;
    }
    // Unreadable arguments travel inside the call instead of being refused here, so an unknown
    // command is still answered as not found.
    CommandCall call{std::move(command), std::move(args), std::move(responder),
                     std::move(unreadable)};
    // The name and the responder are used again after a false result, so dispatch_command must
    // leave the call intact whenever it returns false.
    if (!dispatcher_.dispatch_command(call)) {
        call.responder.respond(tl::unexpected(not_found_text(call.name)));
    }
}

// Each branch either answers the responder or hands it to the dialog provider, and then returns. A
// new branch that forgets the return would run on into the refusal at the end.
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
        // The page gets the subscription id as its answer and passes it back as "eventId" to
        // unlisten.
        return responder.respond(Json(listeners_.listen(*event)));
    }
    if (command == "plugin:event|unlisten") {
        auto id = a.required<std::uint64_t>("eventId", json_read::u64);
        if (!id) return responder.respond(tl::unexpected(id.error()));
        listeners_.unlisten(*id);
        // An id that is already gone is answered with null as well.
        return responder.respond(Json(nullptr));
    }
    if (command == "plugin:dialog|open") {
        auto o = read_open(options_of(args));
        if (!o) return responder.respond(tl::unexpected(a.invalid("options", o.error())));
        // The options are a local passed by reference, so a provider that answers after returning
        // must copy what it still needs. The same holds for save and message.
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
    // Reached by a "plugin:" command that the permission set allows but that has no branch above.
    responder.respond(
        tl::unexpected(fmt::format("Command {} is not available in this desktop shell", command)));
}

}  // namespace ostrel::shell
