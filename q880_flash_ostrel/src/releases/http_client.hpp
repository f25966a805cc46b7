// The program's HTTPS client (libcurl): https only, no redirects followed, certificates always
// checked, the proxy variables honoured as libcurl honours them (https_proxy, HTTPS_PROXY,
// all_proxy, NO_PROXY). A GET reports the response head once, then streams the body in the
// chunks libcurl delivers; either callback can stop the transfer.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace ostrel::http {

struct ClientOptions {
    std::chrono::milliseconds connect_timeout{10'000};
    // From the start of a request (connecting included) until its body has been read to the
    // end. None: no limit.
    std::optional<std::chrono::milliseconds> total_timeout{std::chrono::milliseconds(180'000)};
    // A transfer that receives no body byte for this long (from the start, while it waits for
    // the head, or between two chunks) fails. None: no such limit. Checked about once a second.
    std::optional<std::chrono::milliseconds> stall_limit{};
    // A transfer that receives fewer than `bytes_per_second` × `window` body bytes within any span
    // of `window` (from the start, while it waits for the head too) fails: a server that drips a
    // byte now and then never trips the stall limit. None: no such limit. Checked about once a
    // second.
    struct LowSpeed {
        std::uint64_t bytes_per_second = 1024;
        std::chrono::milliseconds window{60'000};
    };
    std::optional<LowSpeed> low_speed{};
    // Tests only: the CA certificates to trust instead of the system's store. Verification
    // itself cannot be turned off.
    std::optional<std::filesystem::path> ca_bundle{};
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string url;
    HeaderList headers{};  // added to libcurl's own (Host, Accept)
    // A final status from 400 to 599 fails the request (FailureKind::status) before the head
    // callback sees it.
    bool refuse_error_status = true;
};

// The head of the final response (interim 1xx answers and a proxy's CONNECT answer are never
// reported).
struct Head {
    long status = 0;
    std::string reason;  // the status line's text after the code; empty over HTTP/2
    // The declared exact body length: Content-Length, unless Transfer-Encoding is present.
    std::optional<std::uint64_t> content_length;
};

enum class FailureKind {
    request,  // before the head was complete: address, connection, TLS, time-out, protocol
    status,   // the head carried a refused status (`refuse_error_status`)
    body,     // while the body was being read: a broken connection, a time-out
    aborted,  // a callback asked to stop; the caller knows why
};

struct Failure {
    FailureKind kind;
    std::string text;  // the client's own words, e.g. "Operation timed out after 1000 ms ..."
};

using HeadFn = std::function<bool(const Head&)>;                   // false: stop here
using ChunkFn = std::function<bool(std::span<const char> chunk)>;  // false: stop here

class Client {
  public:
    // Fails only when libcurl cannot be set up or lacks https; the text is libcurl's.
    static tl::expected<Client, std::string> build(ClientOptions options = {});

    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    ~Client();

    // One GET. Keeps the connection for the next request of this client. Not for use from two
    // threads at once.
    tl::expected<Head, Failure> get(const Request& request, const HeadFn& on_head,
                                    const ChunkFn& on_chunk);

    const ClientOptions& options() const;

  private:
    struct Impl;
    explicit Client(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The text of a refused status: "HTTP status 404 Not Found (https://host/path)".
std::string status_error_text(const Head& head, std::string_view url);

}  // namespace ostrel::http
