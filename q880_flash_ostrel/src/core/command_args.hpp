// The arguments of one command call, read key by key with the bridge's error texts:
// "command {} missing required key {}" and "invalid args `{}` for command `{}`: {}".
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/host.hpp"
#include "core/json.hpp"
#include "core/json_read.hpp"

namespace ostrel {

// Why a path argument holding a NUL byte is refused: the system's calls would end the path there
// and work on another file.
inline constexpr std::string_view kNulInPathText = json_read::kNulInPathText;

// Arguments that a host could not hand over as the page sent them (nested too deeply, a key given
// twice): the argument key under which, or "args", and the reader's text. A call that would run
// is refused with the argument error instead.
struct UnreadableArgs {
    std::string key;
    std::string message;
};

template <class T>
using Reader = std::function<json_read::Read<T>(const Json&)>;

class CommandArgs {
  public:
    CommandArgs(std::string command, Json args)
        : command_(std::move(command)), args_(std::move(args)) {}

    const std::string& command() const { return command_; }
    const Json& raw() const { return args_; }

    // A key that must be present (null is a value of the wrong shape for most readers).
    template <class T>
    tl::expected<T, std::string> required(std::string_view key, const Reader<T>& read) const {
        const Json* v = find(key);
        if (v == nullptr) {
            return tl::unexpected(fmt::format("command {} missing required key {}", command_, key));
        }
        auto r = read(*v);
        if (!r) return tl::unexpected(invalid(key, r.error()));
        return std::move(*r);
    }

    // A key that may be missing or null (both: none).
    template <class T>
    tl::expected<std::optional<T>, std::string> optional(std::string_view key,
                                                         const Reader<T>& read) const {
        const Json* v = find(key);
        if (v == nullptr || v->is_null()) return std::optional<T>();
        auto r = read(*v);
        if (!r) return tl::unexpected(invalid(key, r.error()));
        return std::optional<T>(std::move(*r));
    }

    tl::expected<std::string, std::string> required_string(std::string_view key) const {
        return required<std::string>(key, json_read::string);
    }
    tl::expected<std::optional<std::string>, std::string> optional_string(
        std::string_view key) const {
        return optional<std::string>(key, json_read::string);
    }
    // A path argument: a text, read with the bridge's texts. One holding a NUL byte is refused
    // with the command's own failure text: `failure_prefix` (such as "保存文件失败: ") followed
    // by kNulInPathText.
    tl::expected<std::filesystem::path, std::string> required_path(
        std::string_view key, std::string_view failure_prefix) const;
    tl::expected<std::optional<std::filesystem::path>, std::string> optional_path(
        std::string_view key, std::string_view failure_prefix) const;
    // A channel argument: {"__channel": <id>}.
    tl::expected<Channel, std::string> channel(std::string_view key, const AppHandle& app) const;

    std::string invalid(std::string_view key, std::string_view message) const {
        return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, message);
    }

  private:
    const Json* find(std::string_view key) const {
        if (!args_.is_object()) return nullptr;
        auto it = args_.find(key);
        return it == args_.end() ? nullptr : &*it;
    }

    std::string command_;
    Json args_;
};

}  // namespace ostrel
