// Downloading catalogue images into the cache against the scripted HTTPS server: integrity,
// atomicity, limits and the local manifest.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cache_fixture.hpp"
#include "catalog/app_keys.hpp"
#include "catalog_server.hpp"
#include "fsync_probe.hpp"
#include "package_builder.hpp"
#include "releases/firmware_download.hpp"

namespace {

using namespace std::chrono_literals;
using namespace ostrel;
using namespace ostrel::releases;
using ostrel::testing::CatalogImage;
using ostrel::testing::CatalogServer;
using ostrel::testing::image_bytes;
using q880::testsupport::Framing;
using q880::testsupport::Response;
namespace fs = std::filesystem;

using ostrel::testing::read_text;

// Runs downloads against a server that publishes a catalogue and a cache folder made for the test.
// A test bends the first image's response with serve(), calls download(), then compares the
// returned error, the recorded progress and what lies under entry(). Changes to the catalogue's
// images reach the server only through another publish(), while serve() leaves the manifest alone,
// which is how body and manifest come to disagree.
class Download : public ::testing::Test {
  protected:
    void SetUp() override { catalog.publish(); }
    // Built anew on each call, so a test can alter its own copy, such as the timeout or the local
    // data folder, without touching other calls.
    CatalogConfig config() const { return cache.with_cache(catalog.config()); }

    const CatalogImage& image() const { return catalog.images[0]; }
    // Asked for on each call rather than stored, because a test may replace the first image's
    // content and with it the digest that names the folder.
    fs::path entry() const { return cache.cache_dir() / image().sha256(); }

    // Serves the first image with `change` applied to its response.
    void serve(const std::function<void(Response&)>& change) {
        // Starts from a plain good response each time, so changes made by an earlier serve() in a
        // loop do not add up.
        auto r = Response::ok(image().content);
        change(r);
        catalog.server.set_route(catalog.image_path(image()), r);
    }

    tl::expected<void, std::string> download(const CatalogConfig& config,
                                             const CatalogImage& which) {
        // Held for the whole download, so two calls through the fixture run one after the other
        // and `progress` describes a single download. Tests that need two at once call
        // download_firmware directly.
        std::lock_guard lock(mutex);
        progress.clear();
        return download_firmware(cache.app(), config,
                                 DownloadRequest{catalog.release, which.app, which.sha256()},
                                 [this](std::uint64_t n) { progress.push_back(n); });
    }
    tl::expected<void, std::string> download() { return download(config(), image()); }

    // No temporary folder is left behind, whatever happened.
    void expect_no_temporary_folders() const {
        // With the error code, a missing cache folder gives an empty loop instead of an exception,
        // so this also works after a download that was refused before the folder was made.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(cache.cache_dir(), ec)) {
            EXPECT_FALSE(e.path().filename().string().starts_with(".download-")) << e.path();
        }
    }

    CatalogServer catalog;
    ostrel::testing::CacheFixture cache;
    std::mutex mutex;
    // Running totals of bytes as reported, not the sizes of chunks: pieces of 1000 give 1000, 2000
    // and so on.
    std::vector<std::uint64_t> progress;
};

TEST_F(Download, PutsTheCheckedImageAndItsManifestInPlaceUnderItsDigest) {
    // The image has 5000 bytes, so pieces of 1000 give the five progress calls counted below.
    serve([](Response& r) { r.pieces = {1000}; });
    auto done = download();
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read_text(entry() / image().file), image().content);
    // Golden: compact, keys in byte order, UTF-8 as it is.
    EXPECT_EQ(
        read_text(entry() / "manifest.json"),
        R"({"applications":[{"app":"desk_clock","beginner_tip":"仅适用 Q880S3 4.3 英寸 V2（ST7102 / ST7123，16 MB NOR）。分区布局一致时可用保留数据。首次切换分区布局前先备份，再确认烧录模式。","freetype_enabled":true,"image":"rtos_q880s3_clock_v2.img","image_bytes":5000,"image_sha256":")" +
            image().sha256() +
            R"(","label":"桌面时钟","panel":"4.3 英寸 V2","recommended_mode":"keep_data","release":"2024-05-01"}],"board":"s3"})");
    // The complete list of names shows that nothing else, such as a partial file, moved into place
    // with the entry. It is sorted because a directory iterator gives no fixed order.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(entry())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"manifest.json", image().file}));
    // Progress rises chunk by chunk and ends at the size.
    ASSERT_EQ(progress.size(), 5u);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress.front(), 1000u);
    EXPECT_EQ(progress.back(), image().content.size());
    expect_no_temporary_folders();
    // The manifest is fetched again; the image is fetched without the catalogue's header.
    const auto seen = catalog.server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, catalog.manifest_path());
    EXPECT_EQ(seen[1].target, catalog.image_path(image()));
    EXPECT_FALSE(seen[1].header("Cache-Control"));
}

