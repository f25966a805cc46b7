/*
 * Shows the embedded page in a GTK window and carries calls, answers and events between the page
 * and the program. create() wires the WebKit signals to static handlers, and show() starts the
 * load, whose requests are answered from the asset table. A call from the page goes through
 * handle_message to the bridge, and its answer returns over the main queue as a script. Events
 * take another path: they gather in the backlog and go out one batch at a time. The page load
 * counter ties answers and batch completions to the document they were meant for.
 */
#include "gtk_host/webkit_host.hpp"

#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "shell/asset_table.hpp"

namespace ostrel::gtk_host {

namespace {

// Text safe to put into a script: JSON with every non-ASCII character escaped, invalid UTF-8
// replaced.
std::string js_literal(const Json& v) {
    // The replace handler matters: by default dump() throws on invalid UTF-8, and payloads may
    // carry text from outside.
    return v.dump(-1, ' ', true, Json::error_handler_t::replace);
}

std::string request_path(const char* uri) {
    // q880://app/<path>: everything after the authority, without query or fragment.
    std::string_view s(uri);
    const std::string_view prefix = kOrigin;
    if (!s.starts_with(prefix)) return {};
    s.remove_prefix(prefix.size() - 1);  // keep the leading '/'
    // Cut before decoding, so an escaped "%3F" stays part of the path instead of starting a query.
    // With neither mark present, find_first_of gives npos and the whole text is kept.
    s = s.substr(0, s.find_first_of("?#"));
    char* decoded = g_uri_unescape_string(std::string(s).c_str(), nullptr);
    if (decoded == nullptr) return {};
    const bool root = std::string_view(decoded) == "/";
    std::string path(root ? "/index.html" : decoded);
    g_free(decoded);
    return path;
}

}  // namespace

// The context is kept by reference and must outlive the host. The backlog receives a formatter
// that turns one event into one statement, such as window.__Q880__.emit("progress",5); the check
// that the object exists is made once per batch in deliver_events.
WebKitHost::WebKitHost(const shell::ShellContext& context)
    : context_(context), backlog_([](std::string_view event, const Json& payload) {
          return fmt::format("window.__Q880__.emit({},{});", js_literal(Json(std::string(event))),
                             js_literal(payload));
      }) {}

// The handlers hold a raw pointer to this object, so they are disconnected before the window is
// destroyed, which could still raise signals. The null checks cover a host that create() gave up
// half-way.
WebKitHost::~WebKitHost() {
    if (content_manager_ != nullptr) {
        g_signal_handlers_disconnect_by_data(content_manager_, this);
    }
    if (view_ != nullptr) g_signal_handlers_disconnect_by_data(view_, this);
    if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
    delete self_ref_;
}

tl::expected<std::shared_ptr<WebKitHost>, std::string> WebKitHost::create(
    const shell::ShellContext& context) {
    std::shared_ptr<WebKitHost> host(new WebKitHost(context));
    // Can be set only now, as no shared_ptr exists inside the constructor. Queued work copies this
    // weak reference, so it neither keeps the host alive nor touches it after its end.
    host->self_ref_ = new std::weak_ptr<WebKitHost>(host);

    // The page keeps its theme in web storage: give it a folder of the program's own.
    gchar* data_dir =
        g_build_filename(g_get_user_data_dir(), context.info.package_name.c_str(), nullptr);
    gchar* cache_dir =
        g_build_filename(g_get_user_cache_dir(), context.info.package_name.c_str(), nullptr);
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
    g_free(data_dir);
    g_free(cache_dir);
    WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_register_uri_scheme(web_context, kScheme, &WebKitHost::on_scheme_request,
                                           host.get(), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    host->content_manager_ = webkit_user_content_manager_new();
    // The part after "::" must equal the name registered below, which the page sees as
    // window.webkit.messageHandlers.q880. Connecting before registering leaves no gap in which a
    // message could be missed.
    g_signal_connect(host->content_manager_, "script-message-received::q880",
                     G_CALLBACK(&WebKitHost::on_script_message), host.get());
    if (!webkit_user_content_manager_register_script_message_handler(host->content_manager_,
                                                                     "q880")) {
        // No view has taken the web context yet, so it is released by hand; returning drops the
        // host, whose destructor copes with the missing view and window.
        g_object_unref(web_context);
        return tl::unexpected(std::string("cannot register the script message handler"));
    }

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);

    // The web context and the content manager can be given only at construction, so the view is
    // made through g_object_new. It takes its own references, and the local ones to the settings
    // and the context are then dropped.
    host->view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                               "user-content-manager", host->content_manager_,
                                               "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(web_context);
    g_signal_connect(host->view_, "decide-policy", G_CALLBACK(&WebKitHost::on_decide_policy),
                     host.get());
    g_signal_connect(host->view_, "create", G_CALLBACK(&WebKitHost::on_create), host.get());
    g_signal_connect(host->view_, "load-changed", G_CALLBACK(&WebKitHost::on_load_changed),
                     host.get());
    // The page is an application, not a site: no Back/Forward/Reload menu.
    g_signal_connect(host->view_, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                    WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                     nullptr);

    const auto& w = context.window;
    host->window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_widget_set_name(GTK_WIDGET(host->window_), w.label.c_str());
    gtk_window_set_title(host->window_, w.title.c_str());
    gtk_window_set_default_size(host->window_, w.width, w.height);
    GdkGeometry hints{};
    hints.min_width = w.min_width;
    hints.min_height = w.min_height;
    gtk_window_set_geometry_hints(host->window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(host->window_, GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(host->window_), GTK_WIDGET(host->view_));
    // Has to follow the creation of the window, which the dialogs take as their parent. dialogs()
    // dereferences this pointer without a check.
    host->dialogs_ = make_gtk_dialogs(host->window_);
    return host;
}

void WebKitHost::show() {
    gtk_widget_show_all(GTK_WIDGET(window_));
    // kOrigin already ends in a slash, so the page is named without a leading one. An empty name
    // loads the root, which request_path maps to "/index.html".
    const std::string url = std::string(kOrigin) + context_.window.page;
    webkit_web_view_load_uri(view_, url.c_str());
}

bool WebKitHost::showing_own_page() const {
    const char* uri = webkit_web_view_get_uri(view_);
    return uri != nullptr && std::string_view(uri).starts_with(kOrigin);
}

// Answers one request of the page from the asset table. A path that request_path rejected and an
// asset that is not there end alike, in a "not found" error.
void WebKitHost::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
    auto* host = static_cast<WebKitHost*>(self);
    const std::string path = request_path(webkit_uri_scheme_request_get_uri(request));
    std::optional<std::vector<std::uint8_t>> body;
    if (!path.empty() && host->context_.assets != nullptr) {
        body = assets::get_asset(host->context_.assets->map, path);
    }
    if (!body) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s",
                                    webkit_uri_scheme_request_get_uri(request));
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The bytes move to the heap because WebKit reads the stream after this function has returned.
    // GBytes wraps the vector without copying, and its free function deletes the vector when the
    // last reference goes.
    auto* owned = new std::vector<std::uint8_t>(std::move(*body));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(),
        [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    // Taken from the mapped path, so a request for the root gets the type of "/index.html".
    const std::string type(assets::content_type(path));
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// TRUE tells WebKit that the decision has been made here; FALSE leaves it to the default handling,
// as for response decisions and navigation within the page's own origin.
gboolean WebKitHost::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(nav);
        WebKitURIRequest* req = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(req);
        // The window shows the embedded page and nothing else.
        if (uri == nullptr || !std::string_view(uri).starts_with(kOrigin)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

GtkWidget* WebKitHost::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;  // no new windows
}

void WebKitHost::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                   gpointer self) {
    auto* host = static_cast<WebKitHost*>(self);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // Calls arrive as JSON text; other value types are dropped without an answer, as there is no
    // id to answer to.
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    std::string message(text != nullptr ? text : "");
    g_free(text);
    host->handle_message(message);
}

void WebKitHost::handle_message(const std::string& text) {
    // Only the embedded page may call; navigation elsewhere is refused anyway.
    if (!showing_own_page()) return;
    auto msg = shell::read_call_message(text);
    // Without an id no answer can be addressed, so the message is dropped. Once the id is known,
    // the failures below are answered, so that the page's call does not wait for ever.
    if (!msg || !msg->id) return;
    const std::uint64_t id = *msg->id;
    std::weak_ptr<WebKitHost> weak = *self_ref_;
    // The answer belongs to this page load: after a reload its id may mean another call.
    const std::uint64_t load = page_load_;
    // Answers come from workers. They go through the queue, never through a strong reference to
    // the host taken there: the host may be closed meanwhile, and the worker's reference must not
    // be the one that destroys the window off the main loop.
    Responder responder([weak, queue = queue_, id, load](CommandResult result) {
        const bool ok = result.has_value();
        // Built on the answering thread, since it needs nothing from the host. Call 7 gives
        // resolve(7,true,<result>) on success and resolve(7,false,"<message>") on failure.
        const std::string script =
            fmt::format("window.__Q880__&&window.__Q880__.resolve({},{},{})", id,
                        ok ? "true" : "false", js_literal(ok ? *result : Json(result.error())));
        // The lambda holds its own share of the queue, so posting works even after the host has
        // gone. The lock and the comparison of loads happen on the main loop, where page_load_ is
        // changed.
        queue->post([weak, script, load] {
            auto h = weak.lock();
            if (h && h->page_load_ == load) h->run_script(script);
        });
    });
    if (!msg->cmd) {
        responder.respond(tl::unexpected(std::string("invalid message: missing cmd")));
        return;
    }
    if (bridge_ == nullptr) {
        responder.respond(tl::unexpected(std::string("the application is not ready")));
        return;
    }
    // The responder moves into the bridge, which has to answer from now on; nothing in `msg` may
    // be used after this call.
    bridge_->invoke(label(), showing_own_page(), std::move(*msg->cmd), std::move(msg->args),
                    std::move(responder), std::move(msg->unreadable));
}

void WebKitHost::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    // Commit is the moment the new document replaces the old one. Waiting for the finished state
    // would be too late: the page's scripts may have registered listeners by then, and the clear
    // below would remove them.
    if (event != WEBKIT_LOAD_COMMITTED) return;
    // A new document: what the previous one asked for is no longer its business.
    auto* host = static_cast<WebKitHost*>(self);
    ++host->page_load_;
    host->listeners_.clear();
    host->backlog_.clear();
    // The old batch's completion sees a different load number and returns without resetting this
    // flag. If it were left set, the new page would get no events.
    host->batch_in_flight_ = false;
}

