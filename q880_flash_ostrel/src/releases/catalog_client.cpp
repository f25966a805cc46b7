/*
 * Downloads the release catalogue, checks it and joins it with what the download cache holds.
 * online_firmware_catalog runs the whole chain: the latest record names a release, that release
 * selects the manifest, and each image of the checked manifest is looked up on disk. Every step
 * hands back either its value or a message for the user, and the first failure ends the chain. The
 * checks on release, file name and hash also make these texts fit to be put into URLs and paths.
 */
#include "releases/catalog_client.hpp"

#include <type_traits>

#include <fmt/format.h>

#include "core/build_settings.hpp"
#include "json/json_write.hpp"

namespace ostrel::releases {

namespace {

constexpr std::string_view kBadManifest = "发布目录的板型、镜像数量或镜像信息无效";
constexpr std::string_view kBadRelease = "发布版本格式无效";
constexpr std::string_view kTooLarge = "发布目录超出大小限制";
constexpr std::string_view kFilePrefix = "rtos_q880s3_";
constexpr std::string_view kFileSuffix = ".img";
constexpr std::size_t kMaxFileName = 139;
constexpr std::size_t kMaxAppKey = 63;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_lower(char c) {
    return c >= 'a' && c <= 'z';
}
bool is_upper(char c) {
    return c >= 'A' && c <= 'Z';
}

// A century year is a leap year only when 400 divides it: 2000 is one, 1900 is not, 2024 is one by
// the first half.
bool is_leap(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

}  // namespace

std::string CatalogConfig::default_catalog_base_url() {
    return fmt::format("https://{}/q880", build_settings::kCatalogHost);
}

Json to_json(const OnlineFirmware& f) {
    using json_write::field;
    using I = Image;
    // The image's fields and `downloaded` end up side by side in one object, not in a nested image
    // object.
    Json j =
        json_write::object(f.image, field("app", &I::app), field("label", &I::label),
                           field("file", &I::file), field("bytes", &I::bytes),
                           field("sha256", &I::sha256), field("preserves_data", &I::preserves_data),
                           field("partition_profile", &I::partition_profile));
    j["downloaded"] = f.downloaded;
    return j;
}

Json to_json(const OnlineCatalog& c) {
    using json_write::field;
    using C = OnlineCatalog;
    return json_write::object(c, field("release", &C::release), field("firmwares", &C::firmwares));
}

std::string latest_url(const CatalogConfig& config) {
    return config.base_url + "/ostrel/firmware-latest.json";
}

std::string manifest_url(const CatalogConfig& config, std::string_view release) {
    return fmt::format("{}/releases/{}/manifest.json", config.base_url, release);
}

std::string image_url(const CatalogConfig& config, std::string_view release,
                      std::string_view file) {
    return fmt::format("{}/releases/{}/images/{}", config.base_url, release, file);
}

tl::expected<http::Client, std::string> build_http_client(const CatalogConfig& config) {
    auto client = http::Client::build(config.client);
    if (!client) return tl::unexpected(fmt::format("无法初始化 HTTPS：{}", client.error()));
    return client;
}

tl::expected<std::string, std::string> fetch_catalog_body(http::Client& client,
                                                          const std::string& url) {
    std::string body;
    // no-cache makes caches on the way ask the server again before they reuse a stored copy, so a
    // newly published release is not hidden by an old answer.
    const http::Request request{url, {{"Cache-Control", "no-cache"}}};
    // The limit holds for the bytes that arrive, whatever Content-Length announced.
    auto done = client.get(request, nullptr, [&](std::span<const char> chunk) {
        // Checked before the append, so `body` never grows past the limit. With 262,000 bytes
        // held, a chunk of 144 still fits exactly, while one of 200 would make 262,200 and is
        // refused whole. Returning false gives up the transfer.
        if (body.size() + chunk.size() > kMaxCatalogBody) return false;
        body.append(chunk.data(), chunk.size());
        return true;
    });
    // Request and status failures get the catalogue prefix, while a body failure's text is passed
    // on as it is. An aborted transfer is reported as too large because the size limit is the one
    // reason the callback above refuses a chunk.
    if (!done) {
        switch (done.error().kind) {
            case http::FailureKind::request:
            case http::FailureKind::status:
                return tl::unexpected(fmt::format("无法读取发布目录：{}", done.error().text));
            case http::FailureKind::body:
                return tl::unexpected(done.error().text);
            case http::FailureKind::aborted:
                return tl::unexpected(std::string(kTooLarge));
        }
    }
    return body;
}

namespace {
// The empty type_identity argument picks the reader: overloads cannot differ by return type alone,
// and both readers take the same text.
tl::expected<Latest, std::string> read_record(std::type_identity<Latest>, std::string_view body) {
    return read_latest(body);
}
tl::expected<Manifest, std::string> read_record(std::type_identity<Manifest>,
                                                std::string_view body) {
    return read_manifest(body);
}
}  // namespace

template <class Record>
tl::expected<Record, std::string> fetch_catalog_json(http::Client& client, const std::string& url) {
    auto body = fetch_catalog_body(client, url);
    if (!body) return tl::unexpected(body.error());
    auto record = read_record(std::type_identity<Record>{}, *body);
    if (!record) return tl::unexpected(fmt::format("发布目录格式无效：{}", record.error()));
    return std::move(*record);
}
// The template's body is only in this source file, so other files can link just to the
// instantiations listed here. Another record type needs its own read_record overload and a line
// here.
template tl::expected<Latest, std::string> fetch_catalog_json<Latest>(http::Client&,
                                                                      const std::string&);
template tl::expected<Manifest, std::string> fetch_catalog_json<Manifest>(http::Client&,
                                                                          const std::string&);

tl::expected<Manifest, std::string> fetch_release_manifest(http::Client& client,
                                                           const CatalogConfig& config,
                                                           std::string_view release) {
    // Checked before the URL is built, because the release becomes a path segment: a text such as
    // "../x" ends here and causes no request.
    if (!is_canonical_release(release)) return tl::unexpected(std::string(kBadRelease));
    auto manifest = fetch_catalog_json<Manifest>(client, manifest_url(config, release));
    if (!manifest) return manifest;
    const Manifest& m = *manifest;
    // The manifest must name the very release that was asked for, so one stored under the wrong
    // folder is refused. Its own count must match the list, which catches a list with images left
    // out.
    bool ok = m.release == release && m.board == kManifestBoard && m.panel == kManifestPanel &&
              m.flash == kManifestFlash && !m.firmwares.empty() &&
              m.firmwares.size() == m.total_requested;
    for (std::size_t i = 0; ok && i < m.firmwares.size(); ++i) {
        ok = validate_manifest_image(m.firmwares[i]);
        // Compares each image with the ones before it, so an app key occurs once per manifest. If
        // images 0 and 2 share a key, the pass with i = 2 and j = 0 clears `ok`, which stops both
        // loops.
        for (std::size_t j = 0; ok && j < i; ++j) ok = m.firmwares[j].app != m.firmwares[i].app;
    }
    if (!ok) return tl::unexpected(std::string(kBadManifest));
    return manifest;
}

bool is_canonical_release(std::string_view text) {
    // What "%Y-%m-%d" reads and writes back unchanged: four-digit year, two-digit month and
    // day, a real date, nothing around it.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
    // number() below subtracts '0' without checking, so every position it reads must be a digit by
    // then.
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (!is_digit(text[i])) return false;
    }
    auto number = [&](std::size_t at, std::size_t n) {
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (text[i] - '0');
        return v;
    };
    const int year = number(0, 4);
    const int month = number(5, 2);
    const int day = number(8, 2);
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be known to be 1 to 12 before it indexes kDays. "2023-02-29" then fails
    // against 28 days, while "2024-02-29" passes because the leap day makes it 29.
    if (month < 1 || month > 12 || day < 1) return false;
    const int days = kDays[month - 1] + (month == 2 && is_leap(year) ? 1 : 0);
    return day <= days;
}

bool validate_manifest_image(const Image& image) {
    // Both bounds are inclusive: 8 and 16,777,216 bytes are accepted.
    if (image.bytes < kMinImageBytes || image.bytes > kMaxImageBytes) return false;
    if (image.app.empty() || image.app.size() > kMaxAppKey) return false;
    for (char c : image.app) {
        if (!is_digit(c) && !is_lower(c) && c != '_') return false;
    }
    const std::string_view file = image.file;
    // The shortest name that passes has 16 characters, the 12 of the prefix and the 4 of the
    // suffix; the longest has 139.
    if (!file.starts_with(kFilePrefix) || !file.ends_with(kFileSuffix) ||
        file.size() < kFilePrefix.size() + kFileSuffix.size() || file.size() > kMaxFileName) {
        return false;
    }
    // No slash or other separator is let through, and the prefix rules out "..", so the name stays
    // a single segment in the image URL and in the cache path.
    for (char c : file) {
        if (!is_digit(c) && !is_lower(c) && !is_upper(c) && c != '-' && c != '.' && c != '_') {
            return false;
        }
    }
    return is_sha256_hex(image.sha256);
}

// Upper-case hex is refused: the hash is also the name of the image's cache folder, and the cache
// listing accepts lower case only.
bool is_sha256_hex(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!is_digit(c) && !(c >= 'a' && c <= 'f')) return false;
    }
    return true;
}

