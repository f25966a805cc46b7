/*
 * Carries out the page's update check and the installation, and turns their results into JSON or
 * an error text in Chinese. Both build an Updater from the environment's options and ask it for
 * the current offer. The installation does so while holding the task permit, then compares
 * versions, tests whether this copy can be replaced, downloads, installs and restarts; a failing
 * step returns before the next begins.
 */
#include "ostrel_update/ostrel_update.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/procguard.hpp"

namespace ostrel::ostrel_update {

namespace {

constexpr std::string_view kTaskBusy = "烧录或更新正在进行，请等待当前任务结束";
constexpr std::string_view kForeignFlasher = "检测到外部烧录正在进行，请等待烧录结束";
constexpr std::string_view kVersionChanged = "更新版本已变化，请再次检查";
constexpr std::string_view kForeignDuringDownload = "下载期间开始了外部烧录，请在烧录完成后重试";

std::string check_failed(std::string_view why) {
    return fmt::format("无法检查 Ostrel 更新：{}", why);
}

std::string install_failed(std::string_view why) {
    return fmt::format("无法安装 Ostrel 更新：{}", why);
}

}  // namespace

Json to_json(const OstrelUpdateInfo& info) {
    Json j = Json::object();
    j["current"] = info.current;
    j["available"] = info.available ? Json(*info.available) : Json(nullptr);
    j["notes"] = info.notes ? Json(*info.notes) : Json(nullptr);
    return j;
}

Json progress_value(std::uint64_t received, std::optional<std::uint64_t> total) {
    // The zero test also guards the division below, which rounds down: 299 of 300 gives 99. If
    // more arrives than was announced, 2500 of 2000 gives 125, which is cut to 100.
    if (!total || *total == 0) return Json(nullptr);
    // Packages are capped far below the point where received × 100 could overflow.
    return Json(std::min<std::uint64_t>(100, received * 100 / *total));
}

tl::expected<OstrelUpdateInfo, std::string> check_ostrel_update(const AppHandle& app,
                                                                const UpdateEnvironment& env) {
    auto updater = Updater::setup(env.options(app));
    // Setup errors go out as they are; only errors from check() get the check_failed prefix.
    if (!updater) return tl::unexpected(updater.error());
    auto offer = updater->check();
    if (!offer) return tl::unexpected(check_failed(offer.error()));
    OstrelUpdateInfo info;
    info.current = updater->options().current_version;
    // Two layers: the outer result failing is an error, while an empty offer inside it is a
    // success that leaves both fields unset, so to_json writes null for them.
    if (*offer) {
        info.available = (*offer)->version;
        info.notes = (*offer)->notes;
    }
    return info;
}

tl::expected<void, std::string> install_update(const AppHandle& app, AppState& state,
                                               const std::string& version,
                                               const Channel& on_progress,
                                               const UpdateEnvironment& env) {
    // Held until this returns: every answer gives it back first.
    auto permit = state.task_permit.try_acquire();
    if (!permit) return tl::unexpected(std::string(kTaskBusy));
    // Any returned text counts as a detection; the text itself is not passed on to the page.
    if (env.detect_foreign_flasher()) return tl::unexpected(std::string(kForeignFlasher));
    auto updater = Updater::setup(env.options(app));
    if (!updater) return tl::unexpected(updater.error());
    // Asks the server again, because the offer may have changed since the page's own check.
    auto offer = updater->check();
    if (!offer) return tl::unexpected(check_failed(offer.error()));
    // Exactly the version the page was offered: no trimming, case folding or parsing.
    if (!*offer || (*offer)->version != version) {
        return tl::unexpected(std::string(kVersionChanged));
    }
    // A copy that cannot replace itself learns so before the package is downloaded.
    if (auto ok = updater->check_installable(); !ok) {
        return tl::unexpected(install_failed(ok.error()));
    }
    std::uint64_t received = 0;
    auto package =
        updater->download(**offer, [&](std::uint64_t length, std::optional<std::uint64_t> total) {
            // `length` is the size of one chunk, so the sum is kept here: chunks of 400 and 600
            // out of 2000 send 20, then 50.
            received += length;
            on_progress.send(progress_value(received, total));
        });
    if (!package) {
        return tl::unexpected(fmt::format("下载或校验 Ostrel 更新失败：{}", package.error()));
    }
    // The first answer may be out of date after a long download, so this asks once more before
    // anything is installed.
    if (env.detect_foreign_flasher()) {
        package->clear();
        package->shrink_to_fit();
        return tl::unexpected(std::string(kForeignDuringDownload));
    }
    if (auto ok = updater->install(**offer, *package); !ok) {
        return tl::unexpected(install_failed(ok.error()));
    }
    updater->restart();
    return {};
}

void install(CommandBodies& bodies, UpdateEnvironment env) {
    // Each body captures its own copy of `env`, so it does not depend on the parameter after this
    // function returns.
    bodies.check_ostrel_update = [env](const CommandContext& ctx,
                                       const CommandArgs&) -> CommandResult {
        auto info = check_ostrel_update(ctx.app, env);
        if (!info) return tl::unexpected(info.error());
        return to_json(*info);
    };
    bodies.install_ostrel_update = [env](const CommandContext& ctx,
                                         const CommandArgs& args) -> CommandResult {
        // Both arguments are read before install_update is called, so a bad request fails without
        // taking the permit.
        auto version = args.required_string("version");
        if (!version) return tl::unexpected(version.error());
        auto channel = args.channel("onProgress", ctx.app);
        if (!channel) return tl::unexpected(channel.error());
        auto done = install_update(ctx.app, ctx.state, *version, *channel, env);
        if (!done) return tl::unexpected(done.error());
        return Json(nullptr);
    };
}

}  // namespace ostrel::ostrel_update
