/*
 * Serves the page, its calls and its events over HTTP on the IPv4 loopback address. A request is
 * checked for origin and token when its headers arrive and again in handle(), which routes it by
 * path. A call stays paused until its responder has posted the reply to the main queue. Events
 * pass through the backlog and reach all open streams as one joined batch; the next batch is taken
 * only when unwritten_, the count of chunks not yet written, is back at zero. The streams and that
 * count have no lock, so other threads must reach them through the queue.
 */
#include "test_host/http_bridge.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "core/json_read.hpp"
#include "shell/asset_table.hpp"

namespace ostrel::test_host {

namespace {

// Invalid UTF-8 is replaced instead of making dump() throw. The output has no line breaks, which
// the event frames rely on: a raw line break would end their "data:" field early.
std::string dump(const Json& v) {
    return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
// sides; its running time does not tell where they differ.
bool same_secret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void respond_text(SoupServerMessage* msg, guint status, std::string_view text) {
    soup_server_message_set_status(msg, status, nullptr);
    soup_server_message_set_response(msg, "text/plain; charset=utf-8", SOUP_MEMORY_COPY,
                                     text.data(), text.size());
}

void respond_json(SoupServerMessage* msg, const Json& v) {
    const std::string body = dump(v);
    soup_server_message_set_status(msg, 200, nullptr);
    soup_server_message_get_response_headers(msg);
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Cache-Control",
                                 "no-store");
    // The body is copied, since the local string is gone before the response is written.
    soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY, body.data(),
                                     body.size());
}

// Walks the semicolon-separated pairs. For "a=1; q880_token=ab" the first part does not match, the
// second loses its leading space and then the 11 characters of "q880_token=", leaving "ab".
std::optional<std::string> cookie_token(SoupServerMessage* msg) {
    const char* cookie =
        soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Cookie");
    if (cookie == nullptr) return std::nullopt;
    std::string_view rest(cookie);
    while (!rest.empty()) {
        auto semi = rest.find(';');
        auto part = rest.substr(0, semi);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        if (part.starts_with("q880_token=")) return std::string(part.substr(11));
        if (semi == std::string_view::npos) break;
        rest.remove_prefix(semi + 1);
    }
    return std::nullopt;
}

std::string body_text(SoupServerMessage* msg) {
    SoupMessageBody* body = soup_server_message_get_request_body(msg);
    GBytes* bytes = soup_message_body_flatten(body);
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // The length comes from the buffer and not from a terminator, so zero bytes inside the body
    // survive; an empty body may have a null data pointer.
    std::string text(data != nullptr ? data : "", size);
    g_bytes_unref(bytes);
    return text;
}

// A body too deeply nested to read safely counts as no JSON at all.
Json body_json(SoupServerMessage* msg) {
    auto parsed = json_read::parse_bounded(body_text(msg));
    // A discarded value is not an object, so handle() answers such a body with 400.
    if (parsed.too_deep) return Json(Json::value_t::discarded);
    return std::move(parsed.value);
}

}  // namespace

// Replaces whatever answers are left from before; the record of what was asked is kept.
void ScriptedDialogs::set_answers(std::vector<Json> answers) {
    std::lock_guard lock(mutex_);
    answers_.assign(answers.begin(), answers.end());
}

// Records the request and takes the oldest answer. With one answer set, the first dialog gets it
// and the second gets null, and both requests are recorded.
Json ScriptedDialogs::next(Json request) {
    std::lock_guard lock(mutex_);
    asked_.push_back(std::move(request));
    if (answers_.empty()) return Json(nullptr);
    Json a = std::move(answers_.front());
    answers_.pop_front();
    return a;
}

std::vector<Json> ScriptedDialogs::asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
}

void ScriptedDialogs::open(const shell::OpenDialogOptions& o, Responder responder) {
    Json req = {{"kind", "open"},
                {"title", o.title ? Json(*o.title) : Json(nullptr)},
                {"directory", o.directory}};
    // next() has released the mutex by the time respond() runs, so the responder may lead to
    // another dialog without deadlock.
    responder.respond(next(std::move(req)));
}

