// The download cache: inside the program's local application-data folder, `firmware-cache`
// holds one entry folder per downloaded image, named by the image's 64-digit lower-case SHA-256
// text, with the image under its catalogue file name beside a `manifest.json`. Everything here
// only reads the file system; the download creates and fills the entries.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <tl/expected.hpp>

#include "core/host.hpp"
#include "releases/release_files.hpp"

namespace ostrel::releases {

inline constexpr std::string_view kCacheFolderName = "firmware-cache";
inline constexpr std::string_view kEntryManifestName = "manifest.json";

// What the shell's path resolver answers for the program's local application-data folder: the
// folder, or the resolver's error text. Tests hand one in place of the platform's.
using LocalDataDir = tl::expected<std::filesystem::path, std::string>;

// The platform's per-user data folder (as GLib reports it) joined with the application
// identifier; "unknown path" when there is no absolute data folder or no identifier.
LocalDataDir app_local_data_dir(const AppHandle& app);

// The cache folder's path, or "无法定位固件下载目录：" and the resolver's text. Neither checks
// nor creates the folder.
tl::expected<std::filesystem::path, std::string> firmware_cache_dir(const LocalDataDir& local);
tl::expected<std::filesystem::path, std::string> firmware_cache_dir(const AppHandle& app);

// The entry folders in the order the file system lists them; empty when the cache folder cannot
// be located or listed. An entry that cannot be read is skipped and the others are still listed.
// Never fails.
std::vector<std::filesystem::path> list_cached_downloads(const LocalDataDir& local);
std::vector<std::filesystem::path> list_cached_downloads(const AppHandle& app);

// One read from a folder's listing: an entry's name, a failure to read one, or the end (none).
using ListingStep = std::optional<tl::expected<std::string, std::error_code>>;
// Failed reads in a row after which the rest of a listing counts as unreadable: a damaged part of
// a folder can fail every read at the same place.
inline constexpr int kListingFailuresInARow = 8;
// The cache entries of `dir` among the names that `next` reads, in their order. A failed read is
// skipped and reading goes on (up to kListingFailuresInARow failures in a row), and so is a name
// whose kind cannot be read.
std::vector<std::filesystem::path> cache_entries(const std::filesystem::path& dir,
                                                 const std::function<ListingStep()>& next);

// An entry of the cache folder's listing that is a cache entry: a real folder (not a link),
// named by 64 characters of 0-9 and a-f, holding a `manifest.json` file. Its path, or none.
std::optional<std::filesystem::path> is_cache_entry_dir(const std::filesystem::directory_entry& e);

// Whether the image's entry folder has its manifest and a file of exactly the image's size
// under its file name. Reads no content: the download checks content before it renames the
// entry into place.
bool is_image_downloaded(const std::filesystem::path& cache_dir, const Image& image);

}  // namespace ostrel::releases
