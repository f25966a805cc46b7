/*
 * Runs a self-update in steps that the caller drives: ask the endpoints for a manifest, download
 * the offered package, put it in place, then start the new program. Updater::setup checks the
 * options and fills in the install functions that were left empty, so the later steps can call
 * them without a test. No step records its result in the Updater: the caller carries the offer
 * from check to download, and the offer with the bytes to install. Nothing here enforces the
 * order, so asking check_installable before a download is up to the caller. The free functions
 * supply the real process hooks and options, and clear what an interrupted install left.
 */
#include "ostrel_update/updater.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "core/build_settings.hpp"
#include "core/procguard.hpp"
#include "core/text.hpp"
#include "ostrel_update/minisign.hpp"
#include "ostrel_update/package_install.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace ostrel::ostrel_update {

namespace {

std::string user_agent(const std::string& version) {
    return fmt::format("q880-flash-ostrel-updater/{}", version);
}

bool is_success(long status) {
    return status >= 200 && status <= 299;
}

}  // namespace

ProcessHooks production_process_hooks() {
    ProcessHooks hooks;
    hooks.exec = [](const std::filesystem::path& program) {
        // What the exit hook does at a normal end: the registered children go first.
        kill_all_children();
        // Replacing the process image discards whatever stdio still holds in its buffers, so it is
        // written out first.
        std::fflush(nullptr);
        return std::optional<std::string>(platform::replace_process(program, {}));
    };
    hooks.exit = [](int code) {
        std::fflush(nullptr);
        // Skips atexit handlers and static destructors, and need not flush stdio, hence the flush
        // before it.
        std::_Exit(code);
    };
    return hooks;
}

// Stops at the first bad endpoint. An empty list passes here; setup refuses it separately.
tl::expected<void, std::string> check_updater_config(const UpdaterConfig& config) {
    for (const auto& endpoint : config.endpoints) {
        if (auto ok = check_absolute_url(endpoint); !ok) return ok;
        if (!ascii_iequals(std::string_view(endpoint).substr(0, 8), "https://")) {
            return tl::unexpected(std::string(
                "The configured updater endpoint must use a secure protocol like `https`."));
        }
    }
    return {};
}

void remove_interrupted_update_leftovers() {
    const auto prefix = running_install_prefix();
    // Stops unless the copy was installed from the kind of archive this updater installs, so a
    // copy of another kind has nothing removed beside it.
    if (prefix.empty() || read_package_kind(prefix) != build_settings::kUpdateArchiveKind) return;
    remove_abandoned_staging(prefix);
}

UpdaterOptions production_updater_options(const AppHandle& app) {
    UpdaterOptions o;
    o.config = app.info().updater;
    o.current_version = app.info().version;
    o.install_prefix = running_install_prefix();
    o.words.target = std::string(build_settings::kUpdateTarget);
    o.words.arch = std::string(build_settings::kUpdateArch);
    // Read from the installed copy, unlike the target and architecture, which are fixed at build
    // time. It can therefore differ from archive_kind, and check relies on that difference to
    // explain a refusal.
    o.words.bundle_type = read_package_kind(o.install_prefix);
    o.archive_kind = std::string(build_settings::kUpdateArchiveKind);
    o.process = production_process_hooks();
    return o;
}

tl::expected<Updater, std::string> Updater::setup(UpdaterOptions options) {
    if (auto ok = check_updater_config(options.config); !ok) return tl::unexpected(ok.error());
    if (options.config.endpoints.empty()) {
        return tl::unexpected(std::string("Updater does not have any endpoints set."));
    }
    auto current = SemVer::parse(options.current_version);
    if (!current) return tl::unexpected(current.error());
    auto client = http::Client::build(options.http);
    if (!client) return tl::unexpected(client.error());
    if (!options.check_installable) {
        // The prefix and kind are captured by value because options is moved into the Updater
        // below; a reference to it would dangle once setup returns.
        options.check_installable = [prefix = options.install_prefix, kind = options.archive_kind] {
            return check_install_prefix(prefix, kind);
        };
    }
    if (!options.install_package) {
        options.install_package = [prefix = options.install_prefix, kind = options.archive_kind](
                                      std::span<const std::uint8_t> b, std::string_view version) {
            return install_package_archive(b, prefix, kind, version);
        };
    }
    return Updater(std::move(options), std::move(*current), std::move(*client));
}

