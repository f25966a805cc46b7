// A scripted HTTPS/1.1 server on 127.0.0.1 for tests, with a test CA, and a CONNECT proxy.
// See testsupport/https_server/README.md.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace q880::testsupport {

// The test PKI, made at build time by make_certs.sh.
struct TestCerts {
    std::filesystem::path dir;
    std::filesystem::path ca;            // what clients are told to trust
    std::filesystem::path untrusted_ca;  // trusted by nobody
};
const TestCerts& test_certs();

// Which certificate the server shows.
enum class ServerIdentity {
    trusted,     // 127.0.0.1 and localhost, signed by the test CA
    wrong_host,  // signed by the test CA, but only for wrong-host.invalid
    untrusted,   // 127.0.0.1 and localhost, signed by an untrusted CA
};

// How the end of the body is shown.
enum class Framing {
    content_length,  // Content-Length (the true size unless `Response::content_length` lies)
    chunked,         // Transfer-Encoding: chunked, one HTTP chunk per piece
    close,           // no length; the connection is closed after the body
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// What the server answers on one path.
struct Response {
    int status = 200;
    std::string reason{};  // empty: the usual phrase of the status
    HeaderList headers{};  // written as given, after the status line
    std::shared_ptr<const std::string> body = std::make_shared<const std::string>();
    Framing framing = Framing::content_length;
    // With content_length framing: the Content-Length written instead of the true size. The
    // connection is closed after the body when it lies.
    std::optional<std::uint64_t> content_length{};
    // The body goes out in pieces of these sizes, each in its own write (and TLS record); the
    // last size repeats. Empty: pieces of 16 KiB.
    std::vector<std::size_t> pieces{};
    std::chrono::milliseconds head_delay{0};   // before the status line
    std::chrono::milliseconds piece_delay{0};  // after each piece but the last
    // The connection is closed (TLS close_notify, then TCP) once this many body bytes are out.
    std::optional<std::uint64_t> close_after{};
    // Once this many body bytes are out the server sends nothing more and holds the connection
    // until the client leaves or the server stops.
    std::optional<std::uint64_t> stall_after{};
    // When set, the response after its first body piece waits until the flag is true (or the
    // server stops): transfers held open until the test has seen what it needs.
    std::shared_ptr<const std::atomic<bool>> hold_until{};

    static Response ok(std::string body, Framing framing = Framing::content_length);
    static Response with_status(int status, std::string body = {});
};

struct RecordedRequest {
    std::string method;
    std::string target;  // as sent: path and query
    HeaderList headers;
    // The first header of that name (ASCII case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
};

namespace detail {
class ConnectionThreads;
class Listener;
}  // namespace detail

// Listens on 127.0.0.1 at a free port from construction to destruction; one thread per
// connection, keep-alive, any number of connections at once. Unknown paths answer 404.
class HttpsTestServer {
  public:
    explicit HttpsTestServer(ServerIdentity identity = ServerIdentity::trusted);
    // Stops listening, drops every connection (stalled ones included) and joins the threads.
    ~HttpsTestServer();
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    std::uint16_t port() const;
    // "https://127.0.0.1:<port>" followed by `path`.
    std::string url(std::string_view path = {}) const;

    // Routes are matched on the whole target first, then on the target without its query.
    void set_route(const std::string& path, Response response);
    void remove_route(const std::string& path);

    // Requests whose head arrived, in order.
    std::vector<RecordedRequest> requests() const;
    std::size_t request_count(std::string_view path) const;
    void clear_requests();
    // Connections whose TLS handshake failed (the client refused the certificate, say).
    std::size_t handshake_failures() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
    std::unique_ptr<detail::Listener> listener_;
};

// An HTTP proxy on 127.0.0.1 that serves CONNECT only (200, then relays bytes both ways).
class ConnectProxy {
  public:
    ConnectProxy();
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    std::uint16_t port() const;
    std::string url() const;  // "http://127.0.0.1:<port>"
    // The authority of every CONNECT, in order ("127.0.0.1:4431").
    std::vector<std::string> connects() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
    std::unique_ptr<detail::Listener> listener_;
};

}  // namespace q880::testsupport
