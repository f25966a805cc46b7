// A catalogue server for tests: one release with its manifest and images, published on the
// scripted HTTPS server under the program's paths.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "json/json.hpp"
#include "q880/https/test_server.hpp"
#include "releases/catalog_client.hpp"

namespace ostrel::testing {

// Provides a one-release catalogue whose JSON is worked out from the image contents, so sizes and
// digests match the served bytes unless a test edits them. The release name and the image list are
// public; the path helpers and manifest_json read them at the time of the call, and publish turns
// their current state into server routes. After changing either, a test has to call publish again,
// which sets routes but removes none, so those of an earlier release stay up.
inline std::string sha256_hex(std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
    return hex;
}

// "IMAGEWTY" and then reproducible filler.
inline std::string image_bytes(std::size_t size, unsigned seed = 1) {
    std::string s = "IMAGEWTY";
    // At least 8 bytes here, so the filler starts behind the marker; the last resize then cuts
    // short sizes down, so that a size of 3 gives "IMA".
    s.resize(std::max<std::size_t>(size, 8));
    // Unsigned arithmetic wraps, so a given seed yields the same bytes everywhere, and different
    // seeds give the images different digests.
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 8; i < s.size(); ++i) {
        x = x * 1103515245u + 12345u;
        // Takes the top byte because the low bits of such a generator repeat after short periods.
        s[i] = static_cast<char>(x >> 24);
    }
    s.resize(size);
    return s;
}

struct CatalogImage {
    std::string app;
    std::string label;
    std::string file;
    std::string content;
    bool preserves_data = true;
    std::optional<std::string> partition_profile{};
    // Computed from the current content on each call, so it follows any change a test makes.
    std::string sha256() const { return sha256_hex(content); }
};

class CatalogServer {
  public:
    explicit CatalogServer(
        q880::testsupport::ServerIdentity identity = q880::testsupport::ServerIdentity::trusted)
        : server(identity) {
        // Between them the two images cover both values of preserves_data, and a profile that is
        // present as well as one that is absent.
        images = {
            {"desk_clock", "桌面时钟", "rtos_q880s3_clock_v2.img", image_bytes(5000, 1), true,
             std::nullopt},
            {"weather_panel", "天气面板", "rtos_q880s3_weather.img", image_bytes(7001, 2), false,
             "p2"},
        };
    }

    releases::CatalogConfig config() const {
        releases::CatalogConfig c;
        c.base_url = server.url("/q880");
        // Without the test authority the client would reject the server's certificate.
        c.client.ca_bundle = q880::testsupport::test_certs().ca;
        // Room for a busy sanitizer build; tests about the limits set their own.
        c.client.connect_timeout = std::chrono::seconds(60);
        c.client.total_timeout = std::chrono::seconds(60);
        return c;
    }

    static std::string latest_path() { return "/q880/ostrel/firmware-latest.json"; }
    std::string manifest_path() const { return "/q880/releases/" + release + "/manifest.json"; }
    std::string image_path(const CatalogImage& image) const {
        return "/q880/releases/" + release + "/images/" + image.file;
    }

    Json image_json(const CatalogImage& image) const {
        Json j = Json::object();
        j["app"] = image.app;
        j["label"] = image.label;
        j["file"] = image.file;
        j["bytes"] = image.content.size();
        j["sha256"] = image.sha256();
        j["preserves_data"] = image.preserves_data;
        // The key is left out, not set to null, when there is no profile.
        if (image.partition_profile) j["partition_profile"] = *image.partition_profile;
        return j;
    }

    Json manifest_json() const {
        Json list = Json::array();
        for (const auto& image : images) list.push_back(image_json(image));
        Json j = Json::object();
        j["release"] = release;
        j["board"] = "TALVO Q880S3 4.3-inch V2";
        j["panel"] = "ST7102 480x800 / ST7123";
        j["flash"] = "SPI NOR 16 MB";
        j["total_requested"] = images.size();
        j["firmwares"] = std::move(list);
        return j;
    }

    // Puts the current release, its manifest (as given, or as built) and its images up.
    void publish(std::optional<std::string> manifest = std::nullopt) {
        server.set_route(latest_path(),
                         q880::testsupport::Response::ok(Json{{"release", release}}.dump()));
        // A manifest passed in replaces only this body; the latest record and the path still use
        // the release member.
        server.set_route(manifest_path(), q880::testsupport::Response::ok(
                                              manifest.value_or(manifest_json().dump())));
        for (const auto& image : images) {
            server.set_route(image_path(image), q880::testsupport::Response::ok(image.content));
        }
    }

    q880::testsupport::HttpsTestServer server;
    std::string release = "2024-05-01";
    std::vector<CatalogImage> images;
};

}  // namespace ostrel::testing