void ScriptedDialogs::save(const shell::SaveDialogOptions& o, Responder responder) {
    Json req = {{"kind", "save"},
                {"title", o.title ? Json(*o.title) : Json(nullptr)},
                {"defaultPath", o.default_path ? Json(*o.default_path) : Json(nullptr)}};
    responder.respond(next(std::move(req)));
}

// Takes nothing from the scripted answers: a message is recorded and confirmed with true, so the
// list serves open and save dialogs only.
void ScriptedDialogs::message(const shell::MessageDialogOptions& o, Responder responder) {
    {
        std::lock_guard lock(mutex_);
        asked_.push_back(Json{{"kind", "message"}, {"message", o.message}});
    }
    responder.respond(Json(true));
}

// Each event is framed as a complete Server-Sent Event, closed by its blank line, which lets
// deliver_events() join waiting messages by plain concatenation.
HttpBridge::HttpBridge(const shell::ShellContext& context)
    : context_(context), backlog_([](std::string_view event, const Json& payload) {
          return "data: " +
                 dump(
                     Json{{"kind", "event"}, {"event", std::string(event)}, {"payload", payload}}) +
                 "\n\n";
      }) {}

tl::expected<std::shared_ptr<HttpBridge>, std::string> HttpBridge::start(
    const shell::ShellContext& context) {
    // Owned by a shared_ptr from the start, because emit_paced_event() and send_channel() use
    // weak_from_this().
    std::shared_ptr<HttpBridge> b(new HttpBridge(context));
    unsigned char raw[24];
    if (RAND_bytes(raw, sizeof raw) != 1) return tl::unexpected(std::string("no random token"));
    // Two hex digits per byte, so 24 bytes give 48 characters (10 becomes "0a"); they need no
    // escaping in a URL or a cookie.
    for (unsigned char c : raw) b->token_ += fmt::format("{:02x}", c);

    b->server_ = soup_server_new("server-header", "q880-testhost", nullptr);
    // The null path makes this the handler for every path; handle() does the routing.
    soup_server_add_handler(b->server_, nullptr, &HttpBridge::on_request, b.get(), nullptr);
    g_signal_connect(b->server_, "request-started", G_CALLBACK(&HttpBridge::on_request_started),
                     b.get());
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    // Port 0 lets the system pick a free port, which is read back from the server's URI below.
    GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
    GError* error = nullptr;
    const gboolean ok =
        soup_server_listen(b->server_, address, static_cast<SoupServerListenOptions>(0), &error);
    g_object_unref(address);
    g_object_unref(loopback);
    if (!ok) {
        std::string text = error != nullptr ? error->message : "cannot listen";
        if (error != nullptr) g_error_free(error);
        return tl::unexpected(text);
    }
    GSList* uris = soup_server_get_uris(b->server_);
    if (uris != nullptr)
        b->port_ = static_cast<std::uint16_t>(g_uri_get_port(static_cast<GUri*>(uris->data)));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    if (b->port_ == 0) return tl::unexpected(std::string("no port"));
    return b;
}

// The stream handlers are disconnected before the server is, so that closing the connections
// cannot call forget_stream() on an object being destroyed. The unref returns the reference taken
// in open_events().
HttpBridge::~HttpBridge() {
    for (auto& stream : streams_) {
        g_signal_handlers_disconnect_by_data(stream.msg, this);
        g_object_unref(stream.msg);
    }
    if (server_ != nullptr) {
        soup_server_disconnect(server_);
        g_object_unref(server_);
    }
}

// The token in the query admits the first request; the cookie set with the index page then carries
// it for the page's later requests.
std::string HttpBridge::page_url() const {
    return fmt::format("http://127.0.0.1:{}/index.html?token={}", port_, token_);
}

void HttpBridge::on_request_started(SoupServer*, SoupServerMessage* msg, gpointer self) {
    g_signal_connect(msg, "got-headers", G_CALLBACK(&HttpBridge::on_got_headers), self);
}

