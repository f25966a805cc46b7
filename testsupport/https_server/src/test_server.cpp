/*
 * Serves scripted responses over TLS and records each request it can parse. A connection thread
 * does the handshake, then loops: read a head, record it, drop any body, look the target up among
 * the routes, and write the response, whose outcome decides whether the connection is kept, closed
 * or held open in silence. Routes, recorded requests and the count of failed handshakes live in a
 * State shared by the server object and its connection threads, under one mutex. Routes can
 * therefore be changed and requests inspected while clients are being served.
 */
#include "q880/https/test_server.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <stdexcept>

#include "listener.hpp"

namespace q880::testsupport {

namespace {

using detail::Listener;

// Folds only ASCII letters, independent of the locale, which suits header names and the "close"
// token.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string reason_phrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

// Splits a request head into the request line's parts and the headers.
bool parse_request(const std::string& head, RecordedRequest& out) {
    // Relies on the caller passing a head that ends in a blank line, as read_head() cuts it. Each
    // find("\r\n") below then succeeds, and skipping line_end + 2 stays inside the view.
    std::string_view rest(head);
    auto line_end = rest.find("\r\n");
    std::string_view line = rest.substr(0, line_end);
    rest.remove_prefix(line_end + 2);
    auto sp1 = line.find(' ');
    auto sp2 = line.rfind(' ');
    // The target is what lies between the first and last space: "GET /a?x=1 HTTP/1.1" gives
    // "/a?x=1". With no space, or only one, the line has no three parts and is refused.
    if (sp1 == std::string_view::npos || sp2 == sp1) return false;
    out.method = std::string(line.substr(0, sp1));
    out.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    while (!rest.empty() && !rest.starts_with("\r\n")) {
        line_end = rest.find("\r\n");
        line = rest.substr(0, line_end);
        rest.remove_prefix(line_end + 2);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return false;
        out.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                 std::string(trim(line.substr(colon + 1))));
    }
    return true;
}

struct SslCtxDeleter {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// The identity picks which certificate and key pair is loaded from the test directory. Throws when
// either file cannot be loaded, so a server is never constructed without its certificate.
std::unique_ptr<SSL_CTX, SslCtxDeleter> make_server_ctx(ServerIdentity identity) {
    const auto& certs = test_certs();
    const char* name = identity == ServerIdentity::trusted      ? "server"
                       : identity == ServerIdentity::wrong_host ? "wrong-host"
                                                                : "untrusted";
    std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) throw std::runtime_error("SSL_CTX_new failed");
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    const auto cert = certs.dir / (std::string(name) + ".pem");
    const auto key = certs.dir / (std::string(name) + ".key");
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1) {
        throw std::runtime_error("cannot load the test certificate " + cert.string());
    }
    return ctx;
}

}  // namespace

const TestCerts& test_certs() {
    // Built on the first call and shared from then on. Only paths are put together here; the files
    // are opened where they are used.
    static const TestCerts certs = [] {
        TestCerts c;
        c.dir = Q880_TEST_CERT_DIR;
        c.ca = c.dir / "ca.pem";
        c.untrusted_ca = c.dir / "untrusted-ca.pem";
        return c;
    }();
    return certs;
}

Response Response::ok(std::string body, Framing framing) {
    Response r;
    r.body = std::make_shared<const std::string>(std::move(body));
    r.framing = framing;
    return r;
}

Response Response::with_status(int status, std::string body) {
    Response r = ok(std::move(body));
    r.status = status;
    return r;
}

// Returns the first header with this name, ignoring case; later duplicates are not looked at.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (iequals(k, name)) return v;
    }
    return std::nullopt;
}

struct HttpsTestServer::State {
    std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx;
    mutable std::mutex mutex;
    std::map<std::string, std::shared_ptr<const Response>, std::less<>> routes;
    std::vector<RecordedRequest> requests;
    std::size_t handshake_failures = 0;

    // An exact match comes first, then the target without its query: "/a?x=1" uses a route
    // "/a?x=1" if there is one, otherwise "/a". Null means neither exists. The returned pointer
    // keeps the response alive even if the route is replaced or removed while it is being sent.
    std::shared_ptr<const Response> route_for(const std::string& target) const {
        std::lock_guard lock(mutex);
        if (auto it = routes.find(target); it != routes.end()) return it->second;
        auto q = target.find('?');
        if (q != std::string::npos) {
            if (auto it = routes.find(std::string_view(target).substr(0, q)); it != routes.end()) {
                return it->second;
            }
        }
        return nullptr;
    }
};

