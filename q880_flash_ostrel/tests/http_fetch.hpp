// One GET against the HTTPS test server, kept whole for the tests to look at.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http/http_client.hpp"
#include "q880/https/test_server.hpp"

namespace ostrel::testing {

inline http::ClientOptions trusting_test_ca() {
    http::ClientOptions o;
    o.ca_bundle = q880::testsupport::test_certs().ca;
    // A busy sanitizer build can take seconds over a handshake.
    o.connect_timeout = std::chrono::seconds(60);
    return o;
}

// One GET that keeps the body and the sizes of the chunks it came in.
struct Fetched {
    tl::expected<http::Head, http::Failure> result;
    std::string body;
    std::vector<std::size_t> chunks;
    std::optional<http::Head> head_seen;
};

inline Fetched fetch(http::Client& client, const http::Request& request) {
    Fetched f;
    f.result = client.get(
        request,
        [&](const http::Head& h) {
            f.head_seen = h;
            return true;
        },
        [&](std::span<const char> c) {
            f.body.append(c.data(), c.size());
            f.chunks.push_back(c.size());
            return true;
        });
    return f;
}

inline Fetched fetch(const std::string& url, http::ClientOptions options = trusting_test_ca()) {
    auto client = http::Client::build(std::move(options));
    EXPECT_TRUE(client) << client.error();
    return fetch(*client, http::Request{url});
}

}  // namespace ostrel::testing
