// The online catalogue against the scripted HTTPS server: requests, limits, checks, messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cache_fixture.hpp"
#include "catalog_server.hpp"
#include "releases/catalog_client.hpp"

namespace {

using namespace ostrel;
using namespace ostrel::releases;
using ostrel::testing::CatalogServer;
using ostrel::testing::image_bytes;
using q880::testsupport::Framing;
using q880::testsupport::Response;
using q880::testsupport::ServerIdentity;

// Tests the catalogue client in two layers: plain rule checks on image entries and release names,
// then whole fetches from a local HTTPS server. The Catalog fixture pairs that server with a
// private cache folder; a test publishes a release, changes a route or the configuration, fetches,
// and compares the result or the error text. Many cases also look at the requests the server
// recorded, to show how far the client went before it stopped. Routes and recorded requests last
// for the whole test, so loops that count requests clear the record on each pass.
const std::string kSha(64, 'a');

// Passes each rule as it stands, so a case that changes one field shows the effect of that field
// alone.
Image valid_image() {
    Image image;
    image.app = "clock";
    image.label = "桌面时钟";
    image.file = "rtos_q880s3_clock.img";
    image.bytes = 4096;
    image.sha256 = kSha;
    image.preserves_data = true;
    return image;
}

TEST(CatalogRules, ImageEntries) {
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas in the table cannot capture anything.
        void (*change)(Image&);
        bool valid;
    };
    // The pairs sit on both sides of each limit: bytes from 8 to 16,777,216 inclusive, app names
    // of 1 to 63 lower-case letters, digits or underscores, and file names of up to 139
    // characters. For the last, the prefix has 12 characters and the suffix 4, so 123 filler
    // characters give 139 and 124 give 140. Nothing is required between prefix and suffix.
    const Case cases[] = {
        {"as is", [](Image&) {}, true},
        {"8 bytes", [](Image& i) { i.bytes = 8; }, true},
        {"16 MiB", [](Image& i) { i.bytes = 16'777'216; }, true},
        {"7 bytes", [](Image& i) { i.bytes = 7; }, false},
        {"16 MiB + 1", [](Image& i) { i.bytes = 16'777'217; }, false},
        {"0 bytes", [](Image& i) { i.bytes = 0; }, false},
        {"app of 63", [](Image& i) { i.app = std::string(63, 'a'); }, true},
        {"app of digits and _", [](Image& i) { i.app = "usb_screen_2"; }, true},
        {"app of 64", [](Image& i) { i.app = std::string(64, 'a'); }, false},
        {"empty app", [](Image& i) { i.app.clear(); }, false},
        {"app with -", [](Image& i) { i.app = "usb-screen"; }, false},
        {"app upper case", [](Image& i) { i.app = "Clock"; }, false},
        {"app with space", [](Image& i) { i.app = "my clock"; }, false},
        {"file of prefix and suffix", [](Image& i) { i.file = "rtos_q880s3_.img"; }, true},
        {"file of 139", [](Image& i) { i.file = "rtos_q880s3_" + std::string(123, 'x') + ".img"; },
         true},
        {"file of 140", [](Image& i) { i.file = "rtos_q880s3_" + std::string(124, 'x') + ".img"; },
         false},
        {"file with - . _ and both cases", [](Image& i) { i.file = "rtos_q880s3_Clock-1.2_b.img"; },
         true},
        {"prefix upper case", [](Image& i) { i.file = "RTOS_q880s3_clock.img"; }, false},
        {"suffix upper case", [](Image& i) { i.file = "rtos_q880s3_clock.IMG"; }, false},
        {"further suffix", [](Image& i) { i.file = "rtos_q880s3_clock.img.bak"; }, false},
        {"other prefix", [](Image& i) { i.file = "rtos_q880s4_clock.img"; }, false},
        {"space", [](Image& i) { i.file = "rtos_q880s3_my clock.img"; }, false},
        {"slash", [](Image& i) { i.file = "rtos_q880s3_a/../b.img"; }, false},
        {"backslash", [](Image& i) { i.file = "rtos_q880s3_a\\b.img"; }, false},
        {"plus", [](Image& i) { i.file = "rtos_q880s3_a+b.img"; }, false},
        {"non-ASCII", [](Image& i) { i.file = "rtos_q880s3_时钟.img"; }, false},
        {"sha upper case", [](Image& i) { i.sha256 = std::string(64, 'A'); }, false},
        {"sha of 63", [](Image& i) { i.sha256 = std::string(63, 'a'); }, false},
        {"sha of 65", [](Image& i) { i.sha256 = std::string(65, 'a'); }, false},
        {"sha with g", [](Image& i) { i.sha256 = std::string(63, 'a') + "g"; }, false},
        {"label, flags and profile are not checked",
         [](Image& i) {
             i.label = "";
             i.preserves_data = false;
             i.partition_profile = "anything / at all";
         },
         true},
    };
    for (const auto& c : cases) {
        // A fresh image for each case keeps one change from leaking into the next.
        Image image = valid_image();
        c.change(image);
        EXPECT_EQ(validate_manifest_image(image), c.valid) << c.what;
    }
}

