// The real window under a private X server: configured title and sizes, the page from the
// q880:// scheme, one command and one event through the script-message bridge, a screenshot;
// and the shipped program's start-up and exit.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/inline_commands.hpp"
#include "core/procguard.hpp"
#include "flasher/flash_progress.hpp"
#include "gtk_host/webkit_host.hpp"
#include "shell/runtime.hpp"
#include "test_support.hpp"
#include "xvfb_env.hpp"

namespace ostrel {
namespace {

testing::XvfbEnvironment* const xvfb = static_cast<testing::XvfbEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new testing::XvfbEnvironment));

// Runs the main loop until `done` or the limit.
template <class Pred>
bool spin_until(Pred done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A task whose end the test decides: online_firmware_catalog waits for `release` and answers
// {"late": true}.
struct HeldTask {
    std::mutex mutex;
    std::condition_variable cv;
    bool running = false, released = false, finished = false;
};

CommandRegistry commands_with(const std::shared_ptr<HeldTask>& held) {
    auto r = core_command_registry();
    r.add("online_firmware_catalog", Runs::Task,
          [held](const CommandContext&, const CommandArgs&) -> CommandResult {
              std::unique_lock lock(held->mutex);
              held->running = true;
              held->cv.notify_all();
              held->cv.wait(lock, [&] { return held->released; });
              held->finished = true;
              return Json{{"late", true}};
          });
    return r;
}

class WindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display " << xvfb->display();
        context_.emplace(shell::generated_context(assets::embedded_assets()));
        auto host = gtk_host::WebKitHost::create(*context_);
        ASSERT_TRUE(host) << host.error();
        host_ = *host;
        runtime_ = shell::build_runtime(*context_, std::make_shared<AppState>(), host_,
                                        commands_with(held_), host_->dialogs(), host_->listeners(),
                                        std::nullopt);
        host_->set_bridge(runtime_->bridge.get());
        g_signal_connect(host_->web_view(), "load-changed",
                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer self) {
                             if (e == WEBKIT_LOAD_FINISHED)
                                 static_cast<WindowTest*>(self)->loaded_ = true;
                         }),
                         this);
        host_->show();
        wait_for_page();
    }

    // The load finished and the page's script has put up its bridge (WebKit may report the load
    // finished before the page's module has run).
    void wait_for_page() {
        ASSERT_TRUE(spin_until([&] { return loaded_; })) << "the page did not load";
        ASSERT_TRUE(spin_until([&] { return js("return typeof window.__Q880__") == "object"; }))
            << "the page's bridge never came up";
    }

    // Runs an async function body in the page and returns its JSON-text result.
    std::string js(const std::string& body) {
        struct Out {
            bool done = false;
            std::string text;
        } out;
        webkit_web_view_call_async_javascript_function(
            host_->web_view(), body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr,
            nullptr, nullptr,
            +[](GObject* view, GAsyncResult* res, gpointer data) {
                auto* o = static_cast<Out*>(data);
                GError* error = nullptr;
                JSCValue* v = webkit_web_view_call_async_javascript_function_finish(
                    WEBKIT_WEB_VIEW(view), res, &error);
                if (v != nullptr) {
                    char* s = jsc_value_to_string(v);
                    o->text = s != nullptr ? s : "";
                    g_free(s);
                    g_object_unref(v);
                } else {
                    o->text = std::string("<js error: ") + (error ? error->message : "?") + ">";
                    if (error) g_error_free(error);
                }
                o->done = true;
            },
            &out);
        EXPECT_TRUE(spin_until([&] { return out.done; }, std::chrono::seconds(30)));
        return out.text;
    }

    // One call through the same path the page uses: postMessage, answered by resolve().
    Json call(const std::string& cmd, const Json& args) {
        static int next = 900000;
        const int id = ++next;
        return post_and_wait(id, Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
    }

    Json post_and_wait(int id, const std::string& msg) {
        const std::string text =
            js("return await new Promise((resolve) => {"
               "  const bridge = window.__Q880__; const prev = bridge.resolve;"
               "  bridge.resolve = (i, ok, v) => {"
               "    if (i !== " +
               std::to_string(id) +
               ") return prev(i, ok, v);"
               "    bridge.resolve = prev; resolve(JSON.stringify({ok, v}));"
               "  };"
               "  window.webkit.messageHandlers.q880.postMessage(" +
               Json(msg).dump() +
               ");"
               "});");
        Json answer = Json::parse(text, nullptr, false);
        EXPECT_FALSE(answer.is_discarded()) << "the page answered: " << text;
        return answer;
    }

    void TearDown() override {
        // A held task must end before the runtime it uses goes.
        {
            std::unique_lock lock(held_->mutex);
            held_->released = true;
            held_->cv.notify_all();
            if (held_->running)
                held_->cv.wait_for(lock, std::chrono::seconds(10), [&] { return held_->finished; });
        }
        quiesce();
    }

    // The page's own calls (its start-up's scan and tool probes) must be done before the runtime
    // they use goes: the pool's workers outlive it.
    void quiesce() {
        if (runtime_) {
            EXPECT_TRUE(runtime_->pool->wait_idle(std::chrono::seconds(30)));
        }
    }

    std::shared_ptr<HeldTask> held_ = std::make_shared<HeldTask>();
    std::optional<shell::ShellContext> context_;
    std::shared_ptr<gtk_host::WebKitHost> host_;
    std::unique_ptr<shell::Runtime> runtime_;
    bool loaded_ = false;
};