void WebKitHost::emit_event(std::string_view event, const Json& payload) {
    emit_paced_event(event, payload, EventDelivery{});
}

void WebKitHost::emit_paced_event(std::string_view event, const Json& payload,
                                  const EventDelivery& delivery) {
    // An event nobody listens to is dropped, not kept for a listener that registers later.
    if (!listeners_.has_listener(event)) return;
    // push() gives true when a delivery has to be scheduled, so a burst of events leads to one
    // posted call rather than one per event.
    if (!backlog_.push(event, payload, delivery)) return;  // a delivery is on its way
    std::weak_ptr<WebKitHost> weak = *self_ref_;
    post([weak] {
        if (auto h = weak.lock()) h->deliver_events();
    });
}

void WebKitHost::deliver_events() {
    // Must come before take(): events taken out while a batch is running would be lost.
    if (batch_in_flight_) return;  // its completion delivers what waits meanwhile
    const auto batch = backlog_.take();
    if (batch.empty()) return;
    std::string script = "if(window.__Q880__){";
    for (const auto& call : batch) script += call;
    // The closing "void 0" makes the script's value undefined, whatever the last emit returned.
    // Two events give if(window.__Q880__){emit call;emit call;}void 0, which does nothing on a
    // page without the object.
    script += "}void 0";
    batch_in_flight_ = true;
    struct Sent {
        std::weak_ptr<WebKitHost> host;
        std::uint64_t load;
    };
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
            // Owns the record on every way out, including the early return. The callback reaches
            // the host only through the weak reference, as the host may be gone by now.
            const std::unique_ptr<Sent> sent(static_cast<Sent*>(data));
            GError* error = nullptr;
            // An error is freed and otherwise ignored, so a batch that failed does not hold back
            // the next one.
            JSCValue* value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
            if (value != nullptr) g_object_unref(value);
            if (error != nullptr) g_error_free(error);
            // The page has run the batch (or is gone): the next one may follow.
            auto h = sent->host.lock();
            if (!h || h->page_load_ != sent->load) return;  // a batch of an earlier page
            h->batch_in_flight_ = false;
            // Sends what gathered while the batch ran. The evaluation is asynchronous, so this
            // does not nest deeper with each batch, and the chain stops when take() gives nothing.
            h->deliver_events();
        },
        new Sent{*self_ref_, page_load_});
}

// The script is formatted on the calling thread, and only the finished text crosses to the main
// loop. Each message is a post of its own, so messages posted one after another keep their order.
void WebKitHost::send_channel(std::uint64_t channel_id, const Json& payload) {
    const std::string script = fmt::format("window.__Q880__&&window.__Q880__.channel({},{})",
                                           channel_id, js_literal(payload));
    std::weak_ptr<WebKitHost> weak = *self_ref_;
    post([weak, script] {
        if (auto h = weak.lock()) h->run_script(script);
    });
}

void WebKitHost::post(std::function<void()> fn) {
    queue_->post(std::move(fn));
}

void WebKitHost::run_script(const std::string& script) {
    // No completion callback is given, so the script's result and its errors go unreported. The
    // length is passed explicitly instead of relying on the terminating zero.
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace ostrel::gtk_host
