// The shipped host: the window "main" with a WebKitGTK view that shows the embedded page from the
// q880://app/ scheme and nothing else, and a script-message bridge for the page's calls.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <tl/expected.hpp>

#include "core/host.hpp"
#include "gtk_host/main_queue.hpp"
#include "shell/bridge.hpp"
#include "shell/context.hpp"
#include "shell/event_backlog.hpp"

namespace ostrel::gtk_host {

inline constexpr const char* kScheme = "q880";
inline constexpr const char* kOrigin = "q880://app/";

class WebKitHost final : public EventSink, public std::enable_shared_from_this<WebKitHost> {
  public:
    // Needs GTK initialised, on the main thread. Builds the window and the view; loads nothing yet.
    static tl::expected<std::shared_ptr<WebKitHost>, std::string> create(
        const shell::ShellContext& context);
    ~WebKitHost() override;

    void set_bridge(shell::Bridge* bridge) { bridge_ = bridge; }
    shell::DialogProvider& dialogs() { return *dialogs_; }
    shell::EventListeners& listeners() { return listeners_; }

    // Shows the window and opens the page.
    void show();
    GtkWindow* window() const { return window_; }
    WebKitWebView* web_view() const { return view_; }
    const std::string& label() const { return context_.window.label; }

    // EventSink: from any thread. Events wait in a bounded backlog and reach the page in
    // batches, the next once the page has run the last; answers and channel messages never
    // wait behind them.
    void emit_event(std::string_view event, const Json& payload) override;
    void emit_paced_event(std::string_view event, const Json& payload,
                          const EventDelivery& delivery) override;
    void send_channel(std::uint64_t channel_id, const Json& payload) override;
    shell::EventBacklog::Stats event_backlog_stats() const { return backlog_.stats(); }

    // Runs `fn` on the main loop, after everything posted before it.
    void post(std::function<void()> fn);
    // Runs a script in the page (main thread only).
    void run_script(const std::string& script);

  private:
    explicit WebKitHost(const shell::ShellContext& context);
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
    static void on_script_message(WebKitUserContentManager* manager, WebKitJavascriptResult* result,
                                  gpointer self);
    static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer self);
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
    void handle_message(const std::string& text);
    bool showing_own_page() const;
    // Hands what waits to the page, unless a batch is still on its way (main loop only).
    void deliver_events();

    const shell::ShellContext& context_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitUserContentManager* content_manager_ = nullptr;
    shell::Bridge* bridge_ = nullptr;
    std::unique_ptr<shell::DialogProvider> dialogs_;
    shell::EventListeners listeners_;
    // Counts the documents the view has shown (main loop only); answers go only to the one that
    // asked.
    std::uint64_t page_load_ = 0;
    shell::EventBacklog backlog_;
    bool batch_in_flight_ = false;  // main loop only

    std::shared_ptr<MainQueue> queue_ = MainQueue::create();
    std::weak_ptr<WebKitHost>* self_ref_ = nullptr;
};

// Native GTK dialogs for a window.
std::unique_ptr<shell::DialogProvider> make_gtk_dialogs(GtkWindow* parent);

}  // namespace ostrel::gtk_host
