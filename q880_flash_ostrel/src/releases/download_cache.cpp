/*
 * Locates the download cache and tells from the disk alone what it holds. Each entry is a folder
 * named by its image's SHA-256, with an entry manifest and the image file inside. Listing feeds
 * names from readdir through cache_entries, which keeps those is_cache_entry_dir accepts;
 * is_image_downloaded goes straight to one entry instead.
 */
#include "releases/download_cache.hpp"

#include <dirent.h>
#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

namespace ostrel::releases {

namespace fs = std::filesystem;

namespace {

bool is_regular_file_following_links(const fs::path& p) {
    std::error_code ec;
    const auto st = fs::status(p, ec);
    return !ec && fs::is_regular_file(st);
}

bool is_entry_name(std::string_view name) {
    return name.size() == 64 && std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace

LocalDataDir app_local_data_dir(const AppHandle& app) {
    // GLib owns this string, so it is not freed here.
    const gchar* data = g_get_user_data_dir();
    const auto& identifier = app.info().identifier;
    // An empty identifier would put the cache directly into the user's shared data folder.
    if (data == nullptr || identifier.empty()) return tl::unexpected(std::string("unknown path"));
    fs::path dir(data);
    if (!dir.is_absolute()) return tl::unexpected(std::string("unknown path"));
    return dir / identifier;
}

tl::expected<fs::path, std::string> firmware_cache_dir(const LocalDataDir& local) {
    if (!local) return tl::unexpected("无法定位固件下载目录：" + local.error());
    return *local / kCacheFolderName;
}

tl::expected<fs::path, std::string> firmware_cache_dir(const AppHandle& app) {
    return firmware_cache_dir(app_local_data_dir(app));
}

std::vector<fs::path> cache_entries(const fs::path& dir, const std::function<ListingStep()>& next) {
    std::vector<fs::path> entries;
    int failures = 0;
    // Only failures in a row count: any name that is read sets the count back to 0, so scattered
    // errors do not end the listing, but one that keeps failing cannot loop forever.
    while (failures < kListingFailuresInARow) {
        auto step = next();
        if (!step) break;
        if (!*step) {
            ++failures;
            continue;
        }
        failures = 0;
        std::error_code ec;
        const fs::directory_entry entry(dir / **step, ec);
        if (ec) continue;  // gone, or its kind cannot be read
        if (auto p = is_cache_entry_dir(entry)) entries.push_back(std::move(*p));
    }
    return entries;
}

std::vector<fs::path> list_cached_downloads(const LocalDataDir& local) {
    const auto dir = firmware_cache_dir(local);
    if (!dir) return {};
    // Read with readdir itself: std::filesystem's iterator ends the listing at the first failure.
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir->c_str()), &::closedir);
    if (!listing) return {};
    return cache_entries(*dir, [&]() -> ListingStep {
        for (;;) {
            // readdir returns null both at the end and on an error; only errno tells them apart,
            // so it must be 0 beforehand.
            errno = 0;
            const dirent* e = ::readdir(listing.get());
            if (e == nullptr) {
                // ENOENT: the folder was removed meanwhile, which ends its listing.
                if (errno == 0 || errno == ENOENT) return std::nullopt;
                return tl::unexpected(std::error_code(errno, std::generic_category()));
            }
            const std::string_view name(e->d_name);
            // Copied, because the next readdir may overwrite the entry that `name` points into.
            if (name != "." && name != "..") return std::string(name);
        }
    });
}

std::vector<fs::path> list_cached_downloads(const AppHandle& app) {
    return list_cached_downloads(app_local_data_dir(app));
}

std::optional<fs::path> is_cache_entry_dir(const fs::directory_entry& e) {
    // The listing's own type: no metadata query for the kind, and links are not followed.
    std::error_code ec;
    const auto st = e.symlink_status(ec);
    if (ec || !fs::is_directory(st)) return std::nullopt;
    if (!is_entry_name(e.path().filename().native())) return std::nullopt;
    if (!is_regular_file_following_links(e.path() / kEntryManifestName)) return std::nullopt;
    return e.path();
}

// Needs an image that passed validate_manifest_image, since hash and file name are joined into the
// path. The size must match exactly, so a partly written file does not count; the content is not
// hashed here.
bool is_image_downloaded(const fs::path& cache_dir, const Image& image) {
    const fs::path entry = cache_dir / image.sha256;
    if (!is_regular_file_following_links(entry / kEntryManifestName)) return false;
    std::error_code ec;
    const auto size = fs::file_size(entry / image.file, ec);
    return !ec && size == image.bytes;
}

}  // namespace ostrel::releases
