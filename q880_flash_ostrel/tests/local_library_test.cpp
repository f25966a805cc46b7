// The local firmware library over real folder trees: manifests (valid, broken, traversing),
// loose files in mixed case, cache entries, and the exact list the page receives.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "catalog/app_keys.hpp"
#include "catalog/local_library.hpp"
#include "test_support.hpp"

namespace ostrel::catalog {
namespace {

using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

void put(const fs::path& p, std::size_t size, std::int64_t mtime) {
    write_file(p, std::string(size, 'x'));
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(mtime), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// One entry as the page receives it; description, category and icon (and the title, mode and
// tip when not given) are the table's for `app`.
struct Expected {
    std::string id, app;
    std::optional<std::string> title;
    std::string board, path, filename, source_dir;
    std::uint64_t size_bytes;
    std::optional<std::uint64_t> bootpkg_bytes;
    std::optional<std::string> sha256;
    bool freetype_enabled;
    std::optional<std::string> recommended_mode, beginner_tip;
    std::uint64_t modified_ts;
    bool is_latest;

    Json json() const {
        const AppMeta m = lookup_app_meta(app);
        Json j = Json::object();
        j["id"] = id;
        j["app"] = app;
        j["title"] = title.value_or(std::string(m.title));
        j["description"] = m.description;
        j["category"] = m.category;
        j["icon"] = m.icon;
        j["board"] = board;
        j["path"] = path;
        j["filename"] = filename;
        j["source_dir"] = source_dir;
        j["size_bytes"] = size_bytes;
        j["bootpkg_bytes"] = bootpkg_bytes ? Json(*bootpkg_bytes) : Json(nullptr);
        j["sha256"] = sha256 ? Json(*sha256) : Json(nullptr);
        j["freetype_enabled"] = freetype_enabled;
        j["recommended_mode"] = recommended_mode.value_or(std::string(m.recommended_mode));
        j["beginner_tip"] = beginner_tip.value_or(std::string(m.beginner_tip));
        j["modified_ts"] = modified_ts;
        j["is_latest"] = is_latest;
        return j;
    }
};

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

const FirmwareListEntry* find(const std::vector<FirmwareListEntry>& list, std::string_view id) {
    for (const auto& e : list) {
        if (e.id == id) return &e;
    }
    return nullptr;
}

std::vector<std::string> ids(const std::vector<FirmwareListEntry>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.id);
    return out;
}

class LocalLibraryTest : public ::testing::Test {
  protected:
    fs::path at(const std::string& rel) const { return dir_.path() / rel; }
    std::string text(const std::string& rel) const { return at(rel).string(); }