// A crash after the rename must not leave an entry whose manifest.json is empty: the image,
// manifest.json and the temporary folder are flushed before the rename, the cache folder after.
TEST_F(Download, TheImageTheManifestAndBothFoldersAreFlushedInOrder) {
    namespace probe = ostrel::testing::fsync_probe;
    // Forgets flushes recorded before this point, so the four counted below belong to this
    // download alone.
    probe::reset();
    ASSERT_TRUE(download());
    const auto synced = probe::synced_paths();
    ASSERT_EQ(synced.size(), 4u);
    // The temporary folder has a varying name and is gone after the rename, so its path is taken
    // from the first flushed file. The checks below then hold the other paths to it.
    const fs::path temp = fs::path(synced[0]).parent_path();
    EXPECT_EQ(temp.parent_path(), cache.cache_dir());
    EXPECT_TRUE(temp.filename().string().starts_with(".download-")) << temp;
    // Six characters follow the prefix, the same form by which the clean-up of leftovers
    // recognises a folder: ".download-AbC123" fits, ".download-AbC12" does not.
    EXPECT_EQ(temp.filename().string().size(), std::string(".download-").size() + 6);
    EXPECT_EQ(synced[0], (temp / image().file).string());
    EXPECT_EQ(synced[1], (temp / "manifest.json").string());
    EXPECT_EQ(synced[2], temp.string());
    EXPECT_EQ(synced[3], cache.cache_dir().string());
}

TEST_F(Download, TheUsbScreenImageIsWrittenWithoutFreetype) {
    // The key comes from the application's own table, so the test follows it if it changes.
    // Publishing again is needed for the manifest to carry the new name.
    catalog.images[1].app = std::string(catalog::app_key_table().usb_screen_key);
    catalog.publish();
    auto done = download(config(), catalog.images[1]);
    ASSERT_TRUE(done) << done.error();
    // entry() speaks of the first image, so the path for the second one is put together here.
    const auto text = read_text(cache.cache_dir() / catalog.images[1].sha256() / "manifest.json");
    EXPECT_NE(text.find(R"("freetype_enabled":false)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("recommended_mode":"keep_data")"), std::string::npos) << text;
}

TEST_F(Download, ARealPackageWhoseHeaderComesIn3And5BytesPasses) {
    q880::testsupport::PackageSpec spec;
    spec.items.push_back(q880::testsupport::PackageItem::text("COMMON", "SYS_CONFIG000000",
                                                              "sys_config.fex", "[a]\nb=1\n"));
    const fs::path pkg = cache.root() / "pkg.img";
    q880::testsupport::write_package(spec, pkg);
    catalog.images[0].content = read_text(pkg);
    catalog.publish();
    for (auto framing : {Framing::content_length, Framing::chunked}) {
        // Without this the second round would find the image in the cache, request nothing and
        // report no progress.
        fs::remove_all(entry());
        serve([&](Response& r) {
            r.framing = framing;
            // The first eight bytes come in two chunks, so a check of the file's start cannot
            // count on finding them all in the first one.
            r.pieces = {3, 5, 4096};
            // The pause keeps the small pieces apart on the wire; sent back to back, 3 and 5 bytes
            // could be read as one chunk of 8 and the progress values below would differ.
            r.piece_delay = 50ms;
        });
        auto done = download();
        ASSERT_TRUE(done) << done.error();
        ASSERT_GE(progress.size(), 2u);
        EXPECT_EQ(progress[0], 3u);
        EXPECT_EQ(progress[1], 8u);
        EXPECT_EQ(read_text(entry() / image().file), image().content);
    }
}