void HttpBridge::on_got_headers(SoupServerMessage* msg, gpointer self) {
    // One request per connection: the server closes its side after the response. A connection
    // kept alive and then closed by the client is never closed by the server (it stays in
    // CLOSE-WAIT, holding a descriptor for as long as the host runs).
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Connection",
                                 "close");
    // Refused on its headers: the server does not keep the body of a refused request (it
    // drains it, or never gets it from a client that waits for "100 Continue").
    auto* b = static_cast<HttpBridge*>(self);
    GHashTable* query = nullptr;
    // This signal passes only the message, so the query that on_request() is handed ready-made has
    // to be decoded here, and released once the checks are done.
    if (const char* q = g_uri_get_query(soup_server_message_get_uri(msg))) {
        query = soup_form_decode(q);
    }
    const char* refusal = nullptr;
    if (!b->trusted_origin(msg)) {
        refusal = "forbidden: foreign host or origin";
    } else if (!b->authorised(msg, query)) {
        refusal = "forbidden: missing or wrong token";
    }
    if (query != nullptr) g_hash_table_unref(query);
    if (refusal == nullptr) return;
    soup_message_body_set_accumulate(soup_server_message_get_request_body(msg), FALSE);
    respond_text(msg, 403, refusal);
}

void HttpBridge::on_request(SoupServer*, SoupServerMessage* msg, const char* path,
                            GHashTable* query, gpointer self) {
    static_cast<HttpBridge*>(self)->handle(msg, path != nullptr ? path : "", query);
}

bool HttpBridge::trusted_origin(SoupServerMessage* msg) const {
    SoupMessageHeaders* h = soup_server_message_get_request_headers(msg);
    const std::string host = fmt::format("127.0.0.1:{}", port_);
    const char* got_host = soup_message_headers_get_one(h, "Host");
    if (got_host == nullptr || host != got_host) return false;
    const char* origin = soup_message_headers_get_one(h, "Origin");
    return origin == nullptr || ("http://" + host) == origin;
}

// The first place that holds a token decides, in the order header, query, cookie: a wrong header
// is refused even if the cookie is right.
bool HttpBridge::authorised(SoupServerMessage* msg, GHashTable* query) const {
    if (const char* h = soup_message_headers_get_one(soup_server_message_get_request_headers(msg),
                                                     "X-Q880-Token")) {
        return same_secret(h, token_);
    }
    if (query != nullptr) {
        if (auto* q = static_cast<const char*>(g_hash_table_lookup(query, "token"))) {
            return same_secret(q, token_);
        }
    }
    if (auto c = cookie_token(msg)) return same_secret(*c, token_);
    return false;
}

void HttpBridge::handle(SoupServerMessage* msg, const std::string& path, GHashTable* query) {
    if (!trusted_origin(msg)) return respond_text(msg, 403, "forbidden: foreign host or origin");
    if (!authorised(msg, query)) return respond_text(msg, 403, "forbidden: missing or wrong token");
    const std::string_view method = soup_server_message_get_method(msg);
    if (path == "/__q880/invoke") {
        if (method != "POST") return respond_text(msg, 405, "method not allowed");
        return invoke(msg);
    }
    if (path == "/__q880/events") {
        if (method != "GET") return respond_text(msg, 405, "method not allowed");
        return open_events(msg);
    }
    if (path == "/__q880/test/dialogs" || path == "/__q880/test/emit") {
        if (method != "POST") return respond_text(msg, 405, "method not allowed");
        Json body = body_json(msg);
        if (!body.is_object()) return respond_text(msg, 400, "bad request");
        if (path == "/__q880/test/dialogs") {
            auto answers = body.find("answers");
            if (answers == body.end() || !answers->is_array()) {
                return respond_text(msg, 400, "answers must be a list");
            }
            dialogs_.set_answers(std::vector<Json>(answers->begin(), answers->end()));
        } else {
            auto event = body.find("event");
            if (event == body.end() || !event->is_string())
                return respond_text(msg, 400, "no event");
            // A missing payload is sent as null. The answer is ok even when no listener exists and
            // the event goes nowhere.
            emit_event(event->get<std::string>(), body.value("payload", Json(nullptr)));
        }
        return respond_json(msg, Json{{"ok", true}});
    }
    if (path == "/__q880/test/stats") {
        const auto b = backlog_.stats();
        return respond_json(msg, Json{{"event_backlog",
                                       {{"waiting", b.waiting},
                                        {"bytes", b.bytes},
                                        {"peak_bytes", b.peak_bytes},
                                        {"dropped", b.dropped}}},
                                      {"event_streams", streams_.size()}});
    }
    if (method != "GET" && method != "HEAD") return respond_text(msg, 405, "method not allowed");
    // The root is mapped to the index page before the comparison, so both spellings set the
    // cookie.
    const std::string asset = path.empty() || path == "/" ? "/index.html" : path;
    serve_asset(msg, asset, asset == "/index.html");
}

