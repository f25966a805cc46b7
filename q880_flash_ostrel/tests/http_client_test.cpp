// The HTTPS client against the scripted TLS server on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "http/http_client.hpp"
#include "http_fetch.hpp"
#include "q880/https/test_server.hpp"

namespace {

using namespace std::chrono_literals;
using ostrel::http::Client;
using ostrel::http::ClientOptions;
using ostrel::http::FailureKind;
using ostrel::http::Head;
using ostrel::http::Request;
using ostrel::testing::fetch;
using ostrel::testing::trusting_test_ca;
using q880::testsupport::Framing;
using q880::testsupport::HttpsTestServer;
using q880::testsupport::Response;
using q880::testsupport::ServerIdentity;

// The text depends only on `n`, so a test can build the expected body again rather than keep it.
// The `i / 13` term shifts the alphabet as it goes: byte 0 is 'a' while byte 26 is 'c', so a lost
// or doubled run of 26 bytes still shows up in a comparison.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
    return s;
}

// Each case replaces nothing but the framing, so the same body must come out of all four. The
// declared length is checked twice, in the final result and in the head that the callback saw,
// because a caller may rely on either.
TEST(HttpClient, EveryFramingDeliversTheWholeBodyAndTheDeclaredLengthOnlyWhenThereIsOne) {
    HttpsTestServer server;
    const std::string body = pattern(200'000);
    struct Case {
        const char* path;
        Framing framing;
        bool extra_length_header;  // a Content-Length beside chunked framing is not a length
        std::optional<std::uint64_t> declared;
    };
    const Case cases[] = {
        {"/length", Framing::content_length, false, body.size()},
        {"/chunked", Framing::chunked, false, std::nullopt},
        {"/chunked-with-length", Framing::chunked, true, std::nullopt},
        {"/close", Framing::close, false, std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = Response::ok(body, c.framing);
        // The 5 contradicts the 200'000 bytes really sent: a client that believed it would report
        // a length of 5 or stop early.
        if (c.extra_length_header) r.headers.emplace_back("Content-Length", "5");
        // The last size repeats until the body is used up: 1000 bytes, twice 70'000, then the
        // remaining 59'000. The body thus spans several writes in every framing.
        r.pieces = {1000, 70'000};
        server.set_route(c.path, r);
        auto f = fetch(server.url(c.path));
        ASSERT_TRUE(f.result) << c.path << ": " << f.result.error().text;
        EXPECT_EQ(f.result->status, 200) << c.path;
        EXPECT_EQ(f.result->reason, "OK") << c.path;
        EXPECT_EQ(f.result->content_length, c.declared) << c.path;
        ASSERT_TRUE(f.head_seen) << c.path;
        EXPECT_EQ(f.head_seen->content_length, c.declared) << c.path;
        // Compared inside EXPECT_TRUE so that a mismatch prints the size and not two texts of
        // 200'000 characters.
        EXPECT_TRUE(f.body == body) << c.path << ": " << f.body.size() << " bytes";
    }
}

TEST(HttpClient, PiecesWithPausesArriveAsSeparateChunks) {
    HttpsTestServer server;
    for (auto framing : {Framing::content_length, Framing::chunked}) {
        auto r = Response::ok("IMAGEWTY-and-more", framing);
        // The body has 17 bytes, so the sizes come out as 3, 5 and the 9 that are left; the 100 is
        // just an upper bound for the last piece.
        r.pieces = {3, 5, 100};
        // The pause keeps neighbouring pieces from being read together; without it the count of
        // three chunks below would depend on timing.
        r.piece_delay = 60ms;
        server.set_route("/p", r);
        auto f = fetch(server.url("/p"));
        ASSERT_TRUE(f.result) << f.result.error().text;
        EXPECT_EQ(f.body, "IMAGEWTY-and-more");
        ASSERT_EQ(f.chunks.size(), 3u);
        EXPECT_EQ(f.chunks[0], 3u);
        EXPECT_EQ(f.chunks[1], 5u);
    }
}

TEST(HttpClient, SendsTheCallersHeadersAndNoUserAgentOfItsOwn) {
    HttpsTestServer server;
    server.set_route("/h", Response::ok("{}"));
    auto client = Client::build(trusting_test_ca());
    ASSERT_TRUE(client);
    // The request goes through one explicitly built client, since the second fetch must reuse that
    // same object.
    Request req{server.url("/h"), {{"Cache-Control", "no-cache"}}};
    ASSERT_TRUE(fetch(*client, req).result);
    // The same client again: the connection is kept, the request is as before.
    ASSERT_TRUE(fetch(*client, req).result);
    auto seen = server.requests();
    // Asserted before the loop, which would pass without checking anything if the server had
    // recorded no request.
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& r : seen) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.target, "/h");
        EXPECT_EQ(r.header("Cache-Control"), "no-cache");
        EXPECT_FALSE(r.header("User-Agent"));
    }
}

