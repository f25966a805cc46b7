// q880_flash_ostrel_testhost: the desktop program's back end behind a loopback HTTP bridge, for
// browser tests of the page. Prints the page's URL (with the per-run token) on standard output
// and serves until SIGTERM or SIGINT.
//   q880_flash_ostrel_testhost [--dialog-answers FILE] [--catalog-base URL --catalog-ca FILE]
//   --dialog-answers  JSON list of dialog answers
//   --catalog-base    the online catalogue under this address (a loopback test server) instead
//                     of the maker's, trusting the CA certificates in --catalog-ca
#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

#include "command_bodies.hpp"
#include "core/procguard.hpp"
#include "platform/paths.hpp"
#include "releases/release_commands.hpp"
#include "shell/runtime.hpp"
#include "test_host/http_bridge.hpp"

using namespace ostrel;

int main(int argc, char** argv) {
    std::optional<std::string> answers_file;
    std::optional<std::string> catalog_base;
    std::optional<std::string> catalog_ca;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--dialog-answers") == 0 && i + 1 < argc) {
            answers_file = argv[++i];
        } else if (std::strcmp(argv[i], "--catalog-base") == 0 && i + 1 < argc) {
            catalog_base = argv[++i];
        } else if (std::strcmp(argv[i], "--catalog-ca") == 0 && i + 1 < argc) {
            catalog_ca = argv[++i];
        } else {
            std::fprintf(
                stderr,
                "usage: %s [--dialog-answers FILE] [--catalog-base URL --catalog-ca FILE]\n",
                argv[0]);
            return 2;
        }
    }
    if (catalog_base.has_value() != catalog_ca.has_value()) {
        std::fprintf(stderr, "--catalog-base and --catalog-ca go together\n");
        return 2;
    }
    const auto context = shell::generated_context(assets::embedded_assets());
    auto bridge = test_host::HttpBridge::start(context);
    if (!bridge) {
        std::fprintf(stderr, "cannot start the test host: %s\n", bridge.error().c_str());
        return 1;
    }
    if (answers_file) {
        std::ifstream in(*answers_file);
        Json answers =
            Json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
        if (!answers.is_array()) {
            std::fprintf(stderr, "%s: expected a JSON list\n", answers_file->c_str());
            return 2;
        }
        (*bridge)->dialogs().set_answers(std::vector<Json>(answers.begin(), answers.end()));
    }
    CommandRegistry commands = make_command_registry();
    if (catalog_base) {
        releases::CatalogConfig catalog;
        catalog.base_url = *catalog_base;
        catalog.client.ca_bundle = *catalog_ca;
        releases::register_commands(commands, catalog);
    }
    auto runtime = shell::build_runtime(
        context, std::make_shared<AppState>(), *bridge, std::move(commands), (*bridge)->dialogs(),
        (*bridge)->listeners(), platform::resource_dir(context.info.package_name));
    (*bridge)->set_bridge(runtime->bridge.get());

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    auto quit = +[](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
    };
    g_unix_signal_add(SIGTERM, quit, loop);
    g_unix_signal_add(SIGINT, quit, loop);
    std::printf("%s\n", (*bridge)->page_url().c_str());
    std::fflush(stdout);
    g_main_loop_run(loop);
    kill_all_children();
    std::fflush(nullptr);
    std::_Exit(0);
}