TEST(CatalogRules, ReleaseNamesAreCanonicalDates) {
    // Shape and calendar both count. 2000 is a leap year because 400 divides it, while 1900 is
    // not, so the same 29 February passes in one and fails in the other. Surrounding white space
    // is not trimmed, and the last entry uses full-width digits, which are not ASCII.
    const std::pair<const char*, bool> cases[] = {
        {"2024-05-01", true},
        {"2024-02-29", true},
        {"2000-02-29", true},
        {"0000-01-01", true},
        {"9999-12-31", true},
        {"2024-5-1", false},
        {"2024/05/01", false},
        {"2024-02-30", false},
        {"2023-02-29", false},
        {"1900-02-29", false},
        {"2024-13-01", false},
        {"2024-00-10", false},
        {"2024-01-00", false},
        {" 2024-05-01", false},
        {"2024-05-01 ", false},
        {"2024-05-01\n", false},
        {"", false},
        {"24-05-01", false},
        {"+2024-05-01", false},
        {"2024-05-1a", false},
        {"２０２４-05-01", false},
    };
    for (auto [text, canonical] : cases) {
        EXPECT_EQ(is_canonical_release(text), canonical) << '"' << text << '"';
    }
}

// GoogleTest creates a new fixture for each test, so routes, recorded requests and the cache
// folder never carry over from one test to another.
class Catalog : public ::testing::Test {
  protected:
    // Built anew on each call, so a test can alter its own copy, as the tests with a lost cache
    // folder and a plain HTTP address do.
    CatalogConfig config() const { return cache.with_cache(catalog.config()); }
    tl::expected<OnlineCatalog, std::string> fetch() {
        return online_firmware_catalog(cache.app(), config());
    }
    // Goes straight to the manifest of the named release without reading the latest record first,
    // which lets a test pass in names that record would not give.
    tl::expected<Manifest, std::string> fetch_manifest(const std::string& release) {
        auto client = build_http_client(config());
        EXPECT_TRUE(client);
        return fetch_release_manifest(*client, config(), release);
    }

    CatalogServer catalog;
    ostrel::testing::CacheFixture cache;
};

TEST_F(Catalog, ListsTheReleaseWithEveryImageInOrderAndWhatIsInTheCache) {
    catalog.publish();
    // The second image is in the cache; the first has an entry whose image is one byte short.
    cache.add_entry(catalog.images[1].sha256(), catalog.images[1].file, catalog.images[1].content);
    // Dropping the first byte leaves 4,999 of 5,000 bytes under the right name and digest folder.
    // The listing must then say downloaded is false: an existing entry is not enough.
    cache.add_entry(catalog.images[0].sha256(), catalog.images[0].file,
                    catalog.images[0].content.substr(1));
    auto result = fetch();
    // GoogleTest evaluates the streamed text only when the check fails, so error() is not called
    // on a result that holds a value.
    ASSERT_TRUE(result) << result.error();
    // Both sides are compared as dumped text, so the layout of this literal drops out but the
    // order of the images counts. The first image's profile is absent from the served manifest and
    // must still come out as an explicit null.
    const Json expected = Json::parse(R"({"release":"2024-05-01","firmwares":[
        {"app":"desk_clock","label":"桌面时钟","file":"rtos_q880s3_clock_v2.img","bytes":5000,
         "sha256":")" + catalog.images[0].sha256() +
                                      R"(","preserves_data":true,"partition_profile":null,
         "downloaded":false},
        {"app":"weather_panel","label":"天气面板","file":"rtos_q880s3_weather.img","bytes":7001,
         "sha256":")" + catalog.images[1].sha256() +
                                      R"(","preserves_data":false,"partition_profile":"p2",
         "downloaded":true}]})");
    EXPECT_EQ(to_json(*result).dump(), expected.dump());

    const auto seen = catalog.server.requests();
    // Exactly two requests, latest first and then the manifest: listing a release must not fetch
    // its images.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, CatalogServer::latest_path());
    EXPECT_EQ(seen[1].target, catalog.manifest_path());
    for (const auto& r : seen) {
        EXPECT_EQ(r.header("Cache-Control"), "no-cache");
        EXPECT_FALSE(r.header("User-Agent"));
    }
}