// An error status becomes a failure of kind `status` by default, and neither callback has run by
// then. With `refuse_error_status` off the same 404 is an ordinary result, so the caller has to
// look at the status itself.
TEST(HttpClient, ErrorStatusesFailBeforeTheHeadCallbackUnlessTheCallerWantsThem) {
    HttpsTestServer server;
    server.set_route("/gone", Response::with_status(404, "nothing here"));
    server.set_route("/broken", Response::with_status(503, "later"));
    for (auto [path, text] : {std::pair{"/gone", "HTTP status 404 Not Found"},
                              std::pair{"/broken", "HTTP status 503 Service Unavailable"}}) {
        auto f = fetch(server.url(path));
        ASSERT_FALSE(f.result);
        EXPECT_EQ(f.result.error().kind, FailureKind::status);
        // The text is the status line's words followed by the requested address in parentheses.
        EXPECT_EQ(f.result.error().text, std::string(text) + " (" + server.url(path) + ")");
        EXPECT_FALSE(f.head_seen);
        EXPECT_TRUE(f.body.empty());
    }
    auto client = Client::build(trusting_test_ca());
    ASSERT_TRUE(client);
    Request lenient{server.url("/gone")};
    lenient.refuse_error_status = false;
    auto f = fetch(*client, lenient);
    ASSERT_TRUE(f.result);
    EXPECT_EQ(f.result->status, 404);
    EXPECT_EQ(f.body, "nothing here");
}

TEST(HttpClient, RedirectsAreHandedBackNotFollowed) {
    HttpsTestServer server;
    for (const char* to : {"/elsewhere", "file:///etc/hostname", "http://127.0.0.1:1/x"}) {
        auto r = Response::with_status(301, "moved body");
        r.headers.emplace_back("Location", to);
        server.set_route("/moved", r);
        // The target exists on purpose: a client that followed the first redirect would succeed
        // there, and the different body and the second request would give it away.
        server.set_route("/elsewhere", Response::ok("must not be fetched"));
        // The record is emptied in each round, so the count of one below belongs to this redirect
        // alone.
        server.clear_requests();
        auto f = fetch(server.url("/moved"));
        ASSERT_TRUE(f.result) << f.result.error().text;
        EXPECT_EQ(f.result->status, 301);
        EXPECT_EQ(f.body, "moved body");
        EXPECT_EQ(server.requests().size(), 1u) << to;
    }
}

