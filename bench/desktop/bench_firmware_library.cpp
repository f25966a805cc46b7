// The firmware library behind list_firmwares (10 folders with 1,000 images and 200 download
// cache entries, through the dispatcher: target under 50 ms) and the strict reader on a 256 KiB
// catalogue body (target at least 200 MB/s).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "catalog/local_manifest.hpp"
#include "command_bodies.hpp"
#include "core/worker_pool.hpp"
#include "dispatch_wait.hpp"
#include "releases/release_files.hpp"

namespace {

using namespace ostrel;
namespace fs = std::filesystem;

// Measures the listing of a large firmware library through the dispatcher and the parsing of one
// big manifest held in memory. The first works on a temporary tree on disk, which also redirects
// the data folder through the environment, so the tree has to exist before anything asks for that
// folder. The second builds its text once and parses it in each iteration. There is no
// BENCHMARK_MAIN here, so a main has to be linked in.
void write(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// Makes a distinct 64-digit value from an index; it is not a digest of any bytes. The product
// wraps at 64 bits, and as the factor is odd, no two indexes share a result; i + 1 keeps index 0
// from giving all zeros. Index 0 gives 48 zeros and then 9e3779b97f4a7c15, index 1 ends in
// 3c6ef372fe94f82a.
std::string sha_of(int i) {
    return fmt::format("{:064x}", 0x9e3779b97f4a7c15ULL * static_cast<unsigned>(i + 1));
}

// A library as a busy user has it: ten folders of 100 images each, half of them described by a
// manifest, and 200 downloads in the cache.
class LibraryTree {
  public:
    LibraryTree() {
        std::string tmpl = (fs::temp_directory_path() / "q880-bench-XXXXXX").string();
        root_ = ::mkdtemp(tmpl.data());
        for (int f = 0; f < 10; ++f) {
            const fs::path dir = root_ / fmt::format("firmwares{}", f);
            std::string apps;
            for (int i = 0; i < 100; ++i) {
                const std::string name = fmt::format("rtos_q880_desk_clock_{}_{}.img", f, i);
                // Eight bytes of content, to agree with the image_bytes value of 8 in the
                // manifests.
                write(dir / name, "IMAGEWTY");
                // Even indexes go into the manifest, 50 per folder; odd ones exist just as files.
                // The release day, 1 + i % 28, stays valid in any month: i = 98 gives 15.
                if (i % 2 == 0) {
                    apps += fmt::format(
                        R"({}{{"app":"desk_clock","label":"桌面时钟 {}","image":"{}",)"
                        R"("image_bytes":8,"release":"2024-05-{:02}","panel":"ST7102"}})",
                        apps.empty() ? "" : ",", i, name, 1 + i % 28);
                }
            }
            write(dir / "manifest.json", R"({"board":"s3","applications":[)" + apps + "]}");
            folders_.push_back(dir.string());
        }
        const fs::path cache = root_ / "data" / kIdentifier / "firmware-cache";
        for (int i = 0; i < 200; ++i) {
            const std::string sha = sha_of(i);
            const std::string file = fmt::format("rtos_q880_usb_screen_{}.img", i);
            write(cache / sha / file, "IMAGEWTY");
            write(cache / sha / "manifest.json",
                  fmt::format(R"({{"board":"s3","applications":[{{"app":"usb_screen",)"
                              R"("label":"USB 扩展副屏","freetype_enabled":true,"image":"{}",)"
                              R"("image_bytes":8,"image_sha256":"{}","release":"2024-06-01",)"
                              R"("panel":"ST7102","recommended_mode":"bootA",)"
                              R"("beginner_tip":"提示"}}]}})",
                              file, sha));
        }
        // GLib reads the data folder once, at the first question, which is the benchmark's.
        ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    }
    ~LibraryTree() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    const std::vector<std::string>& folders() const { return folders_; }
    // Used for the cache path in the tree and for the app's identifier in the benchmark; the two
    // must agree for the 200 downloads to be found.
    static constexpr const char* kIdentifier = "com.talvo.q880.flashostrel";

  private:
    fs::path root_;
    std::vector<std::string> folders_;
};

void BM_ListFirmwares(benchmark::State& state) {
    // Static, since Google Benchmark may call this function several times and the 1,200 images
    // need writing once.
    static LibraryTree tree;
    WorkerPool pool;
    AppInfo info;
    info.identifier = LibraryTree::kIdentifier;
    AppHandle app(nullptr, info, std::nullopt, pool);
    AppState app_state;
    app_state.tool_settings.replace(ToolSettings{"", "", tree.folders()});
    Dispatcher dispatcher(app, app_state, make_command_registry());
    std::size_t entries = 0;
    for (auto _ : state) {
        CommandResult out = bench::dispatch_and_wait(dispatcher, "list_firmwares", Json::object());
        // A command that fails in the last iteration leaves 0 here, which the check for 1200 (10 x
        // 100 + 200) below turns into an error.
        entries = out ? out->size() : 0;
        benchmark::DoNotOptimize(out);
    }
    state.counters["entries"] = static_cast<double>(entries);
    if (entries != 1200) state.SkipWithError("the library did not list every image");
}
BENCHMARK(BM_ListFirmwares)->Unit(benchmark::kMillisecond);

// A release manifest of about 256 KiB: images in object form with Chinese labels, and an
// unknown key with nested values in each.
std::string catalogue_body() {
    std::string images;
    // Stops after the first entry that takes the text to 261,632 bytes or more; the wrapper is
    // added on top. The remainders by 2 and 3 give every pairing of flag and profile within six
    // entries.
    for (int i = 0; images.size() < 256 * 1024 - 512; ++i) {
        images += fmt::format(
            R"({}{{"app":"app_{}","label":"桌面时钟 第 {} 版","file":"rtos_q880_app_{}.img",)"
            R"("bytes":{},"sha256":"{}","preserves_data":{},"partition_profile":{},)"
            R"("notes":{{"tags":["a","b"],"size":[480,800]}}}})",
            i == 0 ? "" : ",\n    ", i, i, i, 1048576 + i, sha_of(i), i % 2 == 0 ? "true" : "false",
            i % 3 == 0 ? "null" : "\"bootA\"");
    }
    return R"({"release":"2024-05-20","board":"Q880S3","panel":"ST7102","flash":"16MB",)"
           R"("total_requested":1,"firmwares":[)" +
           images + "]}";
}

void BM_ReadCatalogueManifest(benchmark::State& state) {
    const std::string body = catalogue_body();
    for (auto _ : state) {
        auto m = releases::read_manifest(body);
        if (!m) state.SkipWithError(m.error().c_str());
        benchmark::DoNotOptimize(m);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    state.SetLabel(fmt::format("{} KiB", body.size() / 1024));
}
BENCHMARK(BM_ReadCatalogueManifest);

}  // namespace
