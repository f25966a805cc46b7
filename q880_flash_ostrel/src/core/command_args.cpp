#include "core/command_args.hpp"

namespace ostrel {

tl::expected<Channel, std::string> CommandArgs::channel(std::string_view key,
                                                        const AppHandle& app) const {
    auto id = required<std::uint64_t>(key, [](const Json& v) -> json_read::Read<std::uint64_t> {
        if (!v.is_object() || !v.contains("__channel")) {
            return tl::unexpected(json_read::invalid_type(v, "a channel {\"__channel\": id}"));
        }
        return json_read::u64(v["__channel"]);
    });
    if (!id) return tl::unexpected(id.error());
    return app.channel(*id);
}

}  // namespace ostrel