TEST(HttpClient, OnlyHttpsAddressesAreFetched) {
    HttpsTestServer server;
    server.set_route("/x", Response::ok("x"));
    // Plain HTTP is aimed at the port where the server really listens, so the refusal cannot come
    // from a missing listener.
    const std::string plain = "http://127.0.0.1:" + std::to_string(server.port()) + "/x";
    for (const std::string& url :
         {plain, std::string("file:///etc/hostname"), std::string("ftp://127.0.0.1/x")}) {
        auto f = fetch(url);
        ASSERT_FALSE(f.result) << url;
        EXPECT_EQ(f.result.error().kind, FailureKind::request);
        // The kind alone would not tell a refused scheme from a failed connection, which is also a
        // `request` failure, so the text is checked as well.
        EXPECT_NE(f.result.error().text.find("not supported"), std::string::npos)
            << f.result.error().text;
        EXPECT_TRUE(f.body.empty());
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, CertificatesThatDoNotCheckOutAreRefused) {
    struct Case {
        ServerIdentity identity;
        bool system_store;  // no test CA given: the system's store must not know the test CA
        const char* hint;
    };
    const Case cases[] = {
        {ServerIdentity::untrusted, false, "certificate"},
        {ServerIdentity::wrong_host, false, "127.0.0.1"},
        {ServerIdentity::trusted, true, "certificate"},
    };
    for (const auto& c : cases) {
        // The identity is fixed when the server is constructed, hence a new server for each case.
        HttpsTestServer server(c.identity);
        server.set_route("/x", Response::ok("secret"));
        ClientOptions system_store;
        // Only the connect timeout is taken from the test options. The test CA is left out, so a
        // server whose certificate is fine elsewhere in these tests must be refused here.
        system_store.connect_timeout = trusting_test_ca().connect_timeout;
        auto f = fetch(server.url("/x"), c.system_store ? system_store : trusting_test_ca());
        ASSERT_FALSE(f.result);
        EXPECT_EQ(f.result.error().kind, FailureKind::request);
        EXPECT_NE(f.result.error().text.find(c.hint), std::string::npos) << f.result.error().text;
        EXPECT_TRUE(f.body.empty());
        // The refusal has to come during the handshake: no request, and so none of its headers,
        // may reach a server that has not proved its identity.
        EXPECT_TRUE(server.requests().empty());
    }
    // By name too: a certificate for 127.0.0.1 and localhost is fine for localhost.
    HttpsTestServer server;
    server.set_route("/x", Response::ok("fine"));
    auto f = fetch("https://localhost:" + std::to_string(server.port()) + "/x");
    ASSERT_TRUE(f.result) << f.result.error().text;
    EXPECT_EQ(f.body, "fine");
}

TEST(HttpClient, CallbacksStopTheTransfer) {
    HttpsTestServer server;
    server.set_route("/big", Response::ok(pattern(1 << 20)));
    auto client = Client::build(trusting_test_ca());
    ASSERT_TRUE(client);
    std::size_t got = 0;
    // The head callback may be null. The chunk callback counts a chunk before it decides, so `got`
    // can end somewhat above 100'000; the test only demands that it stays below the full 1'048'576
    // bytes.
    auto r = client->get(Request{server.url("/big")}, nullptr, [&](std::span<const char> c) {
        got += c.size();
        return got < 100'000;
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, FailureKind::aborted);
    EXPECT_LT(got, std::size_t{1} << 20);
    bool chunk_called = false;
    // Returning false from the head callback must end the transfer before any of the body is
    // handed over. The chunk callback itself would let the transfer go on, so only the head's
    // answer can stop it.
    r = client->get(
        Request{server.url("/big")}, [](const Head&) { return false; },
        [&](std::span<const char>) { return chunk_called = true; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, FailureKind::aborted);
    EXPECT_FALSE(chunk_called);
}

TEST(HttpClient, ABodyCutShortIsAFailureOnlyWhenItsLengthWasDeclared) {
    HttpsTestServer server;
    const std::string body = pattern(50'000);
    auto cut = Response::ok(body);
    cut.close_after = 20'000;
    server.set_route("/cut-length", cut);
    auto lie = Response::ok(body);
    // The server promises 50'010 bytes and has 50'000, so the body is complete as sent and still
    // ten bytes short of its declaration.
    lie.content_length = body.size() + 10;
    server.set_route("/long-lie", lie);
    // Chunked framing declares no total but marks its own end, so a cut before the end mark is
    // noticed just as a missing part of a declared length is.
    auto chunked = Response::ok(body, Framing::chunked);
    chunked.close_after = 20'000;
    server.set_route("/cut-chunked", chunked);
    auto closing = Response::ok(body, Framing::close);
    closing.close_after = 20'000;
    server.set_route("/cut-close", closing);

    for (const char* path : {"/cut-length", "/long-lie", "/cut-chunked"}) {
        auto f = fetch(server.url(path));
        ASSERT_FALSE(f.result) << path;
        EXPECT_EQ(f.result.error().kind, FailureKind::body) << path;
        EXPECT_FALSE(f.result.error().text.empty());
        // Bytes that arrived before the failure have already been delivered. How many is not
        // fixed, so a caller must not take a non-empty body for a complete one.
        EXPECT_LE(f.body.size(), body.size());
    }
    // Without a length the end of the connection is the end of the body.
    auto f = fetch(server.url("/cut-close"));
    ASSERT_TRUE(f.result) << f.result.error().text;
    EXPECT_EQ(f.body, body.substr(0, 20'000));
}

// A limit that a busy machine spends on the handshake and the head shows nothing about what
// follows them: such a case runs again with a longer one.
constexpr std::chrono::milliseconds kGrowingLimits[] = {1000ms, 4000ms, 16000ms};

// A fetch of `path` that must fail with `kind` within a limit `with_limit` sets: tried with each
// growing limit while a shorter one ended at the request instead (the last one counts whatever).
struct LimitedFailure {
    ostrel::testing::Fetched fetched;
    // The limit of the attempt that is returned, which may be a later one than the first. The
    // callers derive their time bounds from it, and the stall test also the expected text.
    std::chrono::milliseconds limit;
    std::chrono::steady_clock::duration took;
};
// `with_limit` turns a limit into client options. When `kind` is `request` the first attempt is
// always returned; only a wait for another kind, such as `body`, can go on from 1000 to 4000 and
// then 16000 ms.
template <class WithLimit>
LimitedFailure fail_within_a_growing_limit(HttpsTestServer& server, const std::string& path,
                                           FailureKind kind, WithLimit with_limit) {
    auto attempt = [&](std::chrono::milliseconds limit) {
        const auto start = std::chrono::steady_clock::now();
        auto f = fetch(server.url(path), with_limit(limit));
        return LimitedFailure{std::move(f), limit, std::chrono::steady_clock::now() - start};
    };
    // Stops one short of the end, so the last limit is left to the final return, which accepts any
    // outcome.
    for (auto limit = std::begin(kGrowingLimits); limit + 1 != std::end(kGrowingLimits); ++limit) {
        auto run = attempt(*limit);
        const auto& r = run.fetched.result;
        // An unexpected success is returned at once, for the caller to report. It is tested first
        // because `error()` may only be asked of a failed result.
        if (r || r.error().kind == kind || r.error().kind != FailureKind::request) return run;
    }
    return attempt(std::end(kGrowingLimits)[-1]);
}

TEST(HttpClient, TheWholeRequestLimitCoversTheWaitForTheHeadAndTheBody) {
    HttpsTestServer server;
    // Both would take minutes.
    auto drip = Response::ok(pattern(10'000));
    // One byte per piece makes 10'000 pieces 50 ms apart, about 500 s. The head arrives at once,
    // so the limit strikes during the body.
    drip.pieces = {1};
    drip.piece_delay = 50ms;
    server.set_route("/drip", drip);
    auto late = Response::ok("late");
    late.head_delay = 300s;
    server.set_route("/late", late);
    for (auto [path, kind] :
         {std::pair{"/drip", FailureKind::body}, std::pair{"/late", FailureKind::request}}) {
        const auto [f, limit, took] =
            fail_within_a_growing_limit(server, path, kind, [](std::chrono::milliseconds ms) {
                ClientOptions o = trusting_test_ca();
                o.total_timeout = ms;
                return o;
            });
        ASSERT_FALSE(f.result) << path;
        EXPECT_EQ(f.result.error().kind, kind) << path;
        EXPECT_NE(f.result.error().text.find("timed out"), std::string::npos)
            << f.result.error().text;
        EXPECT_GE(took, limit - 100ms) << path;
        // The 30 s of slack are for a busy machine. Even with the longest limit the bound is 46 s,
        // far below the 300 s and more that the server would need, so passing it proves that the
        // limit ended the transfer.
        EXPECT_LT(took, limit + 30s) << path;
    }
}

TEST(HttpClient, AStallLimitEndsASilentTransferButNotASlowOne) {
    HttpsTestServer server;
    auto stall = Response::ok(pattern(10'000));
    stall.stall_after = 100;
    server.set_route("/stall", stall);
    auto silent = Response::ok("x");
    silent.head_delay = 300s;
    server.set_route("/silent", silent);
    ClientOptions o = trusting_test_ca();
    // Without the overall limit, only the stall limit is left to end these transfers.
    o.total_timeout.reset();
    for (auto [path, kind] :
         {std::pair{"/stall", FailureKind::body}, std::pair{"/silent", FailureKind::request}}) {
        const auto [f, limit, took] =
            fail_within_a_growing_limit(server, path, kind, [&](std::chrono::milliseconds ms) {
                // Changes the shared `o` by reference; the loop for the slow transfer sets the
                // value anew before it uses it.
                o.stall_limit = ms;
                return o;
            });
        ASSERT_FALSE(f.result) << path;
        EXPECT_EQ(f.result.error().kind, kind) << path;
        EXPECT_EQ(f.result.error().text,
                  "no data received for " + std::to_string(limit.count()) + " ms");
        EXPECT_GE(took, limit) << path;
        EXPECT_LT(took, limit + 30s) << path;
    }
    // Slower as a whole than the stall limit, with pauses far below it: 12 bytes over 1.65
    // times the limit.
    for (const auto limit : kGrowingLimits) {
        auto slow = Response::ok(pattern(12));
        slow.pieces = {1};
        // Multiplied before dividing, as 3 / 20 alone would be zero in integers. With 1000 ms the
        // pause is 150 ms, and the 11 pauses between 12 bytes make 1650 ms.
        slow.piece_delay = limit * 3 / 20;
        server.set_route("/slow", slow);
        o.stall_limit = limit;
        auto f = fetch(server.url("/slow"), o);
        // A busy machine can stretch a pause beyond a short limit, so a failure counts only with
        // the last one; the first success ends the loop.
        if (!f.result && limit != std::end(kGrowingLimits)[-1]) continue;
        ASSERT_TRUE(f.result) << f.result.error().text;
        EXPECT_EQ(f.body.size(), 12u);
        break;
    }
}

// A byte now and then keeps the stall limit quiet; the low-speed limit takes the average over
// its window, while a transfer that is slow but above the limit goes through.
TEST(HttpClient, ALowSpeedLimitEndsADripButNotASteadyTransfer) {
    HttpsTestServer server;
    auto drip = Response::ok(pattern(64 * 1024));
    // A burst of 16 KiB, then 10 bytes per second. Averaged over the whole transfer the burst
    // would hold the rate above 1024 for about 16 s, so ending within 5 s shows that only the
    // recent window counts.
    drip.pieces = {16 * 1024, 1};
    drip.piece_delay = 100ms;
    server.set_route("/drip", drip);
    auto steady = Response::ok(pattern(6000));
    steady.pieces = {500};
    steady.piece_delay = 100ms;
    server.set_route("/steady", steady);
    auto late = Response::ok("x");
    // No byte arrives while the head is awaited, and the low-speed limit must cover that wait too.
    late.head_delay = 30s;
    server.set_route("/late", late);
    ClientOptions o = trusting_test_ca();
    o.total_timeout.reset();
    // Longer than the 5 s allowed below, so the stall limit cannot be what ends either transfer.
    o.stall_limit = 10s;
    o.low_speed = ClientOptions::LowSpeed{.bytes_per_second = 1024, .window = 1s};
    for (auto [path, kind] :
         {std::pair{"/drip", FailureKind::body}, std::pair{"/late", FailureKind::request}}) {
        const auto start = std::chrono::steady_clock::now();
        auto f = fetch(server.url(path), o);
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(f.result) << path;
        EXPECT_EQ(f.result.error().kind, kind) << path;
        EXPECT_EQ(f.result.error().text, "fewer than 1024 bytes per second received over 1000 ms");
        EXPECT_GE(took, 1s) << path;
        EXPECT_LT(took, 5s) << path;
    }
    // About 5 KB/s for 1.2 s.
    auto f = fetch(server.url("/steady"), o);
    ASSERT_TRUE(f.result) << f.result.error().text;
    // The transfer outlasts the 1 s window, so its speed is really judged at least once before it
    // completes.
    EXPECT_EQ(f.body.size(), 6000u);
}

TEST(HttpClient, AnUnreachableServerIsARequestFailure) {
    std::uint16_t port = 0;
    {
        // The inner block destroys the server before the fetch, which leaves a port number that
        // was just valid and has no server of this test behind it.
        HttpsTestServer gone;
        port = gone.port();
    }
    auto f = fetch("https://127.0.0.1:" + std::to_string(port) + "/x");
    ASSERT_FALSE(f.result);
    EXPECT_EQ(f.result.error().kind, FailureKind::request);
    EXPECT_FALSE(f.result.error().text.empty());
}

// The same server as a program, scripted by a routes file, for tests that run other programs.
TEST(HttpsTestServerProgram, ServesTheRoutesOfItsFileUntilItIsStopped) {
    const std::string dir = ::testing::TempDir();
    const std::string routes = dir + "/routes.json";
    const std::string body_file = dir + "/body.bin";
    // The temporary stream is closed at the end of the statement, so the file is completely
    // written before the other program reads it. The routes file below relies on the same.
    std::ofstream(body_file, std::ios::binary) << pattern(40'000);
    std::ofstream(routes) << R"({"/a": {"body": "hello", "headers": {"X-Test": "1"}},
        "/b": {"body_file": ")"
                          << body_file << R"(", "framing": "chunked", "pieces": [3, 5]},
        "/c": {"status": 503, "body": "busy"}})";
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    // The child's standard output becomes the pipe's writing end. If the program cannot be
    // started, the child leaves through `_exit` with 127 and does not go on as a second copy of
    // the test run.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::execl(OSTREL_HTTPS_TEST_SERVER, "https-test-server", "--routes", routes.c_str(),
                "--proxy", nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    FILE* ready = ::fdopen(out[0], "r");
    char line[512] = {};
    // Waits for the program's first line, which doubles as the sign that it is ready. The parent
    // has closed its own writing end, so a child that dies early ends the pipe and gives null here
    // instead of a hang.
    ASSERT_NE(std::fgets(line, sizeof line, ready), nullptr);
    const std::string text(line);
    const auto at = text.find("\"url\":\"");
    ASSERT_NE(at, std::string::npos) << text;
    // The 7 is the length of the searched key with its colon and opening quote. For a key found at
    // 1 and a closing quote at 11, the value starts at 8 and has 11 - 1 - 7 = 3 characters.
    const std::string url = text.substr(at + 7, text.find('"', at + 7) - at - 7);
    EXPECT_NE(text.find("\"proxy\":\"http://127.0.0.1:"), std::string::npos) << text;

    auto a = fetch(url + "/a");
    ASSERT_TRUE(a.result) << a.result.error().text;
    EXPECT_EQ(a.body, "hello");
    auto b = fetch(url + "/b");
    ASSERT_TRUE(b.result) << b.result.error().text;
    EXPECT_EQ(b.body, pattern(40'000));
    EXPECT_FALSE(b.result->content_length);
    EXPECT_EQ(b.chunks.front(), 3u);
    auto c = fetch(url + "/c");
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().kind, FailureKind::status);

    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The program must catch SIGTERM and exit with 0 by itself; the signal's default action would
    // end it without WIFEXITED being true.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Closes the pipe's reading end along with the stream. Doing so only after the program has
    // ended spares it a SIGPIPE on a late write.
    std::fclose(ready);
}

}  // namespace