    TempDir dir_;
};

TEST_F(LocalLibraryTest, TheExactListOfSeveralFolders) {
    const std::string sha = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
    // A user's folder, given with a trailing "/": a manifest with every kind of application,
    // and loose files in mixed case.
    write_file(at("mine/manifest.json"), R"({"board":"s4","applications":[
      {"app":"photo_frame","label":"  我的相册  ","image":"Photo.IMG","image_bytes":4096,
       "image_sha256":"ab12","bootpkg_bytes":512,"release":"2024-01-31","panel":"ST7102",
       "recommended_mode":"Keep_Data","beginner_tip":"","freetype_enabled":false},
      {"app":"desk_clock","label":"   ","status":"FAILED","image":"clock.img",
       "release":"1970-01-01","recommended_mode":"bootA"},
      {"app":"net_radio","status":"failed","image":"radio.img"},
      {"app":"sys_monitor","image":"../outside/evil.img"},
      {"app":"sys_monitor","image":")" + text("outside/evil.img") +
                                             R"("},
      {"app":"sys_monitor","image":"."},
      {"app":"pixel_pet"},
      {"app":"dice_game","image":"Photo.IMG"},
      {"app":"car_dash","image":"gone.img"},
      {"app":"no_such_app","image":"odd.bin","panel":"ST7123","release":"someday"}]})");
    put(at("mine/Photo.IMG"), 10, 1'650'000'000);
    put(at("mine/clock.img"), 3, 1'650'000'000);
    put(at("mine/radio.img"), 7, 1'700'000'000);
    put(at("mine/odd.bin"), 5, 1'400'000'000);
    put(at("mine/Demo.IMG"), 1, 1'600'000'000);
    put(at("mine/fw.img.img"), 2, 1'600'000'000);
    put(at("mine/pos4.img"), 4, 1'500'000'000);
    put(at("mine/x.img.bak"), 1, 1'500'000'000);
    put(at("mine/sub.img/inner.img"), 1, 1'500'000'000);
    put(at("outside/evil.img"), 9, 1'800'000'000);
    // Two folders with the same last name holding a file of the same name.
    put(at("a/firmwares/weather_2024.img"), 6, 1'690'000'000);
    put(at("b/firmwares/weather_2024.img"), 6, 1'690'000'000);
    // A cache entry as the download writes it.
    write_file(at("cache/" + sha + "/manifest.json"),
               R"({"board":"s3","applications":[{"app":"usb_screen","label":"USB 扩展副屏",)"
               R"("freetype_enabled":true,"image":"rtos_q880_usb_screen.img","image_bytes":8,)"
               R"("image_sha256":")" +
                   sha +
                   R"(","release":"2024-05-20","panel":"ST7102","recommended_mode":"bootA",)"
                   R"("beginner_tip":"提示"}]})");
    put(at("cache/" + sha + "/rtos_q880_usb_screen.img"), 8, 1'000);

    const auto list = list_local_firmwares({at("mine") / "", at("a/firmwares"), at("missing"),
                                            at("b/firmwares"), at("cache/" + sha), at("mine")});
    const std::vector<Expected> expected = {
        {sha + "::rtos_q880_usb_screen.img", "usb_screen", "USB 扩展副屏", "Q880S3",
         text("cache/" + sha + "/rtos_q880_usb_screen.img"), "rtos_q880_usb_screen.img",
         "ST7102 · 2024-05-20", 8, std::nullopt, sha, true, "bootA", "提示", 1716249599, true},
        {"mine::Photo.IMG", "photo_frame", "  我的相册  ", "Q880S4", text("mine/Photo.IMG"),
         "Photo.IMG", "ST7102 · 2024-01-31", 4096, 512, "ab12", false, std::nullopt, "", 1706745599,
         true},
        {"mine::radio.img", "custom", "radio", "Q880S3", text("mine/radio.img"), "radio.img",
         "mine", 7, std::nullopt, std::nullopt, true, std::nullopt, std::nullopt, 1'700'000'000,
         false},
        {text("a/firmwares") + "::weather_2024.img", "weather_panel", std::nullopt, "Q880S3",
         text("a/firmwares/weather_2024.img"), "weather_2024.img", "firmwares", 6, std::nullopt,
         std::nullopt, true, std::nullopt, std::nullopt, 1'690'000'000, true},
        {text("b/firmwares") + "::weather_2024.img", "weather_panel", std::nullopt, "Q880S3",
         text("b/firmwares/weather_2024.img"), "weather_2024.img", "firmwares", 6, std::nullopt,
         std::nullopt, true, std::nullopt, std::nullopt, 1'690'000'000, false},
        {"mine::Demo.IMG", "custom", "Demo.IMG", "Q880S3", text("mine/Demo.IMG"), "Demo.IMG",
         "mine", 1, std::nullopt, std::nullopt, true, std::nullopt, std::nullopt, 1'600'000'000,
         false},
        {"mine::fw.img.img", "custom", "fw", "Q880S3", text("mine/fw.img.img"), "fw.img.img",
         "mine", 2, std::nullopt, std::nullopt, true, std::nullopt, std::nullopt, 1'600'000'000,
         false},
        {"mine::pos4.img", "custom", "pos4", "Q880S4", text("mine/pos4.img"), "pos4.img", "mine", 4,
         std::nullopt, std::nullopt, true, std::nullopt, std::nullopt, 1'500'000'000, false},
        {"mine::odd.bin", "no_such_app", std::nullopt, "Q880S4", text("mine/odd.bin"), "odd.bin",
         "ST7123 · someday", 5, std::nullopt, std::nullopt, true, std::nullopt, std::nullopt,
         1'400'000'000, true},
        {"mine::clock.img", "desk_clock", std::nullopt, "Q880S4", text("mine/clock.img"),
         "clock.img", "mine", 3, std::nullopt, std::nullopt, true, "bootA", std::nullopt, 86399,
         true},
    };
    Json want = Json::array();
    for (const auto& e : expected) want.push_back(e.json());
    EXPECT_EQ(to_json(list), want) << to_json(list).dump(1);

    // The written form of one loose entry, byte for byte: every key, in order, nulls included.
    ASSERT_GE(list.size(), 6U);
    EXPECT_EQ(to_json(list[5]).dump(),
              R"({"id":"mine::Demo.IMG","app":"custom","title":"Demo.IMG",)"
              R"("description":"本地 Allwinner IMAGEWTY (.img) 固件镜像文件","category":"custom",)"
              R"("icon":"package","board":"Q880S3","path":")" +
                  text("mine/Demo.IMG") +
                  R"(","filename":"Demo.IMG","source_dir":"mine","size_bytes":1,)"
                  R"("bootpkg_bytes":null,"sha256":null,"freetype_enabled":true,)"
                  R"("recommended_mode":"keep_data","beginner_tip":)"
                  R"("更新系统可用「保留数据/仅 bootA」，首次刷机或救砖请选择「全盘擦除」",)"
                  R"("modified_ts":1600000000,"is_latest":false})");
    EXPECT_EQ(to_json(std::vector<FirmwareListEntry>{}), Json::array());
}

// A manifest names files of its own folder only: an image text that would lead elsewhere leaves
// its application out, as if it named no image, and the folder's own files are still listed.
TEST_F(LocalLibraryTest, AManifestCannotPointOutsideItsFolder) {
    put(at("outside/evil.img"), 9, 1'000);
    put(at("f/sub/inner.img"), 1, 1'000);
    put(at("f/own.img"), 1, 1'000);
    const std::string images[] = {"../outside/evil.img",
                                  text("outside/evil.img"),
                                  "sub/inner.img",
                                  "sub\\\\inner.img",
                                  ".",
                                  "..",
                                  "",
                                  "own.img"};
    std::string apps;
    for (const auto& image : images) {
        apps += std::string(apps.empty() ? "" : ",") + R"({"app":"desk_clock","image":")" + image +
                R"("})";
    }
    write_file(at("f/manifest.json"), R"({"applications":[)" + apps + "]}");
    const auto list = list_local_firmwares({at("f")});
    ASSERT_EQ(ids(list), std::vector<std::string>{"f::own.img"});
    EXPECT_EQ(list[0].app, "desk_clock");  // the manifest was read: only its own file is listed
}

// The page selects by id: two folders with the same last name holding a file of the same name
// get ids that name their folders by the whole path; every other id stays as it is.
TEST_F(LocalLibraryTest, RepeatedIdsNameTheirFolderByItsWholePath) {
    put(at("exe/firmwares/a.img"), 1, 2'000);
    put(at("exe/firmwares/b.img"), 1, 1'000);
    put(at("res/firmwares/a.img"), 1, 2'000);
    const auto list = list_local_firmwares({at("exe/firmwares"), at("res/firmwares")});
    EXPECT_EQ(ids(list),
              (std::vector<std::string>{text("exe/firmwares") + "::a.img",
                                        text("res/firmwares") + "::a.img", "firmwares::b.img"}));
    for (const auto& e : list) EXPECT_EQ(e.source_dir, "firmwares");
}

TEST_F(LocalLibraryTest, ABrokenOrUnreadableManifestLeavesEveryImageLoose) {
    const std::pair<std::string, std::string> manifests[] = {
        {"not JSON", "{\"applications\":[{\"app\":\"desk_clock\",\"image\":\"a.img\"},]}"},
        {"no app", R"({"applications":[{"app":"desk_clock","image":"a.img"},{"image":"b"}]})"},
        {"BOM", "\xEF\xBB\xBF{\"applications\":[{\"app\":\"desk_clock\",\"image\":\"a.img\"}]}"},
        {"not UTF-8", "{\"x\":\"\xFF\",\"applications\":[{\"app\":\"p\",\"image\":\"a.img\"}]}"},
    };
    for (const auto& [what, manifest] : manifests) {
        TempDir dir;
        write_file(dir / "manifest.json", manifest);
        put(dir / "a.img", 3, 1'000);
        put(dir / "desk_clock_v2.IMG", 4, 2'000);
        const auto list = list_local_firmwares({dir.path()});
        ASSERT_EQ(list.size(), 2U) << what;
        EXPECT_EQ(list[0].app, "desk_clock") << what;
        EXPECT_EQ(list[0].sha256, std::nullopt) << what;
        EXPECT_EQ(list[0].bootpkg_bytes, std::nullopt) << what;
        EXPECT_TRUE(list[0].freetype_enabled) << what;
        EXPECT_EQ(list[1].app, "custom") << what;
    }
    // A folder named manifest.json is no manifest either.
    TempDir dir;
    fs::create_directories(dir / "manifest.json");
    put(dir / "a.img", 3, 1'000);
    EXPECT_EQ(ids(list_local_firmwares({dir.path()})).size(), 1U);
    // Nor is a named pipe, which the listing must not wait on (nor on one named as an image, or
    // given as a folder).
    TempDir piped;
    ASSERT_EQ(::mkfifo((piped / "manifest.json").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((piped / "b.img").c_str(), 0600), 0);
    put(piped / "a.img", 3, 1'000);
    const auto list = list_local_firmwares({piped / "b.img", piped.path()});
    ASSERT_EQ(list.size(), 1U);
    EXPECT_EQ(list[0].filename, "a.img");
}

TEST_F(LocalLibraryTest, ManifestFieldsFallBackToTheTable) {
    write_file(at("f/manifest.json"), R"({"applications":[
      {"app":"weather_panel","label":"\t 天气 ","image":"1.img","recommended_mode":"partition_erase"},
      {"app":"weather_panel","label":"","image":"2.img","beginner_tip":"自己的提示","panel":"P"},
      {"app":"weather_panel","image":"3.img","release":"1969-12-31"},
      {"app":"weather_panel","image":"4.img","release":"2024-02-30","panel":"P",
       "freetype_enabled":null}]})");
    for (int i = 1; i <= 4; ++i) put(at("f/" + std::to_string(i) + ".img"), 1, 5'000 + i);
    const auto list = list_local_firmwares({at("f")});
    ASSERT_EQ(list.size(), 4U);
    const AppMeta meta = lookup_app_meta("weather_panel");
    // Newest first: the files' own times, as no release is a usable date.
    EXPECT_EQ(ids(list),
              (std::vector<std::string>{"f::4.img", "f::3.img", "f::2.img", "f::1.img"}));
    EXPECT_EQ(list[3].title, "\t 天气 ");  // kept as written
    EXPECT_EQ(list[3].recommended_mode, meta.recommended_mode);
    EXPECT_EQ(list[2].title, meta.title);
    EXPECT_EQ(list[2].beginner_tip, "自己的提示");
    EXPECT_EQ(list[2].source_dir, "f");  // a panel without a release
    EXPECT_EQ(list[1].modified_ts, 5'003U);
    EXPECT_EQ(list[0].modified_ts, 5'004U);
    EXPECT_EQ(list[0].source_dir, "P · 2024-02-30");
    EXPECT_EQ(list[0].board, "Q880S3");
    EXPECT_TRUE(list[0].freetype_enabled);
    EXPECT_EQ(list[0].size_bytes, 1U);
    EXPECT_EQ(std::count_if(list.begin(), list.end(), [](auto& e) { return e.is_latest; }), 1);
    EXPECT_TRUE(list[0].is_latest);

    for (auto [board, want] : {std::pair{"\"s4\"", "Q880S4"}, std::pair{"null", "Q880S3"},
                               std::pair{"\"x1b\"", "Q880X1B"}, std::pair{"\"\"", "Q880"}}) {
        write_file(at("f/manifest.json"), std::string(R"({"board":)") + board +
                                              R"(,"applications":[{"app":"a","image":"1.img"}]})");
        const auto with_board = list_local_firmwares({at("f")});
        const auto* e = find(with_board, "f::1.img");
        ASSERT_NE(e, nullptr) << board;
        EXPECT_EQ(e->board, want) << board;
        EXPECT_EQ(e->app, "a") << board;
    }
}

TEST_F(LocalLibraryTest, AppKeysOfLooseFilesAreInferredFromTheirNames) {
    const auto& table = app_key_table();
    const std::string first(table.inferable_keys[0]), second(table.inferable_keys[1]);
    const auto& rule = table.extra_rules[0];
    const std::pair<std::string, std::string> cases[] = {
        {second + "_" + first + ".img", first},  // the earlier key in the list wins
        {"X" + upper(first) + "Y.IMG", first},
        {std::string(rule.fragment) + "_2024.Img", std::string(rule.key)},
        {"hw_selftest.img", "custom"},  // a manifest-only key is never inferred
        {"plain.img", "custom"},
    };
    for (const auto& [name, key] : cases) {
        TempDir dir;
        put(dir / name, 1, 1'000);
        const auto list = list_local_firmwares({dir.path()});
        ASSERT_EQ(list.size(), 1U) << name;
        EXPECT_EQ(list[0].app, key) << name;
        EXPECT_EQ(list[0].title, key == "custom" ? name.substr(0, name.size() - 4)
                                                 : std::string(lookup_app_meta(key).title))
            << name;
    }
}

TEST_F(LocalLibraryTest, EachFileIsListedOnceByItsPathUpToAsciiCase) {
    // The manifest names A.img; on this file system a.IMG is another file, yet its name folds to
    // the manifest's, so it is not listed loose.
    write_file(at("m/manifest.json"), R"({"applications":[{"app":"desk_clock","image":"A.img"}]})");
    put(at("m/A.img"), 1, 1'000);
    put(at("m/a.IMG"), 2, 1'000);
    EXPECT_EQ(ids(list_local_firmwares({at("m")})), std::vector<std::string>{"m::A.img"});
    // Without A.img the manifest's application is left out and a.IMG is a loose file.
    fs::remove(at("m/A.img"));
    const auto loose = list_local_firmwares({at("m")});
    ASSERT_EQ(loose.size(), 1U);
    EXPECT_EQ(loose[0].id, "m::a.IMG");
    EXPECT_EQ(loose[0].app, "custom");

    // The same folder twice, and a folder whose path differs only in ASCII case: listed from
    // the first. Through a link the path text differs in more than case: listed again.
    put(at("d/x.img"), 1, 1'000);
    put(at("D/x.img"), 1, 1'000);
    fs::create_directory_symlink(at("d"), at("link"));
    const auto list = list_local_firmwares({at("D"), at("d"), at("D"), at("link")});
    EXPECT_EQ(ids(list), (std::vector<std::string>{"D::x.img", "link::x.img"}));
}

TEST(FolderLabel, LastNameOrTheWholePath) {
    const std::pair<fs::path, std::string> cases[] = {
        {"/a/b", "b"},   {"/a/b/", "b"},
        {"/a/b/.", "b"}, {"/a/b/./", "b"},
        {"a/./.", "a"},  {"/a/b/..", "/a/b/.."},
        {"/", "/"},      {".", "."},
        {"rel", "rel"},  {"/a/b\xFF", "b\xEF\xBF\xBD"},
    };
    for (const auto& [path, label] : cases) EXPECT_EQ(folder_label(path), label) << path;
}

TEST(ReleaseDayEnd, TheLastSecondOfTheReleaseDay) {
    const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
        {"1970-01-01", 86399},        {"2024-01-31", 1706745599},    {"2024-1-5", 1704499199},
        {"+2024-01-31", 1706745599},  {"2024-02-29", 1709251199},    {"2023-02-29", std::nullopt},
        {"2024-13-01", std::nullopt}, {"1969-12-31", std::nullopt},  {"2024-01-31x", std::nullopt},
        {"2024/01/31", std::nullopt}, {"20240-01-31", std::nullopt}, {"2024-001-31", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(release_day_end(text), want) << text;
}

}  // namespace
}  // namespace ostrel::catalog
