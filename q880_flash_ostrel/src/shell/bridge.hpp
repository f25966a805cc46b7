// The one entry of every call the page makes, whichever host delivers it: built-in shell
// commands ("plugin:<plugin>|<command>") pass the permission set and go to the built-ins, the
// program's own commands go to the dispatcher, anything else is "Command {} not found".
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/commands.hpp"
#include "core/host.hpp"
#include "shell/context.hpp"

namespace ostrel::shell {

struct DialogFilter {
    std::string name;
    std::vector<std::string> extensions;
};

struct OpenDialogOptions {
    std::optional<std::string> title;
    std::vector<DialogFilter> filters;
    std::optional<std::string> default_path;
    bool directory = false;
    bool multiple = false;
};

struct SaveDialogOptions {
    std::optional<std::string> title;
    std::vector<DialogFilter> filters;
    std::optional<std::string> default_path;
};

struct MessageDialogOptions {
    std::string message;
    std::optional<std::string> title;
    std::string kind = "info";  // "info", "warning" or "error"
    std::optional<std::string> ok_label;
};

// Native dialogs of a host. Each answers its responder once: the chosen path as text (a list
// with `multiple`), null when cancelled; `message` answers true.
class DialogProvider {
  public:
    virtual ~DialogProvider() = default;
    virtual void open(const OpenDialogOptions& options, Responder responder) = 0;
    virtual void save(const SaveDialogOptions& options, Responder responder) = 0;
    virtual void message(const MessageDialogOptions& options, Responder responder) = 0;
};

// The page's event subscriptions; a host forwards an event only while someone listens to it.
class EventListeners {
  public:
    std::uint64_t listen(std::string event);
    void unlisten(std::uint64_t id);
    bool has_listener(std::string_view event) const;
    // Forgets every subscription (the page that made them is gone).
    void clear();

  private:
    mutable std::mutex mutex_;
    std::map<std::uint64_t, std::string> listeners_;
    std::uint64_t next_id_ = 1;
};

// Event names: letters, digits, '-', '/', ':' and '_'.
bool is_valid_event_name(std::string_view name);

// A call as a host receives it, {"id", "cmd", "args"} (the loopback host's has no id), read
// without recursion and with its nesting bounded.
struct CallMessage {
    std::optional<std::uint64_t> id;
    std::optional<std::string> cmd;
    Json args = Json::object();  // {} when absent or null
    // Set when the message nests too deeply (args is then left empty) or gives a key twice in one
    // object: the key of `args` under which (a repeated argument: that key), or "args". Handed to
    // Bridge::invoke, which refuses the call with the argument error.
    std::optional<UnreadableArgs> unreadable;
};

// None when the text is not a JSON object.
std::optional<CallMessage> read_call_message(std::string_view text);

class Bridge {
  public:
    Bridge(const ShellContext& context, Dispatcher& dispatcher, DialogProvider& dialogs,
           EventListeners& listeners)
        : context_(context), dispatcher_(dispatcher), dialogs_(dialogs), listeners_(listeners) {}

    // `window_label` and `local_content` say where the call came from: the permission set opens
    // built-ins to the window "main" showing the embedded page only. With `unreadable` the
    // arguments could not be read (CallMessage): a command that would run is refused with
    // "invalid args `{key}` for command `{cmd}`: {message}".
    void invoke(std::string_view window_label, bool local_content, std::string command, Json args,
                Responder responder, std::optional<UnreadableArgs> unreadable = std::nullopt);

  private:
    void invoke_builtin(const std::string& command, Json args, Responder responder);

    const ShellContext& context_;
    Dispatcher& dispatcher_;
    DialogProvider& dialogs_;
    EventListeners& listeners_;
};

std::string not_found_text(std::string_view command);

}  // namespace ostrel::shell