TEST_F(Download, ResponsesThatDoNotMatchTheManifestLeaveNothingBehind) {
    const std::size_t size = image().content.size();
    std::string wrong_digest = image().content;
    // Flipping one bit well past the start keeps the length and the first bytes, which leaves the
    // digest as the thing that differs.
    wrong_digest[100] ^= 1;
    std::string wrong_header = image().content;
    // A changed first byte changes the digest too, and both checks share one message, so this case
    // shows that the image is refused, not which check refused it.
    wrong_header[0] = 'i';
    struct Case {
        const char* what;
        std::function<void(Response&)> change;
        std::string message;
        bool folder_made;  // the cache folder exists once the head was accepted
    };
    // The cases fall into two groups. A bad status or a declared length other than the manifest's
    // ends the download at the head, before any folder is made; with 5000 bytes expected, 5001 and
    // 4999 are both refused. Faults that show only in the body come after the cache folder exists,
    // and there the temporary folder must be cleared away.
    const Case cases[] = {
        {"declared one byte more", [&](Response& r) { r.content_length = size + 1; },
         "服务器返回的固件大小与清单不符", false},
        {"declared one byte less", [&](Response& r) { r.content_length = size - 1; },
         "服务器返回的固件大小与清单不符", false},
        {"404", [](Response& r) { r.status = 404; }, "固件下载失败：", false},
        {"one byte too many, no length",
         [&](Response& r) {
             // No length is declared, so the excess shows only while reading: five pieces reach
             // 5000 and the sixth brings byte 5001. It has a message of its own, apart from the
             // final check's.
             r.body = std::make_shared<const std::string>(image().content + "x");
             r.framing = Framing::chunked;
             r.pieces = {1000};
         },
         "下载的固件大小超出发布清单", true},
        {"one byte short, no length",
         [&](Response& r) {
             // Here the closing of the connection marks the end of the body, so 4999 bytes look
             // like a complete response and only the check after the transfer notices the missing
             // one.
             r.body = std::make_shared<const std::string>(image().content.substr(0, size - 1));
             r.framing = Framing::close;
         },
         "固件文件头、大小或 SHA-256 校验失败", true},
        {"wrong digest",
         [&](Response& r) { r.body = std::make_shared<const std::string>(wrong_digest); },
         "固件文件头、大小或 SHA-256 校验失败", true},
        {"wrong header",
         [&](Response& r) { r.body = std::make_shared<const std::string>(wrong_header); },
         "固件文件头、大小或 SHA-256 校验失败", true},
        {"dropped mid-body with a length", [](Response& r) { r.close_after = 2000; }, "下载中断：",
         true},
        {"dropped mid-body without a length",
         [](Response& r) {
             // The same cut after 2000 bytes as in the case before, but without a length the
             // client cannot tell it from a normal end. The error is therefore the failed check,
             // not an interrupted transfer.
             r.framing = Framing::close;
             r.close_after = 2000;
         },
         "固件文件头、大小或 SHA-256 校验失败", true},
        {"a 301 whose body is taken as the image",
         [](Response& r) {
             // A redirect is neither followed nor treated as a failed status: its 18-byte body is
             // measured against the image's 5000 bytes and refused for its size.
             r.status = 301;
             r.headers.emplace_back("Location", "/q880/elsewhere.img");
             r.body = std::make_shared<const std::string>("<html>moved</html>");
         },
         "服务器返回的固件大小与清单不符", false},
    };
    for (const auto& c : cases) {
        // Each case starts without a cache folder, so whether one exists afterwards says something
        // about this case alone.
        fs::remove_all(cache.cache_dir());
        serve(c.change);
        auto done = download();
        ASSERT_FALSE(done) << c.what;
        EXPECT_TRUE(done.error().starts_with(c.message)) << c.what << ": " << done.error();
        EXPECT_EQ(fs::exists(cache.cache_dir()), c.folder_made) << c.what;
        EXPECT_FALSE(fs::exists(entry())) << c.what;
        expect_no_temporary_folders();
        // Progress stays within the manifest's size even when the server sends more: the chunk
        // that goes over is not reported.
        for (auto n : progress) EXPECT_LE(n, size) << c.what;
    }
    EXPECT_EQ(catalog.server.request_count("/q880/elsewhere.img"), 0u);
}