// Asks the endpoints in order and settles on the first manifest that can be read, even if its
// version is not newer; later endpoints serve only as fallbacks.
tl::expected<std::optional<OfferedUpdate>, std::string> Updater::check() {
    std::optional<std::string> last_error;
    std::optional<UpdateManifest> manifest;
    for (const auto& endpoint : options_.config.endpoints) {
        auto url = update_request_url(endpoint, options_.current_version, options_.words);
        if (!url) return tl::unexpected(url.error());
        http::Request request;
        request.url = *url;
        request.headers = {{"Accept", "application/json"},
                           {"User-Agent", user_agent(options_.current_version)}};
        // Error statuses are left to the head callback, which turns them into a move to the next
        // endpoint.
        request.refuse_error_status = false;
        bool no_content = false;
        bool skipped = false;
        std::string body;
        auto got = client_.get(
            request,
            [&](const http::Head& head) {
                no_content = head.status == 204;
                skipped = !is_success(head.status);
                return !no_content && !skipped;
            },
            [&](std::span<const char> chunk) {
                body.append(chunk.data(), chunk.size());
                return true;
            });
        // 204: nothing to offer, and no other endpoint is asked.
        if (no_content) return std::optional<OfferedUpdate>();
        // These flags are looked at before the transfer's result, because the callback itself cut
        // the body short. A skipped status leaves last_error alone: if every endpoint answers 500,
        // the general message at the end is returned.
        if (skipped) continue;
        if (!got) {
            // Only a failed request moves on to the next endpoint; a failure of another kind, like
            // a body that is not JSON, ends the whole check.
            if (got.error().kind == http::FailureKind::request) {
                last_error = got.error().text;
                continue;
            }
            return tl::unexpected(
                fmt::format("error reading the response body: {}", got.error().text));
        }
        Json json;
        try {
            json = Json::parse(body);
        } catch (const std::exception& e) {
            return tl::unexpected(fmt::format("error decoding response body: {}", e.what()));
        }
        auto read = read_update_manifest(json);
        if (!read) {
            last_error = read.error();
            continue;
        }
        manifest = std::move(*read);
        // Without this, a failure of an earlier endpoint would be returned below although a later
        // one gave a manifest.
        last_error.reset();
        break;
    }
    if (last_error) return tl::unexpected(*last_error);
    if (!manifest) {
        return tl::unexpected(std::string("Could not fetch a valid release JSON from the remote"));
    }
    auto offer = offered_update(*manifest, current_, options_.words);
    // A copy that the update archive cannot replace finds no entry of its own kind: say why it
    // is not offered rather than which platform keys are missing.
    if (!offer && options_.words.bundle_type != options_.archive_kind) {
        return tl::unexpected(
            fmt::format("version {} is available, but {}", manifest->version.to_string(),
                        package_kind_refusal(options_.install_prefix, options_.words.bundle_type)));
    }
    return offer;
}

tl::expected<std::vector<std::uint8_t>, std::string> Updater::download(
    const OfferedUpdate& offer, const ChunkProgress& progress) {
    const std::uint64_t cap = options_.max_package_bytes;
    constexpr std::uint64_t kMiB = 1024 * 1024;
    // A cap of 536870912 bytes reads "512 MiB"; one of 1500000 is no whole number of MiB and is
    // given in bytes.
    const std::string too_large =
        cap % kMiB == 0
            ? fmt::format("the update package is larger than the limit of {} MiB", cap / kMiB)
            : fmt::format("the update package is larger than the limit of {} bytes", cap);
    std::vector<std::uint8_t> package;
    std::optional<std::uint64_t> total;
    std::optional<std::string> refused;
    http::Request request;
    request.url = offer.download_url;
    request.headers = {{"Accept", "application/octet-stream"},
                       {"User-Agent", user_agent(options_.current_version)}};
    auto got = client_.get(
        request,
        [&](const http::Head& head) {
            if (!is_success(head.status)) {
                refused = http::status_error_text(head, request.url);
                return false;
            }
            total = head.content_length;
            // An announced size over the cap is refused before any of the body is taken, which
            // also bounds the reserve below.
            if (total && *total > cap) {
                refused = too_large;
                return false;
            }
            if (total) package.reserve(static_cast<std::size_t>(*total));
            return true;
        },
        [&](std::span<const char> chunk) {
            // Counts what really arrives, as the total may be missing or wrong. The stored size
            // never exceeds the cap, so the subtraction cannot wrap: with a cap of 100 and 90
            // held, a chunk of 10 is taken and one of 11 refused.
            if (chunk.size() > cap - package.size()) {
                refused = too_large;
                return false;
            }
            const auto* p = reinterpret_cast<const std::uint8_t*>(chunk.data());
            package.insert(package.end(), p, p + chunk.size());
            if (progress) progress(chunk.size(), total);
            return true;
        });
    // A reason set by a callback comes first, since it says more than the client's text for a
    // stopped transfer.
    if (!got) return tl::unexpected(refused ? *refused : got.error().text);
    // The signature covers the whole package, so it can be checked only now; progress may have
    // reported every byte and the download still fail.
    if (auto ok = verify_package(options_.config.pubkey, offer.signature, package); !ok) {
        return tl::unexpected(ok.error());
    }
    return package;
}

tl::expected<void, std::string> Updater::check_installable() const {
    return options_.check_installable();
}

tl::expected<void, std::string> Updater::install(const OfferedUpdate& offer,
                                                 std::span<const std::uint8_t> package) {
    // The bytes come back from the caller, so they are checked against the offer's signature again
    // before anything is replaced.
    if (auto ok = verify_package(options_.config.pubkey, offer.signature, package); !ok) {
        return tl::unexpected(ok.error());
    }
    return options_.install_package(package, offer.version);
}

void Updater::restart() {
    const auto program = options_.install_prefix / std::string(kProgramPath);
    // A value here is the reason the start failed. The production hook has killed the registered
    // children by then, so the process ends with code 1 rather than carrying on without them.
    if (auto why = options_.process.exec(program)) {
        std::fprintf(stderr, "cannot start %s: %s\n", program.c_str(), why->c_str());
        options_.process.exit(1);
    }
}

}  // namespace ostrel::ostrel_update
