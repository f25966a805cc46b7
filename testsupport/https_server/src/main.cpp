// https-test-server: the scripted HTTPS test server as a program, for tests that run other
// programs against it. See README.md beside this folder.
#include <sys/prctl.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "q880/https/test_server.hpp"

namespace {

using q880::testsupport::Framing;
using q880::testsupport::Response;
using Json = nlohmann::json;

// Returns the exit status for bad arguments, 2, which main() passes on; failures while starting up
// give 1 instead.
int usage() {
    std::cerr << "usage: https-test-server [--identity trusted|wrong-host|untrusted]\n"
                 "                         [--routes FILE] [--proxy]\n";
    return 2;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds a Response from one route's JSON object. An absent key takes a default: status 200, empty
// body, content-length framing, no delays. A value of the wrong type, an unreadable body file or
// an unknown framing name throws, which main() reports before exiting with 1.
Response response_from(const Json& j) {
    Response r;
    r.status = j.value("status", 200);
    r.reason = j.value("reason", "");
    if (auto h = j.find("headers"); h != j.end()) {
        for (auto it = h->begin(); it != h->end(); ++it) {
            // Headers come either as an object, {"A": "b"}, or as an array of pairs, [["A", "b"],
            // ["A", "c"]]. The array form keeps the written order and allows a name to repeat.
            // key() may be called only on an object's iterator, hence the test.
            if (h->is_object()) {
                r.headers.emplace_back(it.key(), it.value().get<std::string>());
            } else {
                r.headers.emplace_back((*it).at(0).get<std::string>(),
                                       (*it).at(1).get<std::string>());
            }
        }
    }
    // A body_file wins over a body when both are given. The file is read once, here, so later
    // changes to it do not reach the route.
    if (j.contains("body_file")) {
        r.body = std::make_shared<const std::string>(read_file(j["body_file"]));
    } else {
        r.body = std::make_shared<const std::string>(j.value("body", ""));
    }
    const std::string framing = j.value("framing", "content-length");
    if (framing == "chunked") {
        r.framing = Framing::chunked;
    } else if (framing == "close") {
        r.framing = Framing::close;
    } else if (framing != "content-length") {
        throw std::runtime_error("unknown framing " + framing);
    }
    // The optional fields are set only when their key is present, because write_response() treats
    // an unset one differently from zero: a close_after of 0 cuts the body before its first byte.
    // The contains() test also matters because operator[] on a const Json needs an existing key.
    if (j.contains("content_length")) r.content_length = j["content_length"].get<std::uint64_t>();
    if (j.contains("pieces")) r.pieces = j["pieces"].get<std::vector<std::size_t>>();
    r.head_delay = std::chrono::milliseconds(j.value("head_delay_ms", 0));
    r.piece_delay = std::chrono::milliseconds(j.value("piece_delay_ms", 0));
    if (j.contains("close_after")) r.close_after = j["close_after"].get<std::uint64_t>();
    if (j.contains("stall_after")) r.stall_after = j["stall_after"].get<std::uint64_t>();
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    using q880::testsupport::ServerIdentity;
    ServerIdentity identity = ServerIdentity::trusted;
    std::string routes_file;
    bool with_proxy = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // A flag given last without its value fails the i + 1 test and falls through to usage().
        if (a == "--identity" && i + 1 < argc) {
            const std::string v = argv[++i];
            if (v == "trusted") {
                identity = ServerIdentity::trusted;
            } else if (v == "wrong-host") {
                identity = ServerIdentity::wrong_host;
            } else if (v == "untrusted") {
                identity = ServerIdentity::untrusted;
            } else {
                return usage();
            }
        } else if (a == "--routes" && i + 1 < argc) {
            routes_file = argv[++i];
        } else if (a == "--proxy") {
            with_proxy = true;
        } else {
            return usage();
        }
    }
    // Waited for below; blocked before any thread starts so that every thread inherits it.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // Leaves with the test that started it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);

    try {
        q880::testsupport::HttpsTestServer server(identity);
        if (!routes_file.empty()) {
            const Json routes = Json::parse(read_file(routes_file));
            // The server is already listening, but clients learn its port from the line printed
            // below, after every route is in place.
            for (auto it = routes.begin(); it != routes.end(); ++it) {
                server.set_route(it.key(), response_from(it.value()));
            }
        }
        std::optional<q880::testsupport::ConnectProxy> proxy;
        // Declared after the server, so it is destroyed first and its tunnels end before the
        // server stops.
        if (with_proxy) proxy.emplace();
        Json ready = {{"url", server.url()},
                      {"port", server.port()},
                      {"ca", q880::testsupport::test_certs().ca.string()}};
        if (proxy) ready["proxy"] = proxy->url();
        // One line of JSON tells the parent process that the server is ready and where. std::endl
        // flushes it; through a pipe it could otherwise stay in the buffer while the program
        // waits.
        std::cout << ready.dump() << std::endl;
        int sig = 0;
        // Takes one of the blocked signals, including one that arrived during startup and stayed
        // pending. Returning normally lets the destructors join all threads.
        sigwait(&stop_signals, &sig);
    } catch (const std::exception& e) {
        std::cerr << "https-test-server: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