TEST_F(Download, RequestsThatNameNoImageOfTheManifestAreRefusedBeforeTheImage) {
    // The same digest in capitals: it is compared letter by letter with the manifest's lowercase
    // form, so this finds nothing.
    const std::string upper = [&] {
        std::string s = image().sha256();
        std::transform(s.begin(), s.end(), s.begin(), ::toupper);
        return s;
    }();
    // Application and digest must both match the same manifest entry. The second case pairs the
    // first image's application with the second image's digest, each valid alone; the third
    // differs only in the case of one letter.
    const DownloadRequest cases[] = {
        {catalog.release, image().app, upper},
        {catalog.release, image().app, catalog.images[1].sha256()},
        {catalog.release, "Desk_clock", image().sha256()},
        {catalog.release, "nothing", image().sha256()},
    };
    for (const auto& request : cases) {
        auto done = download_firmware(cache.app(), config(), request, nullptr);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), "找不到所选版本，请刷新在线固件目录");
    }
    // A release without two-digit month and day is refused for its form, with a different message
    // from that for an image that is not found.
    auto bad_release = download_firmware(
        cache.app(), config(), DownloadRequest{"2024-5-1", image().app, image().sha256()}, nullptr);
    ASSERT_FALSE(bad_release);
    EXPECT_EQ(bad_release.error(), "发布版本格式无效");
    EXPECT_EQ(catalog.server.request_count(catalog.image_path(image())), 0u);
    EXPECT_FALSE(fs::exists(cache.cache_dir()));
}

TEST_F(Download, ACacheFolderThatCannotBeLocatedEndsItBeforeTheImage) {
    auto lost = config();
    lost.local_data = [](const AppHandle&) {
        return LocalDataDir(tl::unexpected(std::string("unknown path")));
    };
    auto done = download(lost, image());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "无法定位固件下载目录：unknown path");
    // The manifest has been read by the time the folder is looked up, and the failure comes before
    // any image bytes are asked for.
    EXPECT_EQ(catalog.server.request_count(catalog.manifest_path()), 1u);
    EXPECT_EQ(catalog.server.request_count(catalog.image_path(image())), 0u);
}

TEST_F(Download, AnImageInTheCacheIsNotRequestedAgain) {
    ASSERT_TRUE(download());
    // Drops the first download's requests, so the counts below are those of the second.
    catalog.server.clear_requests();
    auto done = download();
    ASSERT_TRUE(done) << done.error();
    // A cache hit makes no progress calls at all, not even one with the full size. The manifest is
    // still fetched, since the request is checked against it first.
    EXPECT_TRUE(progress.empty());
    EXPECT_EQ(catalog.server.request_count(catalog.manifest_path()), 1u);
    EXPECT_EQ(catalog.server.request_count(catalog.image_path(image())), 0u);
}

TEST_F(Download, AnEntryWithAWrongSizeImageMakesTheRenameFailAndStaysAsItWas) {
    // Five bytes where the manifest says 5000: the entry does not count as downloaded, so the
    // image is fetched in full. The rename then fails because a folder with files in it already
    // has the name, and the old entry is left untouched.
    cache.add_entry(image().sha256(), image().file, "short");
    const auto before = read_text(entry() / "manifest.json");
    auto done = download();
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with("无法保存固件：")) << done.error();
    EXPECT_EQ(read_text(entry() / image().file), "short");
    EXPECT_EQ(read_text(entry() / "manifest.json"), before);
    expect_no_temporary_folders();
    // The whole image did arrive and was checked before the rename.
    EXPECT_EQ(progress.back(), image().content.size());
}

TEST_F(Download, ACacheFolderThatCannotBeMadeIsASaveError) {
    // The parent must exist first, as opening an ofstream creates a file but no folders. The file
    // then takes the cache folder's name, so the folder cannot be created.
    fs::create_directories(cache.cache_dir().parent_path());
    std::ofstream(cache.cache_dir()) << "a file where the folder belongs";
    auto done = download();
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with("无法保存固件：")) << done.error();
}

