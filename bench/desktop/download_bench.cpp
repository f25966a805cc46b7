// A catalogue image downloaded over loopback TLS into the cache (manifest fetch, SHA-256, fsync
// and the local manifest included), against `curl -o` of the same address from the same server
// in the same run; and the peak memory that the download path adds to the process.
//
//   bench_download [--mib N] [--runs N]        (defaults: 16 MiB, 7 runs)
//
// N MiB is at most the catalogue's cap on an image (16 MiB): a larger image would only measure
// the refusal.
//
// The server is the https-test-server program, so its memory is not the download's.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "core/host.hpp"
#include "core/worker_pool.hpp"
#include "releases/firmware_download.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Times the same download done by curl and by download_firmware, in turn, against one local HTTPS
// server, and prints medians, their ratio and the largest memory growth. main works inside one
// temporary folder that holds the image, the server's routes, curl's copy and the firmware cache.
// The image must be complete before it is hashed, and the files to serve are written before the
// server starts. The server is a child process that tells its address and CA through a pipe. A
// failed transfer ends the program, so no median includes one.
std::string sha256_hex(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
    return hex;
}

// Reads one figure from a line such as VmRSS: 5120 kB; stol skips the blanks and stops at the
// unit, giving 5120. The colon in the key makes the match cover the whole field name. Gives -1
// when no line matches.
long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line)) {
        if (line.starts_with(key)) return std::stol(line.substr(key.size()));
    }
    return -1;
}

