/*
 * Runs blocking GETs on one reusable libcurl handle and turns libcurl's header, data and progress
 * callbacks into a single Head, a stream of body chunks and a typed Failure. build checks what
 * libcurl can do and makes the handle; get sets the handle up and puts a Transfer on its own
 * stack, whose address libcurl passes back to on_header, on_write and on_progress. Header lines
 * gather in the Transfer until the blank line of the final head, and then the caller's callbacks
 * take over. Whichever step stops a transfer first records why in stopped, and get prefers that to
 * libcurl's own error.
 */
#include "releases/http_client.hpp"

#include <curl/curl.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "core/text.hpp"

namespace ostrel::http {

namespace {

// The first call sets libcurl up and later ones get the stored code, so a failed set-up is
// reported again by each build and not retried. call_once also makes concurrent first calls wait
// for the result.
CURLcode global_init() {
    static std::once_flag once;
    static CURLcode code = CURLE_OK;
    std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return code;
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

// Per-transfer state that the callbacks share.
struct Transfer {
    // Keeps only the addresses of its arguments, so they must outlive the transfer; get passes its
    // own parameters, which last until curl_easy_perform has returned.
    Transfer(const Request& r, const HeadFn& h, const ChunkFn& c)
        : request(&r), on_head(&h), on_chunk(&c) {}
    const Request* request;
    const HeadFn* on_head;
    const ChunkFn* on_chunk;
    // The header block being read.
    long status = 0;
    std::string reason;
    std::optional<std::uint64_t> content_length;
    bool transfer_encoding = false;
    // Set once the final head has been handed on.
    bool head_done = false;
    Head head;
    // Set just before a callback tells libcurl to stop; empty means that the transfer ended by
    // itself or failed inside libcurl.
    std::optional<Failure> stopped;
    // The stall limit's clock: reset whenever the count of body bytes moves.
    std::optional<std::chrono::milliseconds> stall_limit;
    std::chrono::steady_clock::time_point last_data = std::chrono::steady_clock::now();
    curl_off_t last_count = 0;
    // The low-speed limit's samples of the body count, oldest first, at most one per
    // sixteenth of the window; the first is taken when the transfer starts.
    std::optional<ClientOptions::LowSpeed> low_speed;
    // Seeded from last_data, so it must stay declared after that member: members are initialised
    // in the order of their declaration.
    std::deque<std::pair<std::chrono::steady_clock::time_point, curl_off_t>> samples{
        {last_data, 0}};

    // Called from on_progress with the body bytes received so far; false ends the transfer. The
    // speed check comes first because a byte that has just arrived returns early below, and a slow
    // drip would otherwise never be measured.
    bool still_moving(curl_off_t received) {
        const auto now = std::chrono::steady_clock::now();
        if (!fast_enough(now, received)) return false;
        if (received != last_count) {
            last_count = received;
            last_data = now;
            return true;
        }
        // Reached only when no byte has come since the last call. last_data starts at the
        // Transfer's construction, so waiting for the head counts as silence too.
        if (!stall_limit || now - last_data < *stall_limit) return true;
        // The same time-out is a request failure before the final head and a body failure after
        // it, as FailureKind divides them.
        stopped = Failure{head_done ? FailureKind::body : FailureKind::request,
                          fmt::format("no data received for {} ms", stall_limit->count())};
        return false;
    }

    // Compares the bytes gained since the oldest kept sample with the limit. With the default
    // window of 60,000 ms a sample is taken at least 3,750 ms after the last, which keeps the
    // deque short however often libcurl calls.
    bool fast_enough(std::chrono::steady_clock::time_point now, curl_off_t received) {
        if (!low_speed) return true;
        const auto window = low_speed->window;
        if (now - samples.back().first >= window / 16) samples.emplace_back(now, received);
        // Keep the newest sample that is at least a window old as the span's start.
        while (samples.size() >= 2 && now - samples[1].first >= window) samples.pop_front();
        const auto span =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - samples.front().first);
        // No verdict before a full window has passed, so a slow start is tolerated for that long.
        if (span < window) return true;
        // With 1024 bytes per second and a span of exactly 60,000 ms, got must reach 61,440:
        // 61,440 * 1000 equals 1024 * 60,000. The factor 1000 is there because span counts
        // milliseconds. A longer span asks for proportionally more.
        const auto got = static_cast<std::uint64_t>(received - samples.front().second);
        // got / span < limit, without division.
        if (got * 1000 >= low_speed->bytes_per_second * static_cast<std::uint64_t>(span.count())) {
            return true;
        }
        stopped = Failure{head_done ? FailureKind::body : FailureKind::request,
                          fmt::format("fewer than {} bytes per second received over {} ms",
                                      low_speed->bytes_per_second, window.count())};
        return false;
    }

    // Takes one header line at a time, line ending included, and returns false to stop the
    // transfer. Nothing reaches the caller before the blank line that ends a head.
    bool header_line(std::string_view line) {
        if (head_done) return true;  // trailers
        // A status line opens a new head, so whatever an interim answer left is cleared. From
        // "HTTP/1.1 404 Not Found" the text after the first space gives status 404 and reason "Not
        // Found"; a code that cannot be read leaves status at 0.
        if (line.starts_with("HTTP/")) {
            status = 0;
            reason.clear();
            content_length.reset();
            transfer_encoding = false;
            auto sp = line.find(' ');
            if (sp != std::string_view::npos) {
                auto rest = line.substr(sp + 1);
                std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(3, rest.size()),
                                status);
                reason = std::string(trim_ows(rest.size() > 3 ? rest.substr(3) : ""));
            }
            return true;
        }
        const auto body = trim_ows(line);
        if (!body.empty()) {
            auto colon = body.find(':');
            if (colon == std::string_view::npos) return true;
            const auto name = body.substr(0, colon);
            const auto value = trim_ows(body.substr(colon + 1));
            if (ascii_iequals(name, "content-length")) {
                std::uint64_t n = 0;
                auto r = std::from_chars(value.data(), value.data() + value.size(), n);
                // The whole value must be a number that fits 64 bits. Something like "12abc"
                // leaves content_length as it was, so a doubtful length is not passed on as exact.
                if (r.ec == std::errc() && r.ptr == value.data() + value.size() && !value.empty()) {
                    content_length = n;
                }
            } else if (ascii_iequals(name, "transfer-encoding")) {
                transfer_encoding = true;
            }
            return true;
        }
        // The blank line: an interim 1xx head is skipped, the final one is handed on.
        if (status < 200) return true;
        // Set before the checks below, so that a failure from here on counts as one after the
        // head, and later header lines are taken as trailers.
        head_done = true;
        head.status = status;
        head.reason = reason;
        head.content_length = transfer_encoding ? std::nullopt : content_length;
        // A refused status stops here, before on_head runs, so the caller's callback does no work
        // for an error page.
        if (request->refuse_error_status && status >= 400 && status <= 599) {
            stopped = Failure{FailureKind::status, status_error_text(head, request->url)};
            return false;
        }
        // An empty on_head counts as consent, as an empty on_chunk does in chunk.
        if (*on_head && !(*on_head)(head)) {
            stopped = Failure{FailureKind::aborted, "stopped by the caller"};
            return false;
        }
        return true;
    }

