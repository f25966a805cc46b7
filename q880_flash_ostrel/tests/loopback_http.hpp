// Plain HTTP calls to the loopback test host, and its event stream, for tests.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "json/json.hpp"

namespace ostrel {

// Makes HTTP calls through libcurl in two ways: http() blocks and returns one finished reply,
// while EventStream reads an open-ended response on its own thread. A reply whose transfer failed
// keeps status 0, though part of its body or headers may have arrived. The stream's thread and its
// callers share the message list under a mutex and two flags as atomics.
struct Reply {
    long status = 0;
    std::string body;
    std::string headers;
};

inline Reply http(const std::string& method, const std::string& url,
                  std::vector<std::string> headers = {}, const std::string& body = "",
                  long timeout_ms = 60000) {
    Reply r;
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    // The "*" bypasses any proxy set in the environment, so the loopback host is reached directly.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
    // libcurl keeps this pointer without copying the text, so body has to outlive the transfer.
    // For other methods body is ignored.
    if (method == "POST") curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    // The plus turns the lambda into a plain function pointer, which the variadic curl_easy_setopt
    // needs.
    auto collect = +[](char* p, size_t s, size_t n, void* out) {
        static_cast<std::string*>(out)->append(p, s * n);
        return s * n;
    };
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
    if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(c);
    return r;
}

// The host's Server-Sent Events, collected on a thread until the stream ends or stop().
class EventStream {
  public:
    EventStream(const std::string& origin, const std::string& token)
        : url_(origin + "/__q880/events?token=" + token), thread_([this] { run(); }) {}
    ~EventStream() { stop(); }
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;

    // Turns true with the first bytes of the response body, not when the socket connects, and
    // stays true after the stream ends.
    bool connected() const { return connected_; }
    // Every message so far ({"kind", "event", "payload"} or a channel message), in order.
    std::vector<Json> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return messages_.size();
    }
    // The flag has to be set before the join, since an open stream ends on this side when the
    // progress callback sees it. A repeated call finds nothing to join.
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }

  private:
    void run() {
        CURL* c = curl_easy_init();
        curl_easy_setopt(c, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(
            c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* d) -> size_t {
                static_cast<EventStream*>(d)->take(std::string_view(p, s * n));
                return s * n;
            });
        curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
        // Without this libcurl never calls the progress callback, and stop() could wait forever on
        // an open stream.
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(
            c, CURLOPT_XFERINFOFUNCTION,
            +[](void* d, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
                return static_cast<EventStream*>(d)->stopping_ ? 1 : 0;
            });
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
        curl_easy_perform(c);
        curl_easy_cleanup(c);
    }
    void take(std::string_view data) {
        connected_ = true;
        std::lock_guard lock(mutex_);
        buffer_.append(data);
        // A chunk may end in mid-line, so the rest stays in buffer_ for the next call: "data: {"
        // followed by "}\n" yields one message.
        for (std::size_t end; (end = buffer_.find('\n')) != std::string::npos;) {
            const std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            if (line.starts_with("data: ")) {
                // Parsing without exceptions keeps a bad line from throwing through libcurl's C
                // code; it is dropped instead.
                Json m = Json::parse(line.substr(6), nullptr, false);
                if (!m.is_discarded()) messages_.push_back(std::move(m));
            }
        }
    }

    std::string url_;
    std::atomic<bool> connected_{false};
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::string buffer_;
    std::vector<Json> messages_;
    // Declared last so that the flags, mutex and buffers exist before the thread starts using
    // them.
    std::thread thread_;
};

}  // namespace ostrel