namespace {

// Wraps the TLS side of one connection. It frees the SSL object but leaves the descriptor to the
// Listener. open_ is true only after a successful handshake and until a failure, and decides
// whether a closing alert may be sent.
class TlsConnection {
  public:
    TlsConnection(SSL_CTX* ctx, int fd) : ssl_(SSL_new(ctx)) { SSL_set_fd(ssl_, fd); }
    ~TlsConnection() {
        // OpenSSL forbids SSL_shutdown() after a fatal error, so it is skipped once a read or
        // write has failed.
        if (open_) SSL_shutdown(ssl_);
        SSL_free(ssl_);
    }
    TlsConnection(const TlsConnection&) = delete;
    TlsConnection& operator=(const TlsConnection&) = delete;

    bool accept() {
        open_ = SSL_accept(ssl_) == 1;
        // OpenSSL's error queue belongs to the thread, and entries left in it could mislead a
        // later SSL_get_error().
        ERR_clear_error();
        return open_;
    }
    bool write(std::string_view data) {
        // SSL_write() has no defined result for zero bytes, so empty data counts as written.
        if (data.empty()) return true;
        if (SSL_write(ssl_, data.data(), static_cast<int>(data.size())) <= 0) {
            open_ = false;
            ERR_clear_error();
            return false;
        }
        return true;
    }
    // Reads until a whole request head is in `buffer`; cuts it out into `head`.
    bool read_head(std::string& buffer, std::string& head) {
        for (;;) {
            if (auto end = buffer.find("\r\n\r\n"); end != std::string::npos) {
                head = buffer.substr(0, end + 4);
                buffer.erase(0, end + 4);
                return true;
            }
            if (buffer.size() > 65536 || !read_more(buffer)) return false;
        }
    }
    bool read_more(std::string& buffer) {
        char chunk[16384];
        int n = SSL_read(ssl_, chunk, sizeof chunk);
        if (n <= 0) {
            // Must run before the queue is cleared. A closing alert from the peer leaves open_ as
            // it was, so the destructor can still answer it; other failures clear it.
            open_ = SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN && open_;
            ERR_clear_error();
            return false;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

  private:
    SSL* ssl_;
    bool open_ = false;
};

std::string format_hex(std::size_t n) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, n, 16);
    return std::string(buf, r.ptr);
}

enum class After { keep, close, hold };

// Writes one response and says what becomes of the connection.
After write_response(TlsConnection& tls, const Listener& listener, const RecordedRequest& request,
                     const Response& r) {
    // Delays go through sleep_for(), so stopping the server cuts them short and ends the
    // connection.
    if (r.head_delay.count() > 0 && !listener.sleep_for(r.head_delay)) return After::close;
    const std::string& body = *r.body;
    const bool no_body_status = r.status == 204 || r.status == 304;
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " +
                       (r.reason.empty() ? reason_phrase(r.status) : r.reason) + "\r\n";
    for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
    bool keep_alive = !iequals(request.header("Connection").value_or(""), "close");
    switch (r.framing) {
        case Framing::content_length:
            // A 204 or 304 with an empty body carries no Content-Length unless the route sets one
            // explicitly.
            if (!(no_body_status && body.empty() && !r.content_length)) {
                head +=
                    "Content-Length: " + std::to_string(r.content_length.value_or(body.size())) +
                    "\r\n";
            }
            // When the announced length differs from the real body, the client cannot tell where
            // the next response would begin, so the connection must not be reused.
            if (r.content_length && *r.content_length != body.size()) keep_alive = false;
            break;
        case Framing::chunked:
            head += "Transfer-Encoding: chunked\r\n";
            break;
        case Framing::close:
            head += "Connection: close\r\n";
            keep_alive = false;
            break;
    }
    head += "\r\n";
    if (!tls.write(head)) return After::close;
    // A HEAD request gets the same head as a GET, with its length or framing header, but no body.
    if (request.method == "HEAD") return keep_alive ? After::keep : After::close;

    // The earlier of the two cut points applies, and an unset one counts as infinitely far. A cut
    // at or beyond the body's end has no effect, because the body is then sent whole.
    const std::uint64_t stop_at =
        std::min(r.close_after.value_or(UINT64_MAX), r.stall_after.value_or(UINT64_MAX));
    std::size_t sent = 0;
    std::size_t piece_index = 0;
    while (sent < body.size() && sent < stop_at) {
        // Without a list, pieces are 16384 bytes; with one, its last size repeats. For a 10-byte
        // body and pieces {2, 3}, the writes are 2, 3, 3 and 2 bytes. The lower bound of 1 makes a
        // listed size of 0 still advance the loop.
        std::size_t piece = r.pieces.empty()                ? 16384
                            : piece_index < r.pieces.size() ? r.pieces[piece_index]
                                                            : r.pieces.back();
        piece = std::max<std::size_t>(1, std::min(piece, body.size() - sent));
        ++piece_index;
        // `piece` is the planned size and `out` what is really sent. For a 10-byte chunked body
        // with pieces {4} and a cut at 6, the second chunk announces 4 bytes but carries 2,
        // without the closing line break.
        const auto out = static_cast<std::size_t>(std::min<std::uint64_t>(piece, stop_at - sent));
        const std::string_view data(body.data() + sent, out);
        // A cut HTTP chunk keeps its announced size, so the client sees it end too early.
        const bool ok = r.framing == Framing::chunked
                            ? tls.write(format_hex(piece) + "\r\n" + std::string(data) +
                                        (out == piece ? "\r\n" : ""))
                            : tls.write(data);
        if (!ok) return After::close;
        sent += out;
        // Tested after each piece, so the head and first piece are already out when the wait
        // begins. It polls every 5 ms and gives up when the listener stops. An empty body never
        // gets here.
        while (r.hold_until && !r.hold_until->load()) {
            if (!listener.sleep_for(std::chrono::milliseconds(5))) return After::close;
        }
        if (sent < body.size() && sent < stop_at && r.piece_delay.count() > 0 &&
            !listener.sleep_for(r.piece_delay)) {
            return After::close;
        }
    }
    if (sent < body.size()) {
        // Reached only when the body was cut. If both cut points are equal, the stall wins and the
        // connection is held.
        return r.stall_after && *r.stall_after == stop_at ? After::hold : After::close;
    }
    // The last-chunk marker is sent only after a complete body, so a cut response never looks
    // finished.
    if (r.framing == Framing::chunked && !tls.write("0\r\n\r\n")) return After::close;
    return keep_alive ? After::keep : After::close;
}

}  // namespace