TEST_F(WindowTest, OpensTheEmbeddedPageWithTheConfiguredWindow) {
    EXPECT_STREQ(gtk_window_get_title(host_->window()), "Q880 Flash Ostrel — 固件烧录与硬件测试");
    EXPECT_STREQ(gtk_widget_get_name(GTK_WIDGET(host_->window())), "main");
    EXPECT_STREQ(webkit_web_view_get_uri(host_->web_view()), "q880://app/index.html");
    EXPECT_EQ(js("return document.title"), "Q880 Flash Ostrel — 固件烧录与硬件测试工具");
    int w = 0, h = 0;
    ASSERT_TRUE(spin_until(
        [&] {
            gtk_window_get_size(host_->window(), &w, &h);
            return w == 1260 && h == 820;
        },
        std::chrono::seconds(10)))
        << w << "x" << h;
    // Smaller than the minimum is refused.
    gtk_window_resize(host_->window(), 400, 300);
    spin_until(
        [&] {
            gtk_window_get_size(host_->window(), &w, &h);
            return w != 1260;
        },
        std::chrono::seconds(3));
    EXPECT_GE(w, 1000);
    EXPECT_GE(h, 680);
    // Nothing but the embedded page: a navigation elsewhere is ignored.
    js("window.location.href = 'https://example.invalid/'; return 1");
    spin_until([] { return false; }, std::chrono::seconds(1));
    EXPECT_STREQ(webkit_web_view_get_uri(host_->web_view()), "q880://app/index.html");
    EXPECT_EQ(
        js("return (await fetch('/no/such/file').then(r => r.status, e => 'refused')).toString()"),
        "refused");
}

