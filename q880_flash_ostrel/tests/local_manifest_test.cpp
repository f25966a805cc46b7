// A firmware folder's manifest.json through the strict reader, and which image names may be
// joined to the folder.
#include <gtest/gtest.h>

#include <string>

#include "catalog/local_manifest.hpp"

namespace ostrel::catalog {
namespace {

// Checks the manifest reader on JSON text held in memory, then the file name rule on its own.
// Accepted texts are compared field by field, with an absent field told apart from an empty one.
// Refused texts go through error_of, which gives an empty string for an accepted text, so one
// wrongly let through fails against its expected message. Messages are compared whole, so a change
// in where the reader stops also shows.
std::string error_of(const std::string& text) {
    auto r = read_manifest_file(text);
    return r ? std::string() : r.error();
}

// The wrapper puts 17 characters before the application, so apps("null") has its null at columns
// 18 to 21 and the error names column 21. Changing the wrapper moves the columns expected in
// Refusals.
std::string apps(const std::string& app) {
    return R"({"applications":[)" + app + "]}";
}

TEST(ReadManifestFile, WhatIsReadAndWhatIsNone) {
    auto empty = read_manifest_file("{}");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty->board, std::nullopt);
    EXPECT_EQ(empty->applications, std::nullopt);

    // An empty board stays an empty string, unlike a missing one, while a null list reads the same
    // as a missing list.
    auto blank_board = read_manifest_file(R"({"board":"","applications":null})");
    ASSERT_TRUE(blank_board);
    EXPECT_EQ(blank_board->board, "");
    EXPECT_EQ(blank_board->applications, std::nullopt);

    // Unknown keys, nested and repeated, are skipped in the file and in an application alike;
    // "App" and "Image" name no field.
    auto skipped =
        read_manifest_file(R"({"x":[{"y":[[1,{}]]}],"x":1,"applications":[{"App":"no","app":"yes",)"
                           R"("Image":{"deep":[[{"a":null}]]}}],"board":"s4"})");
    ASSERT_TRUE(skipped) << skipped.error();
    EXPECT_EQ(skipped->board, "s4");
    ASSERT_EQ(skipped->applications->size(), 1U);
    EXPECT_EQ((*skipped->applications)[0].app, "yes");
    EXPECT_EQ((*skipped->applications)[0].image, std::nullopt);

    // An object may also be written as an array, its fields taken by position: of the twelve
    // values here, index 0 is app, 4 image, 5 image_bytes and 7 bootpkg_bytes. The last of these
    // holds the largest unsigned 64-bit number, which a signed type could not.
    auto arrays = read_manifest_file(
        R"(["s3",[["a",null,null,null,"a.img",0,null,18446744073709551615,null,null,null,null],)"
        R"({"app":"b"}]])");
    ASSERT_TRUE(arrays) << arrays.error();
    EXPECT_EQ(arrays->board, "s3");
    ASSERT_EQ(arrays->applications->size(), 2U);
    const auto& a = (*arrays->applications)[0];
    EXPECT_EQ(a.image, "a.img");
    EXPECT_EQ(a.image_bytes, 0U);
    EXPECT_EQ(a.bootpkg_bytes, 18446744073709551615ULL);
    EXPECT_EQ(a.label, std::nullopt);
    EXPECT_EQ((*arrays->applications)[1].app, "b");

