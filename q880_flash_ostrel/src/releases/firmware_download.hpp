// Downloading one catalogue image into the cache: streamed into a temporary folder while it is
// counted, hashed and its header kept, checked against the release manifest, described by a
// local manifest.json, and put in place under its SHA-256 name by one rename.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "releases/catalog_client.hpp"

namespace ostrel::releases {

// Told the bytes received so far after each chunk.
using DownloadProgress = std::function<void(std::uint64_t received)>;

struct DownloadRequest {
    std::string release;
    std::string app_key;
    std::string sha256;
};

tl::expected<void, std::string> download_firmware(const AppHandle& app, const CatalogConfig& config,
                                                  const DownloadRequest& request,
                                                  const DownloadProgress& progress);

// Removes the temporary folders in the cache folder that no running download holds (left by a
// program that ended mid-download); answers how many. A download does this before it starts,
// and the program once at start.
std::size_t remove_abandoned_downloads(const std::filesystem::path& cache_dir);

// The local manifest.json of a downloaded image: compact, keys in byte order, UTF-8 as is.
std::string local_manifest_json(const Image& image, std::string_view release);

}  // namespace ostrel::releases