TEST_F(Catalog, ManifestRules) {
    struct Case {
        const char* what;
        void (*change)(Json& manifest);
        bool valid;
    };
    // The count must match the list and may not be zero, and one bad image rejects the whole
    // manifest. Only a repeated app is a duplicate: two apps may share file and sha256, even
    // though their bytes here remain 5,000 and 7,001.
    const Case cases[] = {
        {"as published", [](Json&) {}, true},
        {"release of another case", [](Json& m) { m["release"] = "2024-05-01 "; }, false},
        {"board in lower case", [](Json& m) { m["board"] = "talvo q880s3 4.3-inch v2"; }, false},
        {"panel with a space more", [](Json& m) { m["panel"] = "ST7102  480x800 / ST7123"; },
         false},
        {"flash without the space", [](Json& m) { m["flash"] = "SPI NOR 16MB"; }, false},
        {"no images, count 0",
         [](Json& m) {
             m["firmwares"] = Json::array();
             m["total_requested"] = 0;
         },
         false},
        {"two images, count 3", [](Json& m) { m["total_requested"] = 3; }, false},
        {"two images, count 1", [](Json& m) { m["total_requested"] = 1; }, false},
        {"the same app twice", [](Json& m) { m["firmwares"][1]["app"] = "desk_clock"; }, false},
        {"the same file and sha256 under two apps",
         [](Json& m) {
             m["firmwares"][1]["file"] = m["firmwares"][0]["file"];
             m["firmwares"][1]["sha256"] = m["firmwares"][0]["sha256"];
             m["firmwares"][1]["label"] = m["firmwares"][0]["label"];
         },
         true},
        {"one invalid image among valid ones", [](Json& m) { m["firmwares"][1]["bytes"] = 7; },
         false},
        {"images in array form",
         [](Json& m) {
             Json& f = m["firmwares"][0];
             // An image may also come as an array of its values in field order, with null in the
             // last place for no partition profile.
             f = Json::array({f["app"], f["label"], f["file"], f["bytes"], f["sha256"],
                              f["preserves_data"], nullptr});
         },
         true},
    };
    for (const auto& c : cases) {
        Json manifest = catalog.manifest_json();
        c.change(manifest);
        // The path comes from catalog.release and not from the edited JSON, so a manifest with a
        // changed release field is still served where the client looks for it.
        catalog.publish(manifest.dump());
        auto result = fetch();
        if (c.valid) {
            EXPECT_TRUE(result) << c.what << ": " << result.error();
        } else {
            ASSERT_FALSE(result) << c.what;
            // All the rule violations share this one message, so only the case's text tells which
            // of them failed.
            EXPECT_EQ(result.error(), "发布目录的板型、镜像数量或镜像信息无效") << c.what;
        }
    }
}