void HttpBridge::serve_asset(SoupServerMessage* msg, const std::string& path, bool set_cookie) {
    auto body = assets::get_asset(context_.assets->map, path);
    if (!body) return respond_text(msg, 404, "not found");
    SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
    if (set_cookie) {
        soup_message_headers_append(
            h, "Set-Cookie",
            fmt::format("q880_token={}; HttpOnly; SameSite=Strict; Path=/", token_).c_str());
    }
    soup_message_headers_replace(h, "Cache-Control", "no-store");
    soup_server_message_set_status(msg, 200, nullptr);
    const std::string type(assets::content_type(path));
    soup_server_message_set_response(msg, type.c_str(), SOUP_MEMORY_COPY,
                                     reinterpret_cast<const char*>(body->data()), body->size());
}

void HttpBridge::invoke(SoupServerMessage* msg) {
    auto call = shell::read_call_message(body_text(msg));
    if (!call || !call->cmd) {
        return respond_text(msg, 400, "expected {\"cmd\": name, \"args\": {...}}");
    }
    if (bridge_ == nullptr) return respond_text(msg, 503, "not ready");
    // The reference and the pause come before the call is handed on, because the answer may come
    // long after this method returns. The posted reply unpauses the message and gives the
    // reference back.
    g_object_ref(msg);
    soup_server_message_pause(msg);
    std::weak_ptr<gtk_host::MainQueue> queue = queue_;
    // May run on any thread: it only builds the reply there and leaves every touch of the message
    // to the main loop. Even an immediate answer goes through the queue.
    Responder responder([queue, msg](CommandResult result) {
        Json reply = result ? Json{{"ok", true}, {"value", *result}}
                            : Json{{"ok", false}, {"error", result.error()}};
        auto q = queue.lock();
        if (!q) return;
        q->post([msg, reply = std::move(reply)] {
            respond_json(msg, reply);
            soup_server_message_unpause(msg);
            g_object_unref(msg);
        });
    });
    bridge_->invoke(context_.window.label, true, std::move(*call->cmd), std::move(call->args),
                    std::move(responder), std::move(call->unreadable));
}

void HttpBridge::open_events(SoupServerMessage* msg) {
    SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
    // The length is unknown in advance, and the body is never marked complete, so the response
    // stays open for later chunks.
    soup_message_headers_set_encoding(h, SOUP_ENCODING_CHUNKED);
    soup_message_headers_replace(h, "Content-Type", "text/event-stream");
    soup_message_headers_replace(h, "Cache-Control", "no-store");
    soup_server_message_set_status(msg, 200, nullptr);
    // A stream lives as long as its page: what it has sent is let go once written.
    SoupMessageBody* body = soup_server_message_get_response_body(msg);
    soup_message_body_set_accumulate(body, FALSE);
    static constexpr std::string_view hello = ": connected\n\n";
    soup_message_body_append(body, SOUP_MEMORY_COPY, hello.data(), hello.size());
    g_object_ref(msg);
    // The 1 counts the greeting just appended. Until it is written, events stay in the backlog,
    // and wrote_chunk() then starts their delivery.
    streams_.push_back(Stream{msg, 1});
    ++unwritten_;
    auto forget = +[](SoupServerMessage* m, gpointer self) {
        static_cast<HttpBridge*>(self)->forget_stream(m);
    };
    g_signal_connect(msg, "finished", G_CALLBACK(forget), this);
    g_signal_connect(msg, "disconnected", G_CALLBACK(forget), this);
    g_signal_connect(msg, "wrote-chunk", G_CALLBACK(+[](SoupServerMessage* m, gpointer self) {
                         static_cast<HttpBridge*>(self)->wrote_chunk(m);
                     }),
                     this);
}

