// The download cache: where it lies, which folders are entries, and the downloaded test.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "releases/download_cache.hpp"
#include "test_support.hpp"

namespace ostrel::releases {
namespace {

using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

const std::string kSha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class DownloadCacheTest : public ::testing::Test {
  protected:
    fs::path cache() const { return dir_.path() / "app" / "firmware-cache"; }
    fs::path entry(const std::string& name) const { return cache() / name; }
    LocalDataDir local() const { return dir_.path() / "app"; }

    TempDir dir_;
};

TEST_F(DownloadCacheTest, TheCacheFolderLiesInTheLocalDataFolder) {
    EXPECT_EQ(firmware_cache_dir(local()), cache());
    EXPECT_EQ(firmware_cache_dir(LocalDataDir(tl::unexpected(std::string("unknown path")))),
              tl::make_unexpected(std::string("无法定位固件下载目录：unknown path")));
    EXPECT_TRUE(list_cached_downloads(LocalDataDir(tl::unexpected(std::string("x")))).empty());
    EXPECT_TRUE(list_cached_downloads(local()).empty());  // nothing downloaded yet
}

TEST_F(DownloadCacheTest, OnlyRealFoldersNamedByADigestWithAManifestAreEntries) {
    const std::string other(64, 'e');
    write_file(entry(kSha) / "manifest.json", "{}");
    write_file(entry(kSha) / "a.img", "x");
    write_file(entry(other) / "manifest.json", "{}");  // no image: still an entry
    std::string upper = kSha;
    upper[10] = 'A';
    write_file(entry(upper) / "manifest.json", "{}");
    write_file(entry(kSha.substr(1)) / "manifest.json", "{}");
    write_file(entry(kSha + "0") / "manifest.json", "{}");
    write_file(entry(".download-a1B2c3") / "manifest.json", "{}");
    fs::create_directories(entry(std::string(64, 'd')));                    // no manifest
    fs::create_directories(entry(std::string(64, 'c')) / "manifest.json");  // a folder of that name
    write_file(entry(std::string(64, 'b')), "a file, not a folder");
    fs::create_directory_symlink(entry(kSha), entry(std::string(64, 'a')));

    auto listed = list_cached_downloads(local());
    std::vector<fs::path> order;
    for (fs::directory_iterator it(cache()), end; it != end; ++it) {
        if (it->path() == entry(kSha) || it->path() == entry(other)) order.push_back(it->path());
    }
    EXPECT_EQ(listed, order);  // as the file system lists them, unsorted
    EXPECT_EQ(listed.size(), 2U);

    // A manifest reached through a link still counts: only the entry itself must be a folder.
    const std::string linked(64, '9');
    fs::create_directories(entry(linked));
    fs::create_symlink(entry(kSha) / "manifest.json", entry(linked) / "manifest.json");
    EXPECT_EQ(is_cache_entry_dir(fs::directory_entry(entry(linked))), entry(linked));
}

TEST_F(DownloadCacheTest, AnEntryThatCannotBeReadIsSkippedAndTheListingGoesOn) {
    const std::string a(64, 'a'), b(64, 'b');
    write_file(entry(a) / "manifest.json", "{}");
    write_file(entry(b) / "manifest.json", "{}");
    const auto failed = ListingStep(tl::unexpected(std::make_error_code(std::errc::io_error)));
    // Reads as a listing hands them out, one per call.
    auto listing = [](std::vector<ListingStep> steps) {
        return [steps = std::move(steps), i = std::size_t{0}]() mutable -> ListingStep {
            return i < steps.size() ? steps[i++] : std::nullopt;
        };
    };
    EXPECT_EQ(cache_entries(cache(), listing({a, failed, failed, b, std::nullopt})),
              (std::vector<fs::path>{entry(a), entry(b)}));
    // A name gone before its kind could be read counts as unreadable too.
    EXPECT_EQ(cache_entries(cache(), listing({std::string(64, 'c'), b})),
              std::vector<fs::path>{entry(b)});
    // A listing that keeps failing at one place ends there, with what came before.
    int reads = 0;
    EXPECT_EQ(cache_entries(
                  cache(), [&]() -> ListingStep { return ++reads == 1 ? ListingStep(a) : failed; }),
              std::vector<fs::path>{entry(a)});
    EXPECT_EQ(reads, 1 + kListingFailuresInARow);
    // The real listing reads the same way.
    auto listed = list_cached_downloads(local());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<fs::path>{entry(a), entry(b)}));
}

TEST_F(DownloadCacheTest, AnImageIsDownloadedWhenItsFileHasExactlyItsSize) {
    Image image;
    image.file = "rtos_q880_desk_clock.img";
    image.sha256 = kSha;
    image.bytes = 5;
    EXPECT_FALSE(is_image_downloaded(cache(), image));  // no cache folder
    write_file(entry(kSha) / image.file, "12345");
    EXPECT_FALSE(is_image_downloaded(cache(), image));  // no manifest yet
    write_file(entry(kSha) / "manifest.json", "not even JSON");
    EXPECT_TRUE(is_image_downloaded(cache(), image));
    write_file(entry(kSha) / image.file, "other");  // same size, other content: size only
    EXPECT_TRUE(is_image_downloaded(cache(), image));
    for (const char* content : {"1234", "123456"}) {
        write_file(entry(kSha) / image.file, content);
        EXPECT_FALSE(is_image_downloaded(cache(), image)) << content;
    }
    fs::remove(entry(kSha) / image.file);
    EXPECT_FALSE(is_image_downloaded(cache(), image));
    EXPECT_EQ(list_cached_downloads(local()), std::vector<fs::path>{entry(kSha)});
}

}  // namespace
}  // namespace ostrel::releases
