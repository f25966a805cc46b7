#include "gtk_host/startup.hpp"

#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "command_bodies.hpp"
#include "core/procguard.hpp"
#include "gtk_host/webkit_host.hpp"
#include "ostrel_update/updater.hpp"
#include "platform/paths.hpp"
#include "shell/runtime.hpp"

namespace ostrel::gtk_host {

namespace {

[[noreturn]] void startup_failure(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(nullptr);
    std::_Exit(101);
}

// Set when a termination request is seen before the main loop runs.
bool quit_requested = false;

gboolean quit_loop(gpointer) {
    if (gtk_main_level() > 0) {
        gtk_main_quit();
    } else {
        quit_requested = true;
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace

int run(const assets::EmbeddedAssets& assets) {
    // A termination request ends the loop like closing the window, so the exit hook still runs;
    // taken over first, so a request during a slow start-up is not the default (fatal) action.
    g_unix_signal_add(SIGTERM, &quit_loop, nullptr);
    g_unix_signal_add(SIGINT, &quit_loop, nullptr);
    g_unix_signal_add(SIGHUP, &quit_loop, nullptr);

    // A self-update that was killed while it unpacked left a staging folder beside the
    // install: removing it may take a while, so it does not hold the window up.
    try {
        std::thread(&ostrel_update::remove_interrupted_update_leftovers).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the next update's install removes it instead.
    }

    // Managed state: one AppState for the life of the process.
    shell::ManagedState managed;
    auto state = std::make_shared<AppState>();
    if (auto r = managed.manage(state, "ostrel::AppState"); !r) startup_failure(r.error());
    // The dispatcher is the invoke handler; the task bodies come from the plug board.
    CommandBodies bodies = make_command_bodies();

    // The context is built on its own thread with an 8 MiB stack while this thread waits.
    std::optional<shell::ShellContext> context;
    bool panicked = false;
    auto thread = platform::run_on_thread(8u * 1024u * 1024u, "gen-context", [&] {
        try {
            context = shell::generated_context(assets);
        } catch (...) {
            panicked = true;
        }
    });
    if (!thread) startup_failure("unable to create thread with 8MiB stack: " + thread.error());
    if (panicked || !context) {
        startup_failure("creating the generated context panicked");
    }

    // The application: GTK, the window "main" and its page.
    g_set_prgname(context->info.package_name.c_str());
    g_set_application_name(context->info.product_name.c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
        startup_failure("error while running Q880 Flash Ostrel: cannot open the display");
    }
    auto host = WebKitHost::create(*context);
    if (!host) startup_failure("error while running Q880 Flash Ostrel: " + host.error());
    auto runtime = shell::build_runtime(*context, state, *host, std::move(bodies),
                                        (*host)->dialogs(), (*host)->listeners(),
                                        platform::resource_dir(context->info.package_name));
    (*host)->set_bridge(runtime->bridge.get());
    g_signal_connect(GTK_WIDGET((*host)->window()), "destroy",
                     G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);
    (*host)->show();
    if (!quit_requested) gtk_main();

    // Exit hook.
    kill_all_children();
    // Task workers may still be running (a flash job is not stopped at exit): end the process
    // without running destructors under their feet.
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace ostrel::gtk_host