TEST_F(WindowTest, ACommandAndAnEventMakeTheRoundTrip) {
    Json settings = call("get_settings", Json::object());
    EXPECT_EQ(
        settings,
        (Json{
            {"ok", true},
            {"v",
             {{"kaldurcli_path", ""}, {"adb_path", ""}, {"extra_firmware_dirs", Json::array()}}}}));
    EXPECT_EQ(call("plugin:app|version", Json::object()), (Json{{"ok", true}, {"v", "1.1.0"}}));
    EXPECT_EQ(call("plugin:window|close", Json::object()),
              (Json{{"ok", false}, {"v", "Command plugin:window|close not allowed by ACL"}}));

    js("window.__events = []; const b = window.__Q880__; const prev = b.emit;"
       "b.emit = (e, p) => { window.__events.push([e, p]); return prev(e, p); }; return 1");
    ASSERT_EQ(call("plugin:event|listen", Json{{"event", "hwtest:item"}})["ok"], true);
    // Emitted from a worker thread, delivered on the main loop.
    std::thread([this] {
        runtime_->app->emit("hwtest:item",
                            Json{{"id", "display"}, {"status", "pass"}, {"name", "屏幕"}});
        // The flash page listens to the flash events; nothing listens to this one.
        runtime_->app->emit("test:unheard", Json{{"line", "nobody listens"}});
    }).join();
    std::string events;
    ASSERT_TRUE(spin_until(
        [&] {
            events = js("return JSON.stringify(window.__events)");
            return events != "[]";
        },
        std::chrono::seconds(20)));
    EXPECT_EQ(Json::parse(events),
              Json::parse(R"([["hwtest:item",{"id":"display","status":"pass","name":"屏幕"}]])"));

    // A screenshot of the running window, kept with the build.
    spin_until([] { return false; }, std::chrono::seconds(1));
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                                 gdk_window_get_height(root));
    ASSERT_NE(shot, nullptr);
    const std::string path = std::string(OSTREL_SCREENSHOT_DIR) + "/q880_flash_ostrel_window.png";
    GError* error = nullptr;
    EXPECT_TRUE(gdk_pixbuf_save(shot, path.c_str(), "png", &error, nullptr))
        << (error ? error->message : "");
    // The window shows something: not a single flat colour.
    const guchar* px = gdk_pixbuf_get_pixels(shot);
    const int stride = gdk_pixbuf_get_rowstride(shot), n = gdk_pixbuf_get_n_channels(shot);
    bool varied = false;
    for (int y = 0; y < gdk_pixbuf_get_height(shot) && !varied; y += 7) {
        for (int x = 0; x < gdk_pixbuf_get_width(shot) && !varied; x += 7) {
            varied = std::memcmp(px, px + y * stride + x * n, 3) != 0;
        }
    }
    EXPECT_TRUE(varied);
    g_object_unref(shot);
}

TEST_F(WindowTest, AFloodOfEventsWaitsBoundedAndHoldsUpNoAnswer) {
    // A page that takes its time over every event.
    js("window.__seen = {logs: 0, notes: [], last: null}; const b = window.__Q880__;"
       "const prev = b.emit; b.emit = (e, p) => {"
       "  const t = performance.now(); while (performance.now() - t < 1) {}"
       "  if (e === 'flash:log') {"
       "    window.__seen.logs++; if (p.line.includes('已略过')) window.__seen.notes.push(p.line);"
       "  } else if (e === 'flash:progress') { window.__seen.last = p; }"
       "  return prev(e, p); }; return 1");
    for (const char* event : {"flash:progress", "flash:log"}) {
        ASSERT_EQ(call("plugin:event|listen", Json{{"event", event}})["ok"], true);
    }
    // A flasher's console as the reader hands it on: long lines, each with a snapshot.
    constexpr int kLines = 20000;
    std::atomic<bool> emitted{false};
    std::thread flood([&] {
        const flasher::FlashProgressState state = flasher::initial_flash_progress(1);
        const std::string line = "[INFO] " + std::string(8 * 1024, 'f');
        for (int i = 0; i < kLines; ++i) {
            flasher::emit_console_log(*runtime_->app, "info", line);
            flasher::emit_flash_progress(state, *runtime_->app, "write", "正在写入", 50, true,
                                         std::nullopt, std::to_string(i));
        }
        flasher::emit_flash_progress(state, *runtime_->app, "done", "烧录完成！", 100, false, true,
                                     "closing");
        emitted = true;
    });
    // Answered meanwhile, not after the events.
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(call("get_settings", Json::object())["ok"], true);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
    Json seen;
    EXPECT_TRUE(spin_until(
        [&] {
            if (!emitted) return false;
            seen = Json::parse(js("return JSON.stringify(window.__seen)"), nullptr, false);
            return seen.is_object() && seen["last"].is_object() && seen["last"]["active"] == false;
        },
        std::chrono::seconds(120)))
        << seen.dump().substr(0, 200);
    flood.join();
    EXPECT_EQ(seen["last"]["message"], "closing");
    EXPECT_LT(seen["logs"].get<int>(), kLines) << "a page that fell behind was spared lines";
    ASSERT_FALSE(seen["notes"].empty());
    EXPECT_TRUE(seen["notes"][0].get<std::string>().starts_with(
        "[Q880 Ostrel] 输出过快，界面来不及显示，已略过 "));
    // What waited for the page stayed within the bound of the droppable lines and a snapshot.
    EXPECT_LT(host_->event_backlog_stats().peak_bytes, 2u << 20);
}

