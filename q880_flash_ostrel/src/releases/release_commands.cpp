#include "releases/release_commands.hpp"

#include "releases/firmware_download.hpp"

namespace ostrel::releases {

void register_commands(CommandRegistry& registry, const CatalogConfig& config) {
    registry.library().list_cached_downloads = [](const AppHandle& app) {
        return list_cached_downloads(app);
    };
    registry.add("online_firmware_catalog", Runs::Task,
                 [config](const CommandContext& ctx, const CommandArgs&) -> CommandResult {
                     auto catalog = online_firmware_catalog(ctx.app, config);
                     if (!catalog) return tl::unexpected(catalog.error());
                     return to_json(*catalog);
                 });
    registry.add("download_online_firmware", Runs::Task,
                 [config](const CommandContext& ctx, const CommandArgs& args) -> CommandResult {
                     DownloadRequest request;
                     for (auto [key, out] : {std::pair{"release", &request.release},
                                             std::pair{"appKey", &request.app_key},
                                             std::pair{"sha256", &request.sha256}}) {
                         auto value = args.required_string(key);
                         if (!value) return tl::unexpected(value.error());
                         *out = std::move(*value);
                     }
                     auto channel = args.channel("onProgress", ctx.app);
                     if (!channel) return tl::unexpected(channel.error());
                     // A send that fails (the page dropped the channel) does not stop the download.
                     auto done = download_firmware(
                         ctx.app, config, request,
                         [&](std::uint64_t received) { channel->send(Json(received)); });
                     if (!done) return tl::unexpected(done.error());
                     return Json(nullptr);
                 });
}

}  // namespace ostrel::releases
