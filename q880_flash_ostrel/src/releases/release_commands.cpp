/*
 * Makes the release functions callable as commands and hooks them into the program's start and
 * library. Each command handler turns its arguments into a request, runs the work and wraps the
 * result with as_answer; register_commands ties both handlers and the start-up clean-up to one
 * shared configuration.
 */
#include "releases/release_commands.hpp"

#include <memory>
#include <utility>

#include "releases/firmware_download.hpp"

namespace ostrel::releases {

namespace {

CommandResult online_firmware_catalog_command(const CommandContext& ctx, const CommandArgs&,
                                              const CatalogConfig& config) {
    return as_answer(online_firmware_catalog(ctx.app, config));
}

CommandResult download_online_firmware_command(const CommandContext& ctx, const CommandArgs& args,
                                               const CatalogConfig& config) {
    DownloadRequest request;
    for (auto [key, out] :
         {std::pair{"release", &request.release}, std::pair{"appKey", &request.app_key},
          std::pair{"sha256", &request.sha256}}) {
        // The first missing or unusable argument ends the command with its own error, before any
        // network work.
        auto value = args.required_string(key);
        if (!value) return tl::unexpected(value.error());
        *out = std::move(*value);
    }
    // The progress lambda refers to this local channel, which is sound because download_firmware
    // calls it only before returning.
    auto channel = args.channel("onProgress", ctx.app);
    if (!channel) return tl::unexpected(channel.error());
    // A send that fails (the page dropped the channel) does not stop the download.
    return as_answer(download_firmware(
        ctx.app, config, request, [&](std::uint64_t received) { channel->send(Json(received)); }));
}

}  // namespace

void register_commands(CommandRegistry& registry, const CatalogConfig& config) {
    registry.library().list_cached_downloads = [](const AppHandle& app) {
        return list_cached_downloads(app);
    };
    // A copy owned jointly by the handlers, so they do not depend on the caller's config staying
    // alive.
    auto shared = std::make_shared<const CatalogConfig>(config);
    registry.at_start("remove_abandoned_downloads", [shared](const AppHandle& app) {
        // When the cache folder cannot be located, the clean-up is skipped silently.
        if (auto dir = firmware_cache_dir(shared->local_data(app))) {
            remove_abandoned_downloads(*dir);
        }
    });
    registry.add("online_firmware_catalog", Runs::Task,
                 with_config(shared, &online_firmware_catalog_command));
    registry.add("download_online_firmware", Runs::Task,
                 with_config(shared, &download_online_firmware_command));
}

}  // namespace ostrel::releases