TEST_F(Catalog, TheCurrentReleaseMustBeACanonicalDateBeforeTheManifestIsAskedFor) {
    for (const char* name :
         {"2024-5-1", "2024/05/01", "2024-02-30", " 2024-05-01", "2024-05-01 "}) {
        // Without this, requests from earlier passes would add to the count of one checked below.
        catalog.server.clear_requests();
        catalog.server.set_route(CatalogServer::latest_path(),
                                 Response::ok(Json{{"release", name}}.dump()));
        auto result = fetch();
        ASSERT_FALSE(result) << name;
        EXPECT_EQ(result.error(), "发布版本格式无效") << name;
        // The single request is the one for the latest record; a bad name has to stop the client
        // before it builds a manifest address from it.
        EXPECT_EQ(catalog.server.requests().size(), 1u) << name;
    }
    // The same rule for a release that the page names.
    catalog.publish();
    catalog.server.clear_requests();
    // The text starts with a valid date, so a check of the first ten characters alone would let it
    // through. The manifest route is up, and the empty request record shows that the refusal came
    // before any network traffic.
    auto manifest = fetch_manifest("2024-05-01T00:00");
    ASSERT_FALSE(manifest);
    EXPECT_EQ(manifest.error(), "发布版本格式无效");
    EXPECT_TRUE(catalog.server.requests().empty());
    // A manifest that names another release than the one asked for.
    catalog.release = "2024-06-01";
    // Publishes again under the new release so that path and release field agree; this is the
    // accepted counterpart of the next case.
    catalog.publish();
    manifest = fetch_manifest("2024-06-01");
    EXPECT_TRUE(manifest) << manifest.error();
    // Serves the manifest of 2024-06-01 at the address of 2024-06-02. Both names are valid dates,
    // so only the comparison with the release asked for can refuse it.
    catalog.server.set_route("/q880/releases/2024-06-02/manifest.json",
                             Response::ok(catalog.manifest_json().dump()));
    manifest = fetch_manifest("2024-06-02");
    ASSERT_FALSE(manifest);
    EXPECT_EQ(manifest.error(), "发布目录的板型、镜像数量或镜像信息无效");
}

// A Latest of exactly `size` bytes: the record, then white space.
std::string latest_of_size(std::size_t size) {
    std::string body = R"({"release":"2024-05-01"})";
    // Trailing white space is valid JSON, so only the size decides the outcome. The record itself
    // has 24 characters; a smaller size would cut it.
    body.resize(size, ' ');
    return body;
}