TEST_F(WindowTest, ASlowToolLeavesTheWindowResponsive) {
    // The tool answers once the test lets it (or after a minute, when the test has failed).
    testing::TempDir dir;
    testing::write_script(dir / "kaldurcli",
                          testing::sh_wait_for_file(dir / "go") + "\necho 'kaldurcli 9.9.9'");
    const Json settings = {{"kaldurcli_path", (dir / "kaldurcli").string()},
                           {"adb_path", ""},
                           {"extra_firmware_dirs", Json::array()}};
    // The main loop's pulse: the longest gap between two ticks of a 20 ms timer.
    struct Pulse {
        std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
        std::chrono::steady_clock::duration longest{};
    } pulse;
    const guint ticker = g_timeout_add(
        20,
        +[](gpointer p) -> gboolean {
            auto* pl = static_cast<Pulse*>(p);
            const auto now = std::chrono::steady_clock::now();
            pl->longest = std::max(pl->longest, now - pl->last);
            pl->last = now;
            return G_SOURCE_CONTINUE;
        },
        &pulse);
    // save_settings waits for the tool's version; it must not wait on the window's loop.
    js("window.__saved = null; const b = window.__Q880__; const prev = b.resolve;"
       "b.resolve = (i, ok, v) => { if (i === 910001) window.__saved = JSON.stringify(v);"
       "  return prev(i, ok, v); };"
       "window.webkit.messageHandlers.q880.postMessage(" +
       Json(Json{{"id", 910001}, {"cmd", "save_settings"}, {"args", {{"settings", settings}}}}
                .dump())
           .dump() +
       "); return 1");
    // A call made meanwhile is answered while the tool still runs.
    EXPECT_EQ(call("get_settings", Json::object())["ok"], true);
    EXPECT_EQ(js("return String(window.__saved)"), "null");
    testing::write_file(dir / "go", "");
    std::string saved;
    ASSERT_TRUE(spin_until(
        [&] {
            saved = js("return String(window.__saved)");
            return saved != "null";
        },
        std::chrono::seconds(30)));
    g_source_remove(ticker);
    EXPECT_EQ(Json::parse(saved, nullptr, false)["kaldurcli_version"], "kaldurcli 9.9.9");
    EXPECT_LT(pulse.longest, std::chrono::milliseconds(2500));
}

TEST_F(WindowTest, DeeplyNestedArgumentsAreRefusedAndTheWindowLivesOn) {
    // 60,000 levels in 120 KB, as the page's script could post them.
    const std::string msg = R"({"id":910002,"cmd":"save_settings","args":{"settings":)" +
                            std::string(60000, '[') + std::string(60000, ']') + "}}";
    EXPECT_EQ(post_and_wait(910002, msg),
              (Json{{"ok", false},
                    {"v",
                     "invalid args `settings` for command `save_settings`: recursion limit "
                     "exceeded"}}));
    EXPECT_EQ(call("get_settings", Json::object())["ok"], true);
}

