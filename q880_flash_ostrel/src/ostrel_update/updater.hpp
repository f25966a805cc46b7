// The self-updater: set up from the updater configuration, it checks the update endpoint,
// downloads an offered package with its signature checked, installs it and restarts the
// program. Each command sets one up for the call and drops it when it answers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/host.hpp"
#include "ostrel_update/update_manifest.hpp"
#include "releases/http_client.hpp"

namespace ostrel::ostrel_update {

inline constexpr std::uint64_t kMaxPackageBytes = 512ull * 1024 * 1024;

// How the program ends and starts again; tests replace both to watch them.
struct ProcessHooks {
    // Replaces this process with `program` (after the exit hook's work: the registered children
    // are killed first). The real one returns only on failure, with the reason.
    std::function<std::optional<std::string>(const std::filesystem::path& program)> exec;
    // Ends the process with `code`.
    std::function<void(int code)> exit;
};
ProcessHooks production_process_hooks();

struct UpdaterOptions {
    UpdaterConfig config;
    std::string current_version;  // the program's version, "1.1.0"
    PlatformWords words;
    // No whole-request time-out (a large package on a slow line may take long), but a stall
    // limit and a low-speed limit, so neither a silent nor a dripping server can hold an
    // installation (and the task permit) for ever.
    http::ClientOptions http{.connect_timeout = std::chrono::milliseconds(10'000),
                             .total_timeout = std::nullopt,
                             .stall_limit = std::chrono::seconds(60),
                             .low_speed = http::ClientOptions::LowSpeed{
                                 .bytes_per_second = 1024, .window = std::chrono::seconds(60)}};
    std::uint64_t max_package_bytes = kMaxPackageBytes;
    // Where the running copy is installed, and the word its archive carries.
    std::filesystem::path install_prefix;
    std::string archive_kind;
    // Whether this copy can replace itself at all, asked before the download; the archive
    // install's own test unless a test replaces it.
    std::function<tl::expected<void, std::string>()> check_installable;
    // Puts verified package bytes, which must hold `version`, in place; the archive install
    // unless a test replaces it.
    std::function<tl::expected<void, std::string>(std::span<const std::uint8_t>,
                                                  std::string_view version)>
        install_package;
    ProcessHooks process;
};

// The configuration as the updater loads it: every endpoint must be an https address.
tl::expected<void, std::string> check_updater_config(const UpdaterConfig& config);

// Removes what an update of the running copy left beside it when it was killed mid-install;
// only an archive install is looked at. Runs at start, away from the window's thread.
void remove_interrupted_update_leftovers();

// The options of the shipped program: the application's configuration and version, this
// build's platform words, the running install.
UpdaterOptions production_updater_options(const AppHandle& app);

class Updater {
  public:
    // Fails with "Updater does not have any endpoints set." for an empty endpoint list.
    static tl::expected<Updater, std::string> setup(UpdaterOptions options);

    // None: no newer version offered (a 204, or a version not above the current one).
    tl::expected<std::optional<OfferedUpdate>, std::string> check();

    // Called once per received chunk with its length and the announced total, if any.
    using ChunkProgress = std::function<void(std::uint64_t length, std::optional<std::uint64_t>)>;
    // The whole package in memory, its signature verified.
    tl::expected<std::vector<std::uint8_t>, std::string> download(const OfferedUpdate& offer,
                                                                  const ChunkProgress& progress);
    // Whether the running copy could be replaced: a copy of another package kind, or one in
    // a folder this user cannot write, is refused before anything is downloaded.
    tl::expected<void, std::string> check_installable() const;
    // Checks the signature again, then puts the package in place; the package must hold the
    // offered version.
    tl::expected<void, std::string> install(const OfferedUpdate& offer,
                                            std::span<const std::uint8_t> package);
    // Starts the installed program in place of this one; returns only if that failed, after
    // the exit hook has run.
    void restart();

    const UpdaterOptions& options() const { return options_; }

  private:
    Updater(UpdaterOptions options, SemVer current, http::Client client)
        : options_(std::move(options)), current_(std::move(current)), client_(std::move(client)) {}
    UpdaterOptions options_;
    SemVer current_;
    http::Client client_;
};

}  // namespace ostrel::ostrel_update