TEST_F(Download, TwoDownloadsOfOneImageBothSucceedAndLeaveOneEntry) {
    // Both are past the cache test before either renames: the image goes out only once both
    // have asked for it.
    auto both_asked = std::make_shared<std::atomic<bool>>(false);
    serve([&](Response& r) {
        r.pieces = {1000};
        r.hold_until = both_asked;
    });
    const auto both = config();
    const DownloadRequest request{catalog.release, image().app, image().sha256()};
    // Calls download_firmware directly, because the fixture's download() holds a mutex and the
    // second request would then wait for the first to end. The null progress callback is allowed.
    auto run = [&] { return download_firmware(cache.app(), both, request, nullptr); };
    auto a = std::async(std::launch::async, run);
    auto b = std::async(std::launch::async, run);
    // An EXPECT and not an ASSERT: returning here would leave the responses held, and the futures
    // of std::async wait for their tasks when destroyed. The flag must be set whatever this finds.
    EXPECT_TRUE(ostrel::testing::eventually(
        [&] { return catalog.server.request_count(catalog.image_path(image())) == 2; }));
    *both_asked = true;
    auto ra = a.get();
    auto rb = b.get();
    EXPECT_TRUE(ra) << ra.error();
    // The download that renames second finds the name taken, yet it reports success, since the
    // entry there holds the right image.
    EXPECT_TRUE(rb) << rb.error();
    EXPECT_EQ(catalog.server.request_count(catalog.image_path(image())), 2u);
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(cache.cache_dir())) left.push_back(e.path());
    // One folder left means that the temporary folder of the slower download was removed too.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0], entry());
    EXPECT_EQ(read_text(entry() / image().file), image().content);
}

// A program that ended mid-download (window closed, killed) leaves its temporary folder; the
// next download removes it, but never a folder that a running download still holds.
TEST_F(Download, LeftoversOfInterruptedDownloadsGoButARunningDownloadKeepsItsFolder) {
    const auto& held_image = catalog.images[1];
    auto release_held = std::make_shared<std::atomic<bool>>(false);
    auto held_response = Response::ok(held_image.content);
    held_response.pieces = {1000};
    held_response.hold_until = release_held;
    // Set on the server directly, because serve() changes the first image's route, which the
    // second download needs in its normal form.
    catalog.server.set_route(catalog.image_path(held_image), held_response);
    // Both names have the prefix and six letters or digits, as a real temporary folder does, and
    // no running download holds them.
    const std::vector<std::string> stale = {".download-AbC123", ".download-000000"};
    for (const auto& name : stale) {
        ostrel::testing::write_file(cache.cache_dir() / name / held_image.file, "partial");
    }
    fs::create_directory(cache.cache_dir() / ".download-Empty0");
    // Not named as a download's temporary folder, or not a folder: kept.
    const std::vector<std::string> foreign = {".download-AbC12", ".download-AbC1234",
                                              ".download-AbC-12", "download-AbC123"};
    for (const auto& name : foreign)
        ostrel::testing::write_file(cache.cache_dir() / name / "f", "x");
    // This name and the link's below do fit the form, so they are kept for being no real folders.
    // The file behind the link shows that the clean-up does not reach through it.
    ostrel::testing::write_file(cache.cache_dir() / ".download-File00", "a file");
    ostrel::testing::write_file(cache.root() / "elsewhere/keep", "x");
    fs::create_directory_symlink(cache.root() / "elsewhere",
                                 cache.cache_dir() / ".download-Link00");

    // A download that runs meanwhile in this process, held after its first piece.
    const auto held_config = config();
    // Runs outside the fixture's mutex; otherwise the download() below would wait for this one,
    // which is itself waiting for the flag.
    auto running = std::async(std::launch::async, [&] {
        return download_firmware(
            cache.app(), held_config,
            DownloadRequest{catalog.release, held_image.app, held_image.sha256()}, nullptr);
    });
    fs::path running_folder;
    // The folder's random name is found by its content: a temporary folder, not one of the stale
    // ones, whose image file has exactly the 1000 bytes of the first piece. From then on the
    // download is known to be under way and holding its folder.
    ASSERT_TRUE(ostrel::testing::eventually([&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(cache.cache_dir(), ec)) {
            const auto name = e.path().filename().string();
            if (!name.starts_with(".download-") ||
                std::find(stale.begin(), stale.end(), name) != stale.end()) {
                continue;
            }
            // Entries without such a file, like the empty folder or the plain file, only set the
            // error code and are passed over. So is a folder that vanishes during the scan.
            if (fs::file_size(e.path() / held_image.file, ec) == 1000 && !ec) {
                running_folder = e.path();
                return true;
            }
        }
        return false;
    })) << "the held download never wrote its first piece";

    // This download does its clean-up while the other is still held, which is the situation under
    // test.
    auto done = download();
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read_text(entry() / image().file), image().content);
    for (const auto& name : stale) EXPECT_FALSE(fs::exists(cache.cache_dir() / name)) << name;
    EXPECT_FALSE(fs::exists(cache.cache_dir() / ".download-Empty0"));
    for (const auto& name : foreign) {
        EXPECT_TRUE(fs::exists(cache.cache_dir() / name / "f")) << name;
    }
    EXPECT_EQ(read_text(cache.cache_dir() / ".download-File00"), "a file");
    EXPECT_TRUE(fs::is_symlink(cache.cache_dir() / ".download-Link00"));
    EXPECT_TRUE(fs::exists(cache.root() / "elsewhere/keep"));
    EXPECT_TRUE(fs::exists(running_folder / held_image.file)) << "a running download's folder";

    *release_held = true;
    auto finished = running.get();
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_EQ(read_text(cache.cache_dir() / held_image.sha256() / held_image.file),
              held_image.content);
    // The rename turned the temporary folder into the entry, so its old name is gone.
    EXPECT_FALSE(fs::exists(running_folder));
}