OnlineFirmware to_online_firmware(const Image& image, const std::filesystem::path& cache_dir) {
    return OnlineFirmware{image, is_image_downloaded(cache_dir, image)};
}

tl::expected<OnlineCatalog, std::string> online_firmware_catalog(const AppHandle& app,
                                                                 const CatalogConfig& config) {
    auto client = build_http_client(config);
    if (!client) return tl::unexpected(client.error());
    auto latest = fetch_catalog_json<Latest>(*client, latest_url(config));
    if (!latest) return tl::unexpected(latest.error());
    auto manifest = fetch_release_manifest(*client, config, latest->release);
    if (!manifest) return tl::unexpected(manifest.error());
    // Looked up only after the manifest has passed, so a network or manifest error is reported
    // first. Without a cache folder the whole call fails instead of showing each image as not
    // downloaded.
    auto cache_dir = firmware_cache_dir(config.local_data(app));
    if (!cache_dir) return tl::unexpected(cache_dir.error());
    OnlineCatalog catalog{manifest->release, {}};
    catalog.firmwares.reserve(manifest->firmwares.size());
    for (const auto& image : manifest->firmwares) {
        catalog.firmwares.push_back(to_online_firmware(image, *cache_dir));
    }
    return catalog;
}

}  // namespace ostrel::releases