TEST_F(Catalog, BodiesOver256KiBAreRefusedHoweverTheyArrive) {
    catalog.publish();
    struct Case {
        Framing framing;
        std::vector<std::size_t> pieces;
    };
    // The limit has to hold with a declared length and also with chunked or close-delimited
    // bodies, whose length is not announced. In the third case 100,000 and 162,144 add up to
    // exactly 262,144, so the oversized body passes the limit by its last single byte.
    const Case cases[] = {
        {Framing::content_length, {}},
        {Framing::chunked, {4093}},
        {Framing::chunked, {100'000, 162'144, 1}},
        {Framing::close, {65'536}},
        {Framing::close, {262'145}},
    };
    for (const auto& c : cases) {
        // 256 KiB is 262,144 bytes; that size is still accepted and one byte more is not.
        for (std::size_t size : {std::size_t{262'144}, std::size_t{262'145}}) {
            auto r = Response::ok(latest_of_size(size), c.framing);
            r.pieces = c.pieces;
            catalog.server.set_route(CatalogServer::latest_path(), r);
            auto result = fetch();
            if (size == 262'144) {
                EXPECT_TRUE(result) << size << ": " << result.error();
            } else {
                ASSERT_FALSE(result);
                EXPECT_EQ(result.error(), "发布目录超出大小限制");
            }
        }
    }
    // The same limit for the manifest.
    Json manifest = catalog.manifest_json();
    std::string body = manifest.dump();
    body.resize(262'145, '\n');
    // Also puts the normal latest record back in place of the oversized one from the loop, so the
    // error below can only come from the manifest.
    catalog.publish(body);
    auto result = fetch();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "发布目录超出大小限制");
}

TEST_F(Catalog, StatusesAndBrokenBodies) {
    catalog.publish();
    const std::string latest_url = catalog.server.url(CatalogServer::latest_path());
    struct Case {
        const char* what;
        Response latest;
        // An empty message means that the fetch must succeed.
        std::string message;
        bool manifest_asked;
    };
    auto moved = Response::with_status(301, "");
    // The redirect points at a path that really exists, so a client that followed it would show up
    // in the manifest's request count.
    moved.headers.emplace_back("Location", catalog.manifest_path());
    auto found_html = Response::with_status(302, "<html>moved</html>");
    found_html.headers.emplace_back("Location", "/elsewhere");
    // A 3xx status is not an error in itself: the body is parsed like any other, and a valid
    // record in it lets the fetch go on to the manifest.
    auto moved_json = Response::with_status(301, R"({"release":"2024-05-01"})");
    auto cut = Response::ok(R"({"release":"2024-05-01"}   )");
    cut.close_after = 10;
    const Case cases[] = {
        {"404", Response::with_status(404, "gone"),
         "无法读取发布目录：HTTP status 404 Not Found (" + latest_url + ")", false},
        {"500", Response::with_status(500, "oops"),
         "无法读取发布目录：HTTP status 500 Internal Server Error (" + latest_url + ")", false},
        {"301, empty", moved, "发布目录格式无效：EOF while parsing a value at line 1 column 0",
         false},
        {"302, HTML", found_html, "发布目录格式无效：expected value at line 1 column 1", false},
        {"204", Response::with_status(204),
         "发布目录格式无效：EOF while parsing a value at line 1 column 0", false},
        {"301 whose body is a record", moved_json, "", true},
    };
    for (const auto& c : cases) {
        catalog.server.clear_requests();
        catalog.server.set_route(CatalogServer::latest_path(), c.latest);
        auto result = fetch();
        if (c.message.empty()) {
            EXPECT_TRUE(result) << c.what << ": " << result.error();
        } else {
            ASSERT_FALSE(result) << c.what;
            EXPECT_EQ(result.error(), c.message) << c.what;
        }
        // The manifest may be asked for only once the latest record was accepted, and a redirect
        // target not at all.
        EXPECT_EQ(catalog.server.request_count(catalog.manifest_path()), c.manifest_asked ? 1u : 0u)
            << c.what;
        EXPECT_EQ(catalog.server.request_count("/elsewhere"), 0u);
    }
    // A body that breaks off is reported in the client's words alone.
    catalog.server.set_route(CatalogServer::latest_path(), cut);
    auto result = fetch();
    ASSERT_FALSE(result);
    // Only a fragment is compared because the wording belongs to the HTTP client, unlike the
    // program's own messages, which are matched whole.
    EXPECT_NE(result.error().find("transfer closed"), std::string::npos) << result.error();
    // A manifest that is not a record.
    catalog.publish(R"({"release":"2024-05-01","board":null})");
    result = fetch();
    ASSERT_FALSE(result);
    // The column is that of the last character of null: 32 characters come before the word, which
    // takes up columns 33 to 36.
    EXPECT_EQ(result.error(),
              "发布目录格式无效：invalid type: null, expected a string at line 1 column 36");
}

TEST(CatalogTls, UntrustedOrMisnamedServersAreRefused) {
    for (auto identity : {ServerIdentity::untrusted, ServerIdentity::wrong_host}) {
        // The fixture's server always has the trusted identity, so this test builds its own server
        // for each identity.
        CatalogServer catalog(identity);
        ostrel::testing::CacheFixture cache;
        catalog.publish();
        auto result = online_firmware_catalog(cache.app(), cache.with_cache(catalog.config()));
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with("无法读取发布目录：SSL")) << result.error();
        // Certificate checks belong to the TLS handshake, so a refused server must not see even
        // one HTTP request.
        EXPECT_TRUE(catalog.server.requests().empty());
    }
}

TEST_F(Catalog, ACacheFolderThatCannotBeLocatedFailsTheCallAfterBothFiles) {
    catalog.publish();
    auto lost = config();
    lost.local_data = [](const AppHandle&) {
        return LocalDataDir(tl::unexpected(std::string("unknown path")));
    };
    auto result = online_firmware_catalog(cache.app(), lost);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "无法定位固件下载目录：unknown path");
    // Both files were requested before the missing folder was reported, so the folder error must
    // not cut the network part short.
    EXPECT_EQ(catalog.server.requests().size(), 2u);
}

TEST_F(Catalog, OnlyHttpsAddressesAreFetched) {
    catalog.publish();
    auto plain = config();
    // Uses the port of the running server, so a refusal cannot be put down to nobody listening
    // there.
    plain.base_url = "http://127.0.0.1:" + std::to_string(catalog.server.port()) + "/q880";
    auto result = online_firmware_catalog(cache.app(), plain);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("无法读取发布目录：")) << result.error();
    EXPECT_TRUE(catalog.server.requests().empty());
}

}  // namespace
