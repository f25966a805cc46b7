/*
 * Adds the path and channel readers to the plain ones of the header. Each first reads its value
 * through the generic readers, whose error texts already name the command and key and are passed
 * on unchanged, and then converts it.
 */
#include "core/command_args.hpp"

#include "core/text.hpp"

namespace ostrel {

namespace {
tl::expected<std::filesystem::path, std::string> checked_path(std::string text,
                                                              std::string_view failure_prefix) {
    // Checked before the path is built, while the text still has its full length.
    if (has_nul(text)) return tl::unexpected(fmt::format("{}{}", failure_prefix, kNulInPathText));
    return std::filesystem::path(std::move(text));
}
}  // namespace

tl::expected<std::filesystem::path, std::string> CommandArgs::required_path(
    std::string_view key, std::string_view failure_prefix) const {
    auto text = required_string(key);
    if (!text) return tl::unexpected(text.error());
    return checked_path(std::move(*text), failure_prefix);
}

tl::expected<std::optional<std::filesystem::path>, std::string> CommandArgs::optional_path(
    std::string_view key, std::string_view failure_prefix) const {
    auto text = optional_string(key);
    if (!text) return tl::unexpected(text.error());
    // Missing and null both arrive here as an empty inner optional, which is a success without a
    // path; only a wrong shape or a NUL is an error.
    if (!*text) return std::optional<std::filesystem::path>();
    auto path = checked_path(std::move(**text), failure_prefix);
    if (!path) return tl::unexpected(path.error());
    return std::optional<std::filesystem::path>(std::move(*path));
}

tl::expected<Channel, std::string> CommandArgs::channel(std::string_view key,
                                                        const AppHandle& app) const {
    auto id = required<std::uint64_t>(key, [](const Json& v) -> json_read::Read<std::uint64_t> {
        // Both tests precede the lookup, which relies on an object holding the key. {"__channel":
        // 7} yields channel 7; a bare 7 is refused, and the enclosing reader wraps that message
        // with the argument's key.
        if (!v.is_object() || !v.contains("__channel")) {
            return tl::unexpected(json_read::invalid_type(v, "a channel {\"__channel\": id}"));
        }
        return json_read::u64(v["__channel"]);
    });
    if (!id) return tl::unexpected(id.error());
    return app.channel(*id);
}

}  // namespace ostrel
