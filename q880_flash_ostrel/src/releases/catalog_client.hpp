// The online catalogue: the current release and its checked manifest, each image marked as in
// the download cache or not. Nothing is kept between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "http/http_client.hpp"
#include "json/json.hpp"
#include "releases/download_cache.hpp"
#include "releases/release_files.hpp"

namespace ostrel::releases {

// Where the catalogue and the download cache lie and how the client is set up. The defaults are
// the program's; tests put in a loopback server, its CA, shorter limits and a folder of their own.
struct CatalogConfig {
    std::string base_url = default_catalog_base_url();  // "https://<host>/q880", no trailing "/"
    http::ClientOptions client{};
    std::function<LocalDataDir(const AppHandle&)> local_data = app_local_data_dir;

    static std::string default_catalog_base_url();
};

inline constexpr std::size_t kMaxCatalogBody = 262'144;
inline constexpr std::uint64_t kMinImageBytes = 8;
inline constexpr std::uint64_t kMaxImageBytes = 16'777'216;
inline constexpr std::string_view kManifestBoard = "TALVO Q880S3 4.3-inch V2";
inline constexpr std::string_view kManifestPanel = "ST7102 480x800 / ST7123";
inline constexpr std::string_view kManifestFlash = "SPI NOR 16 MB";

// One catalogue image as the page sees it: its seven fields, then whether it is in the cache.
struct OnlineFirmware {
    Image image;
    bool downloaded = false;
};

struct OnlineCatalog {
    std::string release;
    std::vector<OnlineFirmware> firmwares;
};

Json to_json(const OnlineFirmware& f);
Json to_json(const OnlineCatalog& c);

// "<base>/ostrel/firmware-latest.json", "<base>/releases/<r>/manifest.json",
// "<base>/releases/<r>/images/<file>": plain insertion, the parts are checked beforehand.
std::string latest_url(const CatalogConfig& config);
std::string manifest_url(const CatalogConfig& config, std::string_view release);
std::string image_url(const CatalogConfig& config, std::string_view release, std::string_view file);

// A new client with the program's settings, or "无法初始化 HTTPS：{}".
tl::expected<http::Client, std::string> build_http_client(const CatalogConfig& config);

// One catalogue file (at most 262,144 bytes as received) read strictly as `Record`: Latest or
// Manifest.
template <class Record>
tl::expected<Record, std::string> fetch_catalog_json(http::Client& client, const std::string& url);
// The body alone, with the request's and the size limit's messages.
tl::expected<std::string, std::string> fetch_catalog_body(http::Client& client,
                                                          const std::string& url);

// The release's manifest after every check, in the server's order.
tl::expected<Manifest, std::string> fetch_release_manifest(http::Client& client,
                                                           const CatalogConfig& config,
                                                           std::string_view release);

bool is_canonical_release(std::string_view text);
bool validate_manifest_image(const Image& image);
bool is_sha256_hex(std::string_view text);

OnlineFirmware to_online_firmware(const Image& image, const std::filesystem::path& cache_dir);

tl::expected<OnlineCatalog, std::string> online_firmware_catalog(const AppHandle& app,
                                                                 const CatalogConfig& config);

}  // namespace ostrel::releases