// Resets the peak resident size that VmHWM reports.
void reset_peak() {
    // The temporary stream is flushed and closed at the end of this statement, so the write is
    // done before the caller reads any figure.
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Owns the server process: the destructor stops and reaps it. The pid test matters because kill
// with -1, the value before a start or after a failed fork, would signal every process this user
// may signal. Pass it by reference; a copy would stop the same pid a second time.
struct Server {
    pid_t pid = -1;
    std::string url;
    std::string ca;
    ~Server() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

void start_server(Server& server, const fs::path& routes) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    server.pid = ::fork();
    if (server.pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::execl(BENCH_HTTPS_TEST_SERVER, "https-test-server", "--routes", routes.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    // This process has closed its write end by now, so a server that dies before printing gives
    // end of file, and fgets returns null instead of waiting for ever.
    FILE* f = ::fdopen(out[0], "r");
    char line[1024] = {};
    if (std::fgets(line, sizeof line, f) == nullptr)
        throw std::runtime_error("server did not start");
    std::fclose(f);
    const auto ready = nlohmann::json::parse(line);
    server.url = ready["url"];
    server.ca = ready["ca"];
}

// Wall time of one curl process in milliseconds, from before the fork until it is reaped, so
// program start is part of it. --fail turns an HTTP error into a non-zero exit, which throws here
// and never becomes a sample.
double run_curl(const std::string& url, const std::string& ca, const fs::path& out) {
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execlp("curl", "curl", "-sS", "--fail", "--noproxy", "*", "--cacert", ca.c_str(), "-o",
                 out.c_str(), url.c_str(), nullptr);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("curl failed");
    return ms;
}

constexpr std::uint64_t kMaxMib = ostrel::releases::kMaxImageBytes >> 20;

int usage(const char* program) {
    std::cerr << fmt::format(
        "usage: {} [--mib N] [--runs N]\n"
        "  --mib N   image size in MiB, 1 to {} (default {}): the catalogue refuses larger "
        "images\n"
        "  --runs N  downloads per side, 1 to 1000 (default 7)\n",
        program, kMaxMib, kMaxMib);
    return 2;
}

// A whole decimal number in [min, max]; none otherwise.
std::optional<std::uint64_t> number(std::string_view text, std::uint64_t min, std::uint64_t max) {
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // For an unsigned value from_chars takes no sign or leading blank, and it reports empty text
    // and overflow through ec. Comparing end rejects a tail, as in 16x.
    if (ec != std::errc() || end != text.data() + text.size() || v < min || v > max) {
        return std::nullopt;
    }
    return v;
}

// Sorts its own copy, leaving the caller's order alone. Needs at least one value; an even count
// gives the upper middle, the third of four.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t mib = kMaxMib;
    int runs = 7;
    for (int i = 1; i < argc; i += 2) {
        const std::string_view a = argv[i];
        if (i + 1 == argc || (a != "--mib" && a != "--runs")) return usage(argv[0]);
        const std::string_view value = argv[i + 1];
        if (a == "--mib") {
            // Checked here, before the server starts and an image is made.
            if (const auto big =
                    number(value, kMaxMib + 1, std::numeric_limits<std::uint64_t>::max())) {
                std::cerr << fmt::format(
                    "{}: --mib {}: the catalogue caps an image at {} MiB ({} bytes) and refuses "
                    "a larger one\n",
                    argv[0], value, kMaxMib, ostrel::releases::kMaxImageBytes);
                return 2;
            }
            // Values above the cap have left already, so what fails here is 0, text that is no
            // number, or a number too big for 64 bits: with a cap of 16, --mib 17 gets the message
            // above and --mib 0 the usage.
            const auto n = number(value, 1, kMaxMib);
            if (!n) return usage(argv[0]);
            mib = static_cast<std::size_t>(*n);
        } else {
            const auto n = number(value, 1, 1000);
            if (!n) return usage(argv[0]);
            runs = static_cast<int>(*n);
        }
    }
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The server and curl share no proxy with the program: straight to loopback.
    ::setenv("NO_PROXY", "127.0.0.1", 1);

    std::string tmpl = (fs::temp_directory_path() / "q880-download-bench-XXXXXX").string();
    const fs::path dir = ::mkdtemp(tmpl.data());
    // Declared before the server and so destroyed after it: on return the server has stopped by
    // the time its files are removed.
    struct Cleanup {
        fs::path dir;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } cleanup{dir};

    // The image: a package header, then incompressible bytes.
    std::string image(mib << 20, '\0');
    std::mt19937_64 rng(42);
    for (std::size_t i = 0; i + 8 <= image.size(); i += 8) {
        const auto v = rng();
        std::memcpy(image.data() + i, &v, 8);
    }
    // Overwrites the first 8 random bytes, and has to come before the hash.
    std::memcpy(image.data(), "IMAGEWTY", 8);
    const std::string sha = sha256_hex(image);
    const std::string release = "2024-05-01";
    const std::string file = "rtos_q880s3_bench.img";
    std::ofstream(dir / "image.img", std::ios::binary) << image;

    // The extra braces around the one firmware make it an array; without them the JSON library
    // would read its pairs as an object. The bytes and sha256 fields must describe the image
    // served.
    nlohmann::json manifest = {{"release", release},
                               {"board", "TALVO Q880S3 4.3-inch V2"},
                               {"panel", "ST7102 480x800 / ST7123"},
                               {"flash", "SPI NOR 16 MB"},
                               {"total_requested", 1},
                               {"firmwares",
                                {{{"app", "clock"},
                                  {"label", "bench"},
                                  {"file", file},
                                  {"bytes", image.size()},
                                  {"sha256", sha},
                                  {"preserves_data", true}}}}};
    const std::string image_path = "/q880/releases/" + release + "/images/" + file;
    nlohmann::json routes = {
        {"/q880/releases/" + release + "/manifest.json", {{"body", manifest.dump()}}},
        {image_path, {{"body_file", (dir / "image.img").string()}}}};
    std::ofstream(dir / "routes.json") << routes.dump();
    // The size and hash are taken and the file is written, so the buffer can go; clear alone would
    // keep its capacity.
    image.clear();
    image.shrink_to_fit();

    Server server;
    start_server(server, dir / "routes.json");

    ostrel::WorkerPool pool;
    ostrel::AppHandle app(nullptr, ostrel::AppInfo{}, std::nullopt, pool);
    ostrel::releases::CatalogConfig config;
    config.base_url = server.url + "/q880";
    config.client.ca_bundle = server.ca;
    const fs::path local = dir / "data";
    config.local_data = [local](const ostrel::AppHandle&) {
        return ostrel::releases::LocalDataDir(local);
    };
    const ostrel::releases::DownloadRequest request{release, "clock", sha};
    const fs::path entry = local / "firmware-cache" / sha;

    std::vector<double> curl_ms;
    std::vector<double> ours_ms;
    long peak_kib = 0;
    std::uint64_t last_progress = 0;
    // The two sides take turns within a run, so a slow change in machine load falls on both.
    for (int run = 0; run < runs; ++run) {
        fs::remove(dir / "curl.img");
        curl_ms.push_back(run_curl(server.url + image_path, server.ca, dir / "curl.img"));

        // Without this a later run would start with the previous run's cache entry in place.
        fs::remove_all(entry);
        // Order matters: the peak is set back, then the base is read, then the download runs. A
        // base of 20480 KiB and a peak of 24576 count as 4096 KiB, printed as 4.00 MiB; the
        // largest run is kept.
        reset_peak();
        const long before = status_kib("VmRSS");
        const auto start = Clock::now();
        auto done = ostrel::releases::download_firmware(
            app, config, request, [&](std::uint64_t n) { last_progress = n; });
        ours_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        peak_kib = std::max(peak_kib, status_kib("VmHWM") - before);
        if (!done) {
            std::cerr << "download failed: " << done.error() << "\n";
            return 1;
        }
        if (last_progress != (mib << 20)) {
            std::cerr << "progress ended at " << last_progress << "\n";
            return 1;
        }
    }
    const double curl_med = median(curl_ms);
    const double ours_med = median(ours_ms);
    // Used for the rates: 16 MiB in a median of 80 ms is 16 / 0.08 = 200 MiB/s.
    const double mb = static_cast<double>(mib);
    std::cout << fmt::format("image {} MiB over loopback TLS, {} runs, medians\n", mib, runs)
              << fmt::format("  curl -o            {:8.1f} ms  {:7.1f} MiB/s\n", curl_med,
                             mb / (curl_med / 1000))
              << fmt::format(
                     "  download_firmware  {:8.1f} ms  {:7.1f} MiB/s  (manifest, SHA-256, "
                     "fsync, manifest.json, rename)\n",
                     ours_med, mb / (ours_med / 1000))
              << fmt::format("  ratio              {:8.3f}  (target <= 1.1)\n", ours_med / curl_med)
              << fmt::format("  peak memory added by the download path: {:.2f} MiB (target <= 8)\n",
                             static_cast<double>(peak_kib) / 1024);
    return 0;
}