    // An empty list is present with no elements, where null leaves applications unset.
    auto no_apps = read_manifest_file(R"(["s3",[]])");
    ASSERT_TRUE(no_apps);
    EXPECT_TRUE(no_apps->applications && no_apps->applications->empty());
}

TEST(ReadManifestFile, AFileAsTheDownloadWritesItReadsBack) {
    const std::string text =
        R"({"board":"s3","applications":[{"app":"desk_clock","label":"桌面时钟",)"
        R"("freetype_enabled":true,"image":"rtos_q880_desk_clock.img","image_bytes":1048576,)"
        R"("image_sha256":"0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0",)"
        R"("release":"2024-05-20","panel":"ST7102","recommended_mode":"keep_data",)"
        R"("beginner_tip":"联网后自动校时"}]})";
    auto m = read_manifest_file(text);
    ASSERT_TRUE(m) << m.error();
    const auto& a = m->applications->at(0);
    EXPECT_EQ(a.app, "desk_clock");
    EXPECT_EQ(a.label, "桌面时钟");
    // Keys the text leaves out, status here and bootpkg_bytes below, come back unset rather than
    // empty or zero.
    EXPECT_EQ(a.status, std::nullopt);
    EXPECT_EQ(a.freetype_enabled, true);
    EXPECT_EQ(a.image, "rtos_q880_desk_clock.img");
    EXPECT_EQ(a.image_bytes, 1048576U);
    EXPECT_EQ(a.image_sha256->size(), 64U);
    EXPECT_EQ(a.bootpkg_bytes, std::nullopt);
    EXPECT_EQ(a.release, "2024-05-20");
    EXPECT_EQ(a.panel, "ST7102");
    EXPECT_EQ(a.recommended_mode, "keep_data");
    EXPECT_EQ(a.beginner_tip, "联网后自动校时");
}

TEST(ReadManifestFile, Refusals) {
    // A repeated key is refused once its name is read (column 20 is the closing quote of the
    // second board), even if the values agree or the first was null. A missing app is noticed at
    // its object's closing brace. For image_bytes, -1 fails by value, but -0 counts as floating
    // point and fails by type.
    const std::pair<std::string, std::string> cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"null", "invalid type: null, expected struct ManifestFile at line 1 column 4"},
        {"{} {}", "trailing characters at line 1 column 4"},
        {"{}x", "trailing characters at line 1 column 3"},
        {R"({"board":"s3",})", "trailing comma at line 1 column 15"},
        {R"(["s3"])",
         "invalid length 1, expected struct ManifestFile with 2 elements at line 1 column 6"},
        {R"(["s3",null,null])", "trailing characters at line 1 column 12"},
        {R"({"board":"a","board":"a"})", "duplicate field `board` at line 1 column 20"},
        {apps(R"({"app":"a","label":null,"label":"x"})"),
         "duplicate field `label` at line 1 column 48"},
        {apps(R"({"app":"a"},{"label":"x"})"), "missing field `app` at line 1 column 42"},
        {apps(R"({"app":null})"), "invalid type: null, expected a string at line 1 column 28"},
        {apps("null"), "invalid type: null, expected struct ManifestApp at line 1 column 21"},
        {apps(R"(["a"])"),
         "invalid length 1, expected struct ManifestApp with 12 elements at line 1 column 22"},
        {R"({"applications":{}})", "invalid type: map, expected a sequence at line 1 column 16"},
        {apps(R"({"app":"a","image_bytes":1.0})"),
         "invalid type: floating point `1.0`, expected u64 at line 1 column 45"},
        {apps(R"({"app":"a","image_bytes":1e6})"),
         "invalid type: floating point `1000000.0`, expected u64 at line 1 column 45"},
        {apps(R"({"app":"a","image_bytes":-1})"),
         "invalid value: integer `-1`, expected u64 at line 1 column 44"},
        {apps(R"({"app":"a","image_bytes":-0})"),
         "invalid type: floating point `-0.0`, expected u64 at line 1 column 44"},
        {apps(R"({"app":"a","image_bytes":"123"})"),
         "invalid type: string \"123\", expected u64 at line 1 column 47"},
        {apps(R"({"app":"a","freetype_enabled":"true"})"),
         "invalid type: string \"true\", expected a boolean at line 1 column 53"},
        {apps(R"({"app":"a","freetype_enabled":1})"),
         "invalid type: integer `1`, expected a boolean at line 1 column 48"},
    };
    for (const auto& [text, error] : cases) EXPECT_EQ(error_of(text), error) << text;
}

TEST(ReadManifestFile, FailedDeepNestingInAnApplication) {
    // The brackets sit under the unknown key x, so they are skipped, not stored. The error must be
    // the end of the text, not a depth limit; a skip recursing once per bracket could exhaust the
    // stack. With 32 characters before them, 262144 brackets give column 262176.
    for (std::size_t depth : {std::size_t{256} * 1024, std::size_t{1024} * 1024}) {
        const std::string text = R"({"applications":[{"app":"a","x":)" + std::string(depth, '[');
        EXPECT_EQ(error_of(text),
                  "EOF while parsing a list at line 1 column " + std::to_string(text.size()));
    }
}

TEST(IsPlainFileName, OnlyANameInsideTheFolder) {
    const std::string_view ok[] = {"a.img", "A B.IMG", ".img", "..img", "x..", "固件.img"};
    for (auto name : ok) EXPECT_TRUE(is_plain_file_name(name)) << name;
    // Backslashes are refused like slashes. The last name carries its length because a view of the
    // bare literal would end at the zero byte and be just "a".
    const std::string_view bad[] = {
        "",          ".",  "..",        "/etc/passwd", "../a.img",
        "sub/a.img", "a/", "..\\a.img", "c:\\a.img",   std::string_view("a\0.img", 6)};
    for (auto name : bad) EXPECT_FALSE(is_plain_file_name(name)) << name;
}

}  // namespace
}  // namespace ostrel::catalog
