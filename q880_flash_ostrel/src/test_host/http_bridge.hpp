// Test-only host: serves the embedded page and the bridge on 127.0.0.1 (ephemeral port).
//   GET  /index.html?token=T         the page; sets the cookie q880_token=T for the assets
//   GET  /<asset>                    needs the cookie (or ?token= / X-Q880-Token)
//   POST /__q880/invoke              X-Q880-Token: T; {"cmd", "args"} -> {"ok", "value"|"error"}
//   GET  /__q880/events?token=T      Server-Sent Events: {"kind":"event"|"channel", ...}
//   POST /__q880/test/dialogs        X-Q880-Token: T; {"answers": [...]}: the next dialogs' answers
//   POST /__q880/test/emit           X-Q880-Token: T; {"event", "payload"} emits an event
//   GET  /__q880/test/stats          what waits for the event streams: {"event_streams",
//                                    "event_backlog": {"waiting", "bytes", "peak_bytes",
//                                    "dropped"}}
// Every request needs the per-run token, and is refused with a Host other than 127.0.0.1:<port>
// or an Origin other than http://127.0.0.1:<port>; both are checked on the headers, before any
// body is read.
#pragma once

#include <libsoup/soup.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "core/host.hpp"
#include "gtk_host/main_queue.hpp"
#include "shell/bridge.hpp"
#include "shell/context.hpp"
#include "shell/event_backlog.hpp"

namespace ostrel::test_host {

// Dialog answers from a script: each open/save takes the next answer (null when none is left);
// message answers true.
class ScriptedDialogs final : public shell::DialogProvider {
  public:
    void set_answers(std::vector<Json> answers);
    void open(const shell::OpenDialogOptions& options, Responder responder) override;
    void save(const shell::SaveDialogOptions& options, Responder responder) override;
    void message(const shell::MessageDialogOptions& options, Responder responder) override;
    // What the dialogs were asked, for tests: {"kind": "open"|"save"|"message", "title": ...}.
    std::vector<Json> asked() const;

  private:
    Json next(Json request);
    mutable std::mutex mutex_;
    std::deque<Json> answers_;
    std::vector<Json> asked_;
};

class HttpBridge final : public EventSink, public std::enable_shared_from_this<HttpBridge> {
  public:
    // Listens on 127.0.0.1 with a port of the system's choice; runs on the default main context.
    static tl::expected<std::shared_ptr<HttpBridge>, std::string> start(
        const shell::ShellContext& context);
    ~HttpBridge() override;

    void set_bridge(shell::Bridge* bridge) { bridge_ = bridge; }
    ScriptedDialogs& dialogs() { return dialogs_; }
    shell::EventListeners& listeners() { return listeners_; }
    std::uint16_t port() const { return port_; }
    const std::string& token() const { return token_; }
    std::string page_url() const;

    // Events wait in a bounded backlog and go out in batches, the next once every event stream
    // has written the last; answers never wait behind them.
    void emit_event(std::string_view event, const Json& payload) override;
    void emit_paced_event(std::string_view event, const Json& payload,
                          const EventDelivery& delivery) override;
    void send_channel(std::uint64_t channel_id, const Json& payload) override;
    shell::EventBacklog::Stats event_backlog_stats() const { return backlog_.stats(); }

  private:
    explicit HttpBridge(const shell::ShellContext& context);
    static void on_request_started(SoupServer* server, SoupServerMessage* msg, gpointer self);
    static void on_got_headers(SoupServerMessage* msg, gpointer self);
    static void on_request(SoupServer* server, SoupServerMessage* msg, const char* path,
                           GHashTable* query, gpointer self);
    void handle(SoupServerMessage* msg, const std::string& path, GHashTable* query);
    bool authorised(SoupServerMessage* msg, GHashTable* query) const;
    bool trusted_origin(SoupServerMessage* msg) const;
    void invoke(SoupServerMessage* msg);
    void open_events(SoupServerMessage* msg);
    void forget_stream(SoupServerMessage* msg);
    void wrote_chunk(SoupServerMessage* msg);
    void broadcast(const std::string& data);
    void deliver_events();
    void serve_asset(SoupServerMessage* msg, const std::string& path, bool set_cookie);

    const shell::ShellContext& context_;
    SoupServer* server_ = nullptr;
    std::uint16_t port_ = 0;
    std::string token_;
    shell::Bridge* bridge_ = nullptr;
    ScriptedDialogs dialogs_;
    shell::EventListeners listeners_;
    std::shared_ptr<gtk_host::MainQueue> queue_ = gtk_host::MainQueue::create();
    shell::EventBacklog backlog_;
    // Open event streams with their chunks not yet written (main loop only).
    struct Stream {
        SoupServerMessage* msg;
        int unwritten = 0;
    };
    std::vector<Stream> streams_;
    int unwritten_ = 0;  // of all streams
};

}  // namespace ostrel::test_host
