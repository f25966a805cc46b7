// The HTTPS client through a CONNECT proxy named by the proxy variables. An executable of its
// own: the variables are process-wide.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "cache_fixture.hpp"
#include "catalog_server.hpp"
#include "http/http_client.hpp"
#include "http_fetch.hpp"
#include "q880/https/test_server.hpp"
#include "releases/catalog_client.hpp"

namespace {

using ostrel::http::FailureKind;
using q880::testsupport::ConnectProxy;
using q880::testsupport::HttpsTestServer;
using q880::testsupport::Response;

// Sends real GETs with a CONNECT proxy named in the environment and checks from both ends, by the
// proxy's list of connects and by what the servers answer, which way each request went. The
// fixture points https_proxy at its own proxy and clears both spellings of NO_PROXY, so a test
// that wants the bypass sets it itself. The last test stands outside the fixture and sets and
// clears its own variables.
class ThroughProxy : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("https_proxy", proxy.url().c_str(), 1);
        ::unsetenv("NO_PROXY");
        ::unsetenv("no_proxy");
        server.set_route("/x", Response::ok("through"));
        server.set_route("/gone", Response::with_status(404, "no"));
        auto len = Response::ok("12345");
        server.set_route("/len", len);
    }
    // The environment outlives the fixture, so a variable left set would point later tests at a
    // proxy that is gone.
    void TearDown() override {
        ::unsetenv("https_proxy");
        ::unsetenv("NO_PROXY");
    }
    // Builds a new client for each call; body is overwritten even when the result is a failure.
    tl::expected<ostrel::http::Head, ostrel::http::Failure> get(const std::string& path,
                                                                std::string& body) {
        auto fetched = ostrel::testing::fetch(server.url(path));
        body = fetched.body;
        return fetched.result;
    }

    HttpsTestServer server;
    ConnectProxy proxy;
};

TEST_F(ThroughProxy, TheProxySeesTheConnectAndTheServersOwnHeadComesBack) {
    std::string body;
    auto r = get("/len", body);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(body, "12345");
    // The server's head, not the proxy's "200 Connection established" (which has no length).
    EXPECT_EQ(r->content_length, 5u);
    const std::string authority = "127.0.0.1:" + std::to_string(server.port());
    // One GET so far, so exactly one CONNECT, naming the target as host:port.
    ASSERT_EQ(proxy.connects().size(), 1u);
    EXPECT_EQ(proxy.connects()[0], authority);

    body.clear();
    r = get("/gone", body);
    // A 404 from the server behind the tunnel comes back as a failure, not as a head.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, FailureKind::status);
    EXPECT_NE(r.error().text.find("404"), std::string::npos) << r.error().text;
}

TEST_F(ThroughProxy, NoProxyBypassesIt) {
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    std::string body;
    auto r = get("/x", body);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(body, "through");
    EXPECT_TRUE(proxy.connects().empty());
    // Counted at the server itself: the request arrived, and without the proxy.
    EXPECT_EQ(server.request_count("/x"), 1u);
}

TEST(CatalogThroughProxy, TheCatalogueIsFetchedThroughTheProxyUnlessNoProxyNamesTheHost) {
    ostrel::testing::CatalogServer catalog;
    ostrel::testing::CacheFixture cache;
    ConnectProxy proxy;
    catalog.publish();
    const auto config = cache.with_cache(catalog.config());
    const std::string authority = "127.0.0.1:" + std::to_string(catalog.server.port());
    ::setenv("HTTPS_PROXY", proxy.url().c_str(), 1);

    auto listed = ostrel::releases::online_firmware_catalog(cache.app(), config);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->firmwares.size(), 2u);
    // How many connects a catalogue fetch takes is left open; there must be one at least.
    ASSERT_FALSE(proxy.connects().empty());
    for (const auto& c : proxy.connects()) EXPECT_EQ(c, authority);

    // The proxy's list is not cleared between the two fetches, so a bypass shows as a count that
    // stays put.
    const auto before = proxy.connects().size();
    ::setenv("NO_PROXY", "localhost,127.0.0.1", 1);
    listed = ostrel::releases::online_firmware_catalog(cache.app(), config);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(proxy.connects().size(), before);
    ::unsetenv("NO_PROXY");
    ::unsetenv("HTTPS_PROXY");
}

}  // namespace
