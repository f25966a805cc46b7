// The JSON form of a script (README.md). Strict: an unknown key is an error, so a typo in a
// test's script does not silently change what the device does.
#include <array>
#include <span>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "adb_test_server/server.hpp"

namespace adbtest {

namespace {

using nlohmann::json;

// Carries an error from any depth of the readers below to script_from_json, which catches it and
// returns the message as a value.
struct ScriptError {
    std::string message;
};

// Also checks the type, so callers may use find and contains on the value once this has returned.
void only_keys(const json& obj, std::string_view where, std::span<const std::string_view> keys) {
    if (!obj.is_object()) throw ScriptError{fmt::format("{}: expected an object", where)};
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        bool known = false;
        for (auto k : keys) known = known || it.key() == k;
        if (!known) throw ScriptError{fmt::format("{}: unknown key \"{}\"", where, it.key())};
    }
}

// Only a missing key gives the fallback. A key that is there with an explicit null or another type
// fails the conversion, and the library's exception becomes an error that names the place and the
// key.
template <class T>
T get(const json& obj, std::string_view where, const char* key, T fallback) {
    auto it = obj.find(key);
    if (it == obj.end()) return fallback;
    try {
        return it->get<T>();
    } catch (const json::exception&) {
        throw ScriptError{fmt::format("{}: \"{}\" has the wrong type", where, key)};
    }
}

std::map<std::string, std::string> text_map(const json& obj, std::string_view where,
                                            const char* key) {
    return get(obj, where, key, std::map<std::string, std::string>{});
}

// Has to hold every key read_step looks up, plus "when", which read_commands takes from the same
// object. A field that is read but not listed here would be refused as unknown.
constexpr std::array<std::string_view, 10> kStepKeys = {
    "stdout", "stderr", "exit", "delay_ms",     "drop",
    "vanish", "refuse", "set",  "set_after_ms", "when"};

Step read_step(const json& j, std::string_view where) {
    only_keys(j, where, kStepKeys);
    Step s;
    s.out = get(j, where, "stdout", std::string());
    s.err = get(j, where, "stderr", std::string());
    s.exit_code = get(j, where, "exit", 0);
    s.delay = std::chrono::milliseconds(get(j, where, "delay_ms", 0));
    s.drop = get(j, where, "drop", false);
    s.vanish = get(j, where, "vanish", false);
    s.refuse = get(j, where, "refuse", false);
    s.set = text_map(j, where, "set");
    s.set_after = std::chrono::milliseconds(get(j, where, "set_after_ms", 0));
    return s;
}

// Null stands for a missing "commands" key and gives an empty map; any other non-object is an
// error.
Commands read_commands(const json& j, std::string_view where) {
    Commands out;
    if (j.is_null()) return out;
    if (!j.is_object()) throw ScriptError{fmt::format("{}: expected an object", where)};
    for (auto it = j.begin(); it != j.end(); ++it) {
        // Key "free" at the top level gives the prefix commands "free", so a number for its stdout
        // is reported as: commands "free": "stdout" has the wrong type.
        const std::string at = fmt::format("{} \"{}\"", where, it.key());
        std::vector<Response> responses;
        // One step, or a list of conditional ones tried in order.
        const json list = it.value().is_array() ? it.value() : json::array({it.value()});
        // An empty array still makes an entry, with no responses; pick then finds no match in it
        // and the server goes on to its next source of commands.
        for (const auto& r : list) {
            Response resp;
            resp.step = read_step(r, at);
            resp.when = text_map(r, at, "when");
            responses.push_back(std::move(resp));
        }
        out.emplace(it.key(), std::move(responses));
    }
    return out;
}

Device read_device(const json& j, std::size_t index) {
    const std::string where = fmt::format("devices[{}]", index);
    constexpr std::array<std::string_view, 10> keys = {
        "serial", "state",    "devpath",      "product", "model",
        "device", "features", "transport_id", "vars",    "commands"};
    only_keys(j, where, keys);
    // Asked before get, which would turn a missing serial into an empty string.
    if (!j.contains("serial")) throw ScriptError{where + ": \"serial\" is missing"};
    Device d;
    d.serial = get(j, where, "serial", std::string());
    // The fallback is the value the new Device already holds, so the defaults stay in one place,
    // the type itself.
    d.state = get(j, where, "state", d.state);
    d.devpath = get(j, where, "devpath", d.devpath);
    d.product = get(j, where, "product", std::string());
    d.model = get(j, where, "model", std::string());
    d.device = get(j, where, "device", std::string());
    d.features = get(j, where, "features", d.features);
    // 0 means not given: Server::start replaces it with the device's position, counted from 1.
    d.transport_id = get(j, where, "transport_id", std::uint64_t{0});
    d.vars = text_map(j, where, "vars");
    d.commands = read_commands(j.value("commands", json()), where + " commands");
    return d;
}

}  // namespace

// Parsing runs with exceptions off, so bad syntax shows up as a discarded value, while errors of
// content travel as ScriptError. Callers see both as the error string.
tl::expected<Script, std::string> script_from_json(const std::string& text) {
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded()) return tl::unexpected(std::string("script: not valid JSON"));
    try {
        constexpr std::array<std::string_view, 4> keys = {"devices", "commands", "default",
                                                          "host_delays_ms"};
        only_keys(j, "script", keys);
        Script s;
        if (auto it = j.find("devices"); it != j.end()) {
            if (!it->is_array()) throw ScriptError{"devices: expected an array"};
            for (std::size_t i = 0; i < it->size(); ++i)
                s.devices.push_back(read_device((*it)[i], i));
        }
        s.commands = read_commands(j.value("commands", json()), "commands");
        // Without this key the Script keeps the fallback it was built with.
        if (auto it = j.find("default"); it != j.end()) s.fallback = read_step(*it, "default");
        for (const auto& [req, ms] :
             get(j, "script", "host_delays_ms", std::map<std::string, long long>{})) {
            s.host_delays[req] = std::chrono::milliseconds(ms);
        }
        return s;
    } catch (const ScriptError& e) {
        return tl::unexpected(e.message);
    }
}

}  // namespace adbtest