// Connected to both "finished" and "disconnected"; whichever comes first removes the stream, and a
// later call finds nothing. Chunks the stream never wrote are taken off the total, as otherwise
// one closed page would hold back the events of all others for good.
void HttpBridge::forget_stream(SoupServerMessage* msg) {
    auto it = std::find_if(streams_.begin(), streams_.end(),
                           [&](const Stream& s) { return s.msg == msg; });
    if (it == streams_.end()) return;
    unwritten_ -= it->unwritten;
    streams_.erase(it);
    g_signal_handlers_disconnect_by_data(msg, this);
    g_object_unref(msg);
    if (unwritten_ == 0) deliver_events();
}

void HttpBridge::wrote_chunk(SoupServerMessage* msg) {
    auto it = std::find_if(streams_.begin(), streams_.end(),
                           [&](const Stream& s) { return s.msg == msg; });
    // A stream with nothing outstanding is ignored, which keeps the unsigned counts from wrapping
    // below zero.
    if (it == streams_.end() || it->unwritten == 0) return;
    --it->unwritten;
    --unwritten_;
    if (unwritten_ == 0) deliver_events();
}

// Adds one chunk per stream, however many events the data holds: three events joined for two
// streams raise unwritten_ by 2, and the second "wrote-chunk" brings it back to 0. The unpause is
// needed because a stream that has run out of chunks stops until told to go on.
void HttpBridge::broadcast(const std::string& data) {
    for (auto& stream : streams_) {
        soup_message_body_append(soup_server_message_get_response_body(stream.msg),
                                 SOUP_MEMORY_COPY, data.data(), data.size());
        ++stream.unwritten;
        ++unwritten_;
        soup_server_message_unpause(stream.msg);
    }
}

void HttpBridge::deliver_events() {
    // A stream still writing the last batch holds the next one back: what waits meanwhile stays
    // in the bounded backlog, not in the streams.
    // Without a stream nothing is written, and what waits goes nowhere.
    while (unwritten_ == 0) {
        const auto batch = backlog_.take();
        // Taking the empty batch is what tells the backlog that no delivery is scheduled any more,
        // so the loop must go round until it gets one. If chunks are outstanding the loop ends
        // earlier, the delivery still counts as scheduled, and wrote_chunk() or forget_stream()
        // resumes it.
        if (batch.empty()) return;
        std::string data;
        for (const auto& message : batch) data += message;
        broadcast(data);
    }
}

void HttpBridge::emit_event(std::string_view event, const Json& payload) {
    emit_paced_event(event, payload, EventDelivery{});
}

// An event without a listener is dropped before it reaches the backlog. The posted work holds only
// a weak pointer, so waiting in the queue does not keep the bridge alive.
void HttpBridge::emit_paced_event(std::string_view event, const Json& payload,
                                  const EventDelivery& delivery) {
    if (!listeners_.has_listener(event)) return;
    if (!backlog_.push(event, payload, delivery)) return;  // a delivery is on its way
    std::weak_ptr<HttpBridge> weak = weak_from_this();
    queue_->post([weak] {
        if (auto b = weak.lock()) b->deliver_events();
    });
}

// Channel messages bypass the backlog: they are neither bounded nor dropped, and can overtake
// events that still wait there. Their chunks do count in unwritten_, so the next batch of events
// waits for them too.
void HttpBridge::send_channel(std::uint64_t channel_id, const Json& payload) {
    Json m = {{"kind", "channel"}, {"id", channel_id}, {"payload", payload}};
    std::string line = "data: " + dump(m) + "\n\n";
    std::weak_ptr<HttpBridge> weak = weak_from_this();
    queue_->post([weak, line = std::move(line)] {
        if (auto b = weak.lock()) b->broadcast(line);
    });
}

}  // namespace ostrel::test_host