TEST_F(WindowTest, AReloadedPageGetsNoAnswerMeantForTheEarlierLoad) {
    ASSERT_EQ(call("plugin:event|listen", Json{{"event", "hwtest:item"}})["ok"], true);
    EXPECT_TRUE(host_->listeners().has_listener("hwtest:item"));
    // A long task of this load, under an id that the next load may use again.
    js("window.webkit.messageHandlers.q880.postMessage(JSON.stringify({id: 7, cmd: "
       "'online_firmware_catalog', args: {}})); return 1");
    ASSERT_TRUE(spin_until([&] {
        std::lock_guard lock(held_->mutex);
        return held_->running;
    }));
    loaded_ = false;
    webkit_web_view_reload(host_->web_view());
    wait_for_page();
    // The new load's subscriptions are its own.
    EXPECT_FALSE(host_->listeners().has_listener("hwtest:item"));

    js("window.__answers = []; const b = window.__Q880__; const prev = b.resolve;"
       "b.resolve = (i, ok, v) => { window.__answers.push([i, ok, v]); return prev(i, ok, v); };"
       "return 1");
    {
        std::lock_guard lock(held_->mutex);
        held_->released = true;
        held_->cv.notify_all();
    }
    ASSERT_TRUE(spin_until([&] {
        std::lock_guard lock(held_->mutex);
        return held_->finished;
    }));
    EXPECT_EQ(call("get_settings", Json::object())["ok"], true);  // delivered after the late one
    const Json answers = Json::parse(js("return JSON.stringify(window.__answers)"), nullptr, false);
    ASSERT_TRUE(answers.is_array());
    for (const auto& a : answers) EXPECT_NE(a[2], (Json{{"late", true}})) << answers.dump();
}

TEST_F(WindowTest, NoBrowserContextMenu) {
    WebKitContextMenu* menu = webkit_context_menu_new();
    GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
    event->button.button = GDK_BUTTON_SECONDARY;
    gboolean handled = FALSE;
    g_signal_emit_by_name(host_->web_view(), "context-menu", menu, event, nullptr, &handled);
    EXPECT_TRUE(handled);  // handled: WebKit shows no Back/Forward/Reload menu
    gdk_event_free(event);
    g_object_unref(menu);
}

TEST_F(WindowTest, WebStorageOutlivesTheWindow) {
    EXPECT_EQ(
        js("localStorage.setItem('q880_theme', 'dark'); return localStorage.getItem('q880_theme')"),
        "dark");
    // A second window of a new application instance reads what the first one stored.
    quiesce();
    host_.reset();
    runtime_.reset();
    loaded_ = false;
    SetUp();
    EXPECT_EQ(js("return String(localStorage.getItem('q880_theme'))"), "dark");
}

// The shipped program itself.
platform::ChildProcess start_program(bool with_display) {
    if (!with_display) ::unsetenv("DISPLAY");
    platform::SpawnOptions o;
    o.program = OSTREL_PROGRAM;
    o.stdout_mode = platform::Stdio::Null;
    o.kill_with_parent = true;
    auto c = platform::ChildProcess::spawn(o);
    if (!with_display) ::setenv("DISPLAY", xvfb->display().c_str(), 1);
    EXPECT_TRUE(c) << c.error();
    return std::move(*c);
}

TEST(ProgramTest, RunsUntilAskedToEndAndThenExitsCleanly) {
    auto program = start_program(true);
    auto early = program.wait_for(std::chrono::seconds(4));
    ASSERT_TRUE(early);
    ASSERT_FALSE(*early) << "ended early with " << (*early)->as_code();
    ::kill(static_cast<pid_t>(program.pid()), SIGTERM);
    auto st = program.wait_for(std::chrono::seconds(20));
    ASSERT_TRUE(st && *st) << "did not end after SIGTERM";
    EXPECT_EQ((*st)->as_code(), 0);
}

TEST(ProgramTest, StartUpWithoutADisplayEndsWithCode101) {
    auto program = start_program(false);
    auto err = program.take_stderr();
    auto out = platform::read_both(platform::UniqueFd(), std::move(err));
    auto st = program.wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->as_code(), 101);
    ASSERT_TRUE(out);
    EXPECT_NE(out->err.find("error while running Q880 Flash Ostrel"), std::string::npos)
        << out->err;
}

}  // namespace
}  // namespace ostrel