    bool chunk(std::span<const char> data) {
        if (*on_chunk && !(*on_chunk)(data)) {
            stopped = Failure{FailureKind::aborted, "stopped by the caller"};
            return false;
        }
        return true;
    }
};

// libcurl takes a return value other than the number of bytes offered as an error and ends the
// transfer, so 0 is the way to stop.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    return t->header_line(std::string_view(data, n)) ? n : 0;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    return t->chunk(std::span<const char>(data, n)) ? n : 0;
}

// A non-zero answer makes libcurl abort. Only the count of downloaded bytes is used; the expected
// total and the upload counts are ignored.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->still_moving(received) ? 0 : 1;
}

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// Lives on the heap, so moving a Client hands over the pointer while the handle and options stay
// where they are. A moved-from Client has no Impl, and neither get nor options may be called on
// it.
struct Client::Impl {
    ClientOptions options;
    CURL* curl = nullptr;
    ~Impl() {
        if (curl != nullptr) curl_easy_cleanup(curl);
    }
};

tl::expected<Client, std::string> Client::build(ClientOptions options) {
    if (CURLcode c = global_init(); c != CURLE_OK) {
        return tl::unexpected(std::string(curl_easy_strerror(c)));
    }
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    bool has_https = false;
    // The protocol list ends with a null pointer.
    for (auto p = info->protocols; p != nullptr && *p != nullptr; ++p) {
        has_https = has_https || std::strcmp(*p, "https") == 0;
    }
    if (!has_https || (info->features & CURL_VERSION_SSL) == 0) {
        return tl::unexpected(fmt::format("libcurl {} was built without https", info->version));
    }
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    impl->curl = curl_easy_init();
    if (impl->curl == nullptr) return tl::unexpected(std::string("curl_easy_init failed"));
    return Client(std::move(impl));
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

const ClientOptions& Client::options() const {
    return impl_->options;
}

tl::expected<Head, Failure> Client::get(const Request& request, const HeadFn& on_head,
                                        const ChunkFn& on_chunk) {
    CURL* c = impl_->curl;
    const ClientOptions& o = impl_->options;
    // Every option is set again for each request; only the connection cache carries over.
    curl_easy_reset(c);
    char error[CURL_ERROR_SIZE] = {};
    Transfer t(request, on_head, on_chunk);
    // Owns the header list until get returns, on the early error paths too; libcurl does not copy
    // the list, so it must last through curl_easy_perform.
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    for (const auto& [name, value] : request.headers) {
        curl_slist* l = curl_slist_append(headers.get(), (name + ": " + value).c_str());
        if (l == nullptr) return tl::unexpected(Failure{FailureKind::request, "out of memory"});
        // Appending to a non-empty list returns the same head pointer. Without the release, reset
        // would free the very list it is about to hold. When the append fails, headers still owns
        // the old list and frees it.
        headers.release();
        headers.reset(l);
    }

    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    // https only, also for anything a response might point to; a redirect is handed back.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // A 302 is therefore a final head: being below 400, it passes refuse_error_status and reaches
    // on_head and the returned Head just as a 200 does.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    if (o.ca_bundle) curl_easy_setopt(c, CURLOPT_CAINFO, o.ca_bundle->c_str());
    // The proxy's "200 Connection established" is not the server's answer.
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Worker threads: no signals for time-outs.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
    // libcurl reads 0 as no limit, which is how an absent total_timeout is passed on.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(o.total_timeout ? o.total_timeout->count() : 0));
    // libcurl's own low-speed limit takes its speed from the last few seconds only; these two
    // count silence and the average over the whole window.
    if (o.stall_limit || o.low_speed) {
        t.stall_limit = o.stall_limit;
        t.low_speed = o.low_speed;
        // libcurl calls the progress function only when NOPROGRESS is 0; with neither limit set it
        // stays off.
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    }
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 64L * 1024);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

    const CURLcode code = curl_easy_perform(c);
    // The buffers the handle points to die here.
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    // Must come before the look at code: after a callback's stop, libcurl reports only a generic
    // write or abort error, while stopped holds the real kind and text.
    if (t.stopped) return tl::unexpected(std::move(*t.stopped));
    if (code != CURLE_OK) {
        // libcurl does not fill the buffer for every error; the general text for the code stands
        // in when it is empty.
        std::string text = error[0] != '\0' ? std::string(error) : curl_easy_strerror(code);
        return tl::unexpected(
            Failure{t.head_done ? FailureKind::body : FailureKind::request, std::move(text)});
    }
    // libcurl can end without an error although header_line accepted no final head, for example
    // when the status could not be read and stayed 0.
    if (!t.head_done) {
        return tl::unexpected(Failure{FailureKind::request, "the response carried no head"});
    }
    return t.head;
}

std::string status_error_text(const Head& head, std::string_view url) {
    // Without a reason the short form avoids a double space, giving "HTTP status 404 (url)".
    if (head.reason.empty()) return fmt::format("HTTP status {} ({})", head.status, url);
    return fmt::format("HTTP status {} {} ({})", head.status, head.reason, url);
}

}  // namespace ostrel::http