HttpsTestServer::HttpsTestServer(ServerIdentity identity) : state_(std::make_shared<State>()) {
    state_->ctx = make_server_ctx(identity);
    // The handler captures the shared State rather than the server object, and gets the Listener
    // as an argument, since a client may connect before listener_ has been assigned.
    listener_ = std::make_unique<Listener>([state = state_](int fd, const Listener& listener) {
        // Destroyed when the handler returns, before the Listener shuts the socket down, so a
        // closing alert can still go out.
        TlsConnection tls(state->ctx.get(), fd);
        if (!tls.accept()) {
            std::lock_guard lock(state->mutex);
            ++state->handshake_failures;
            return;
        }
        std::string buffer;
        std::string head;
        while (tls.read_head(buffer, head)) {
            RecordedRequest request;
            if (!parse_request(head, request)) return;
            {
                std::lock_guard lock(state->mutex);
                state->requests.push_back(request);
            }
            // A request body (none is expected) is read and dropped.
            std::uint64_t body_len = 0;
            if (auto cl = request.header("Content-Length")) {
                // Text that is not a number leaves body_len at 0, and the request is treated as
                // having no body.
                std::from_chars(cl->data(), cl->data() + cl->size(), body_len);
            }
            while (buffer.size() < body_len) {
                if (!tls.read_more(buffer)) return;
            }
            // Bytes past the body belong to the next request. With 8 bytes buffered and a body of
            // 5, the remaining 3 stay as the start of the next head.
            buffer.erase(0, static_cast<std::size_t>(body_len));

            auto route = state->route_for(request.target);
            // Lives in the loop body because `r` may refer to it throughout write_response().
            const Response fallback = Response::with_status(404, "not found\n");
            const Response& r = route ? *route : fallback;
            switch (write_response(tls, listener, request, r)) {
                case After::keep:
                    break;
                case After::close:
                    return;
                case After::hold:
                    listener.hold_until_peer_leaves(fd);
                    return;
            }
        }
    });
}

HttpsTestServer::~HttpsTestServer() {
    // Stops the server and joins its threads, so no handler is running once this returns.
    listener_.reset();
}

std::uint16_t HttpsTestServer::port() const {
    return listener_->port();
}

std::string HttpsTestServer::url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

void HttpsTestServer::set_route(const std::string& path, Response response) {
    std::lock_guard lock(state_->mutex);
    // Replaces an existing route by swapping the pointer. A response already being sent goes on
    // with the old object.
    state_->routes[path] = std::make_shared<const Response>(std::move(response));
}

void HttpsTestServer::remove_route(const std::string& path) {
    std::lock_guard lock(state_->mutex);
    state_->routes.erase(path);
}

std::vector<RecordedRequest> HttpsTestServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::size_t HttpsTestServer::request_count(std::string_view path) const {
    std::lock_guard lock(state_->mutex);
    // Counts a request when its full target or its target without the query equals `path`. "/a"
    // matches "/a" and "/a?x=1", while "/a?x=1" matches only that exact target.
    return static_cast<std::size_t>(std::count_if(
        state_->requests.begin(), state_->requests.end(), [&](const RecordedRequest& r) {
            return r.target == path ||
                   std::string_view(r.target).substr(0, r.target.find('?')) == path;
        }));
}

void HttpsTestServer::clear_requests() {
    std::lock_guard lock(state_->mutex);
    state_->requests.clear();
}

std::size_t HttpsTestServer::handshake_failures() const {
    std::lock_guard lock(state_->mutex);
    return state_->handshake_failures;
}

}  // namespace q880::testsupport
