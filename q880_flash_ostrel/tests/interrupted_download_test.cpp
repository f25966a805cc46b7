// A download cut short by the program's end, with real program instances sharing one download
// cache: the test host downloading from the scripted catalogue, killed mid-download, and a new
// instance started on the same cache. The in-process download beside them plays a second
// instance's download.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include "cache_fixture.hpp"
#include "catalog_server.hpp"
#include "platform/process.hpp"
#include "releases/firmware_download.hpp"
#include "test_support.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using q880::testsupport::Response;
using testing::eventually;
using testing::read_text;

// POSTs `body` to `url` with `headers`; the status, 0 when no answer came.
long post(const std::string& url, const std::vector<std::string>& headers, const std::string& body,
          long timeout_ms) {
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(
        c, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    long status = 0;
    if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(list);
    curl_easy_cleanup(c);
    return status;
}

// One instance of the program (the test host) whose user data folder is `data_home`.
class Instance {
  public:
    Instance(const fs::path& data_home, const testing::CatalogServer& catalog) {
        platform::SpawnOptions o;
        o.program = "/usr/bin/env";
        o.args = {"XDG_DATA_HOME=" + data_home.string(),
                  "NO_PROXY=127.0.0.1",
                  "no_proxy=127.0.0.1",
                  OSTREL_TESTHOST,
                  "--catalog-base",
                  catalog.server.url("/q880"),
                  "--catalog-ca",
                  q880::testsupport::test_certs().ca};
        o.stderr_mode = platform::Stdio::Inherit;
        o.kill_with_parent = true;
        auto c = platform::ChildProcess::spawn(o);
        if (!c) {
            ADD_FAILURE() << c.error();
            return;
        }
        out_ = c->take_stdout();
        const std::string line = testing::read_line(out_);
        child_.emplace(std::move(*c));
        const auto q = line.find("?token=");
        if (!line.starts_with("http://127.0.0.1:") || q == std::string::npos) {
            ADD_FAILURE() << "the host did not start: " << line;
            return;
        }
        origin_ = line.substr(0, line.find("/index.html"));
        token_ = line.substr(q + 7);
    }
    ~Instance() {
        if (child_ && !child_->reaped()) {
            child_->kill();
            (void)child_->wait();
        }
    }
    bool started() const { return !token_.empty(); }

    // The HTTP status of the call's answer; 0 when none came.
    long invoke(const Json& call, long timeout_ms) const {
        return post(origin_ + "/__q880/invoke",
                    {"X-Q880-Token: " + token_, "Content-Type: application/json"}, call.dump(),
                    timeout_ms);
    }
    // Killed as SIGKILL kills it: nothing of its own runs any more.
    void kill() {
        ASSERT_TRUE(child_->kill());
        auto st = child_->wait();
        ASSERT_TRUE(st);
        EXPECT_EQ(st->signal, SIGKILL);
    }
    void stop() {
        ::kill(static_cast<pid_t>(child_->pid()), SIGTERM);
        auto st = child_->wait_for(std::chrono::seconds(60));
        EXPECT_TRUE(st && *st && (*st)->as_code() == 0);
    }

  private:
    std::optional<platform::ChildProcess> child_;
    platform::UniqueFd out_;
    std::string origin_, token_;
};

// The temporary download folders in `cache`.
std::vector<fs::path> temporary_folders(const fs::path& cache) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(cache, ec)) {
        if (e.path().filename().string().starts_with(".download-")) out.push_back(e.path());
    }
    return out;
}

TEST(InterruptedDownload, ItsFolderIsKeptWhileItRunsAndRemovedByTheNextStart) {
    testing::TempDir data_home;
    // The program's identifier names its folder in the user data folder.
    const fs::path local = data_home / "com.talvo.q880.flashostrel";
    const fs::path cache = local / "firmware-cache";
    testing::CatalogServer catalog;
    catalog.publish();
    const auto& held = catalog.images[1];
    auto never = std::make_shared<std::atomic<bool>>(false);
    auto r = Response::ok(held.content);
    r.pieces = {1000};
    r.hold_until = never;  // after its first piece the image stalls until the test ends
    catalog.server.set_route(catalog.image_path(held), r);

    // The first instance downloads; its answer never comes, the instance is killed first.
    std::optional<Instance> first(std::in_place, data_home.path(), catalog);
    ASSERT_TRUE(first->started());
    auto answer = std::async(std::launch::async, [&] {
        return first->invoke(Json{{"cmd", "download_online_firmware"},
                                  {"args",
                                   {{"release", catalog.release},
                                    {"appKey", held.app},
                                    {"sha256", held.sha256()},
                                    {"onProgress", {{"__channel", 1}}}}}},
                             120000);
    });
    fs::path running;
    ASSERT_TRUE(eventually([&] {
        for (const auto& f : temporary_folders(cache)) {
            std::error_code ec;
            if (fs::file_size(f / held.file, ec) == 1000 && !ec) {
                running = f;
                return true;
            }
        }
        return false;
    })) << "the first instance's download never wrote its first piece";

    // Another instance's download on the same cache leaves the running one's folder alone.
    testing::CacheFixture other;
    auto config = catalog.config();
    config.local_data = [local](const AppHandle&) { return releases::LocalDataDir(local); };
    const auto& image = catalog.images[0];
    auto done = releases::download_firmware(
        other.app(), config, releases::DownloadRequest{catalog.release, image.app, image.sha256()},
        nullptr);
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(fs::exists(running / held.file));

    // Killed mid-download: nothing of the instance removes its folder.
    first->kill();
    EXPECT_NE(answer.get(), 200);
    first.reset();
    ASSERT_TRUE(fs::exists(running / held.file));

    // The next start does, and keeps the finished image.
    Instance next(data_home.path(), catalog);
    ASSERT_TRUE(next.started());
    EXPECT_TRUE(eventually([&] { return !fs::exists(running); }))
        << running << " was left by a killed download";
    EXPECT_TRUE(temporary_folders(cache).empty());
    EXPECT_EQ(read_text(cache / image.sha256() / image.file), image.content);
    next.stop();
}

}  // namespace
}  // namespace ostrel