TEST_F(Download, TheWholeRequestLimitEndsADrippingTransfer) {
    // A byte every 100 ms: the image would take minutes.
    serve([](Response& r) {
        // At one byte each 100 ms, 5000 bytes need over eight minutes, far beyond the longest
        // limit below.
        r.pieces = {1};
        r.piece_delay = 100ms;
    });
    // A limit that a busy machine spends on the manifest (and the image's head) shows nothing
    // about the image: such a download runs again with a longer one.
    constexpr std::chrono::seconds kLimits[] = {1s, 4s, 16s};
    auto limited = config();
    tl::expected<void, std::string> done;
    for (const auto limit : kLimits) {
        limited.client.total_timeout = limit;
        const auto start = std::chrono::steady_clock::now();
        done = download(limited, image());
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(done);
        // Another error means the limit ran out before the body began, so the next longer limit is
        // tried. The last limit is not skipped, so that the expectation below reports the failure
        // instead of the loop ending quietly.
        if (!done.error().starts_with("下载中断：") && limit != std::end(kLimits)[-1]) continue;
        EXPECT_TRUE(done.error().starts_with("下载中断：")) << done.error();
        // The 30 seconds allow for a slow machine and still tell the limit from a full transfer:
        // at most 46 seconds against about 500.
        EXPECT_LT(took, limit + 30s);
        // At least one byte had arrived, so the limit covers a transfer that keeps moving and not
        // just a silent connection.
        EXPECT_FALSE(progress.empty());
        break;
    }
    expect_no_temporary_folders();
    // Before the head: the request itself failed.
    serve([](Response& r) { r.head_delay = 60s; });
    // The head is held back for 60 seconds, longer than any of the limits, so every attempt ends
    // by its limit and none by an answer.
    for (const auto limit : kLimits) {
        limited.client.total_timeout = limit;
        done = download(limited, image());
        ASSERT_FALSE(done);
        // This message means that the limit was already spent on the manifest, so the image's
        // request was not reached.
        if (done.error().starts_with("无法读取发布目录：") && limit != std::end(kLimits)[-1]) {
            continue;
        }
        EXPECT_TRUE(done.error().starts_with("固件下载失败：")) << done.error();
        break;
    }
    expect_no_temporary_folders();
}

TEST_F(Download, AFailedProgressChannelDoesNotStopTheDownload) {
    serve([](Response& r) { r.pieces = {1000}; });
    // Every send fails, as one to a page that has gone away may.
    std::atomic<int> sends = 0;
    auto done = download_firmware(cache.app(), config(),
                                  DownloadRequest{catalog.release, image().app, image().sha256()},
                                  [&](std::uint64_t) {
                                      // Counted before the throw, so the total includes sends that
                                      // failed.
                                      ++sends;
                                      throw std::runtime_error("channel closed");
                                  });
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(sends, 5);  // tried for every chunk, and the download went on each time
    EXPECT_EQ(read_text(entry() / image().file), image().content);
    expect_no_temporary_folders();
}

}  // namespace
