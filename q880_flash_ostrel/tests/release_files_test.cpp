// The strict reader on the catalogue's two files: what it accepts, and the exact message and
// place of every refusal.
#include <gtest/gtest.h>

#include <string>

#include "releases/release_files.hpp"

namespace ostrel::releases {
namespace {

// Feeds literal JSON texts to read_latest and read_manifest and compares either the values read or
// the full error message with its line and column. The two error helpers turn a result into a
// string, empty on success, so one table can hold refusals and accepted bodies side by side. The
// manifest cases are built by wrapping an image in a fixed one-line prefix, which makes the
// expected columns computable. The last test checks that very deep nesting gets the same exact
// answers as short input.
struct Case {
    std::string body;
    std::string error;  // empty: the body is read
};

// Success becomes an empty string, which is what an empty Case::error is compared with.
std::string latest_error(const std::string& body) {
    auto r = read_latest(body);
    return r ? std::string() : r.error();
}

std::string manifest_error(const std::string& body) {
    auto r = read_manifest(body);
    return r ? std::string() : r.error();
}

// Columns count bytes from 1 within the current line and start again after a line feed. A scalar
// of the wrong type is reported at its last byte: in {"release":null} the value fills columns 12
// to 15, so the column is 15. An array or object is refused before its bracket is taken, which
// gives 11 for the same position.
TEST(ReadLatest, RefusalsAndTheirPlaces) {
    // A duplicate key is reported as soon as the second key has been read, at column 24, so the
    // type of its value makes no difference. Bad UTF-8 is reported at the closing quote: the 0xFF
    // byte is at column 13 and the error at 14. At the end of input the column is the number of
    // bytes read, which is 0 for an empty body.
    const Case cases[] = {
        // The three places every reader of these files agrees on.
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{}", "missing field `release` at line 1 column 2"},
        {"\xEF\xBB\xBF{\"release\":\"2024-05-20\"}", "expected value at line 1 column 1"},

        {R"({"Release":"r"})", "missing field `release` at line 1 column 15"},
        {R"({"release":"a","release":"a"})", "duplicate field `release` at line 1 column 24"},
        {R"({"release":"a","release":5})", "duplicate field `release` at line 1 column 24"},
        {R"({"release":null})", "invalid type: null, expected a string at line 1 column 15"},
        {R"({"release":5})", "invalid type: integer `5`, expected a string at line 1 column 12"},
        {R"({"release":["a"]})", "invalid type: sequence, expected a string at line 1 column 11"},
        {R"({"release":{}})", "invalid type: map, expected a string at line 1 column 11"},
        {R"({"release":true})",
         "invalid type: boolean `true`, expected a string at line 1 column 15"},
        {"{\n  \"release\": 1.5\n}",
         "invalid type: floating point `1.5`, expected a string at line 2 column 16"},
        {"null", "invalid type: null, expected struct Latest at line 1 column 4"},
        {R"("r")", "invalid type: string \"r\", expected struct Latest at line 1 column 3"},
        {"[]", "invalid length 0, expected struct Latest with 1 element at line 1 column 2"},
        {R"(["r","s"])", "trailing characters at line 1 column 6"},
        {R"(["r",])", "trailing comma at line 1 column 6"},
        {R"({"release":"r",})", "trailing comma at line 1 column 16"},
        {R"({"x":[1,],"release":"r"})", "trailing comma at line 1 column 9"},
        {R"({"x":{"a":1,},"release":"r"})", "trailing comma at line 1 column 13"},
        {R"({"release":"r"} x)", "trailing characters at line 1 column 17"},
        {R"({"release":"r"}{})", "trailing characters at line 1 column 16"},
        // Syntax inside the record and inside skipped values.
        {"{\"release\":\"\x01\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
        {R"({"release":"\x"})", "invalid escape at line 1 column 14"},
        {R"({"release":"\ud800"})", "unexpected end of hex escape at line 1 column 19"},
        {R"({"release":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 18"},
        {"{\"release\":\"\xFF\"}", "invalid unicode code point at line 1 column 14"},
        {"{\"x\":\"\xC3\x28\",\"release\":\"r\"}", "invalid unicode code point at line 1 column 9"},
        {R"({"release":"abc)", "EOF while parsing a string at line 1 column 15"},
        {R"({"release":"a")", "EOF while parsing an object at line 1 column 14"},
        {R"({"release":)", "EOF while parsing a value at line 1 column 11"},
        {R"({"x":[1,2)", "EOF while parsing a list at line 1 column 9"},
        {R"({"release" "a"})", "expected `:` at line 1 column 12"},
        {R"({"release":"a" "b"})", "expected `,` or `}` at line 1 column 16"},
        {R"({"x":[1 2],"release":"r"})", "expected `,` or `]` at line 1 column 9"},
        {R"({"x":[1,2},"release":"r"})", "expected `,` or `]` at line 1 column 10"},
        {R"({1:2})", "key must be a string at line 1 column 2"},
        {R"({"x":tru})", "expected ident at line 1 column 9"},
        {R"({"x":01})", "invalid number at line 1 column 7"},
        {R"({"x":1.})", "invalid number at line 1 column 8"},
        {R"({"x":-})", "invalid number at line 1 column 7"},
        {R"({"x":})", "expected value at line 1 column 6"},
        {R"({"release":"r","x":1e400})", ""},  // a skipped value is only checked for syntax
    };
    // EXPECT lets the remaining cases run after a mismatch, and the body in the message tells
    // which one failed.
    for (const auto& c : cases) EXPECT_EQ(latest_error(c.body), c.error) << c.body;
}

// The accepted forms are an object with release among other keys, or an array with release as its
// only element.
TEST(ReadLatest, ObjectAndArrayFormsAndSkippedKeys) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({"release":"2024-05-20"})", "2024-05-20"},
        {R"(["2024-05-20"])", "2024-05-20"},
        {" \t\r\n{\"release\":\"\"}\n  \r\n", ""},
        {R"({"x":{"a":[1,{"b":null}],"c":"d"},"release":"r","x":-1.5e3,"y":[[],{},"\""]})", "r"},
        {R"({"release":"a\u00e9\ud83d\ude00\n\"\\\/"})", "a\u00e9\U0001F600\n\"\\/"},
        {R"({"release":"a\u0000b"})", std::string("a\0b", 3)},
    };
    for (const auto& [body, release] : cases) {
        auto r = read_latest(body);
        // ASSERT is needed here because r is dereferenced on the next line.
        ASSERT_TRUE(r) << body << ": " << r.error();
        EXPECT_EQ(r->release, release) << body;
    }
}

// An image in object form without partition_profile, used to show that the missing key reads as
// nullopt.
const std::string kImage =
    R"({"app":"desk_clock","label":"桌面时钟","file":"rtos_q880_desk_clock.img","bytes":1024,)"
    R"("sha256":"ab","preserves_data":true})";

// Puts exactly 106 bytes before the image, all on one line, so an expected column is 106 plus the
// position within the image. For example, the image null fills columns 107 to 110 and is refused
// at 110. Changing any text in this prefix shifts the columns expected by the refusal table.
std::string manifest_with_image(const std::string& image) {
    return R"({"release":"2024-05-20","board":"Q880S3","panel":"ST7102","flash":"16MB",)"
           R"("total_requested":1,"firmwares":[)" +
           image + "]}";
}

// Builds an image with the required fields plus one more key. The value is inserted as raw JSON,
// so a string needs its own quotes. With partition_profile and 5, the digit is byte 101 of the
// image, hence column 106 + 101 = 207.
std::string image_with(const std::string& key, const std::string& value) {
    return R"({"app":"a","label":"l","file":"f","bytes":1,"sha256":"s","preserves_data":false,")" +
           key + "\":" + value + "}";
}

TEST(ReadManifest, ReadsBothFormsWithImagesInEitherForm) {
    // The array image gives its values by position: app, label, file, bytes, sha256,
    // preserves_data, partition_profile. The third image has its keys in another order and carries
    // an unknown nested one, so neither may matter in object form.
    const std::string body = R"({
  "release": "2024-05-20", "board": "Q880S3", "panel": "ST7102", "flash": "16MB",
  "total_requested": 3,
  "firmwares": [
    )" + kImage + R"(,
    ["usb_screen", "USB 扩展副屏", "u.img", 18446744073709551615, "cd", false, null],
    {"partition_profile": "bootA", "preserves_data": false, "sha256": "ef", "bytes": 0,
     "file": "p.img", "label": "", "app": "photo_frame", "unknown": {"deep": [[{}]]}}
  ]
})";
    auto m = read_manifest(body);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->release, "2024-05-20");
    EXPECT_EQ(m->board, "Q880S3");
    EXPECT_EQ(m->panel, "ST7102");
    EXPECT_EQ(m->flash, "16MB");
    EXPECT_EQ(m->total_requested, 3U);
    // The size must be asserted before the elements are indexed.
    ASSERT_EQ(m->firmwares.size(), 3U);
    const auto& a = m->firmwares[0];
    EXPECT_EQ(a.app, "desk_clock");
    EXPECT_EQ(a.label, "桌面时钟");
    EXPECT_EQ(a.file, "rtos_q880_desk_clock.img");
    EXPECT_EQ(a.bytes, 1024U);
    EXPECT_EQ(a.sha256, "ab");
    EXPECT_TRUE(a.preserves_data);
    EXPECT_EQ(a.partition_profile, std::nullopt);
    // The largest u64 has to come back exactly. A reader that went through a double would round it
    // to 18446744073709551616.
    EXPECT_EQ(m->firmwares[1].bytes, 18446744073709551615ULL);
    // An explicit null reads the same as the missing key of the first image.
    EXPECT_EQ(m->firmwares[1].partition_profile, std::nullopt);
    EXPECT_EQ(m->firmwares[2].bytes, 0U);
    EXPECT_EQ(m->firmwares[2].partition_profile, "bootA");

    // The manifest itself may also be an array, with its six values in order, and an empty image
    // list is accepted.
    auto empty = read_manifest(R"(["2024-05-20","Q880S3","ST7123","16MB",0,[]])");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty->total_requested, 0U);
    EXPECT_TRUE(empty->firmwares.empty());
}

TEST(ReadManifest, RefusalsOfFieldsAndRecords) {
    const std::string u64_prefix = manifest_with_image(image_with("x", "0"));
    // A number is refused according to how it was parsed. -1 and -9223372036854775808 fit a signed
    // 64-bit integer, so they are an invalid value, while one step below that, or one above the
    // u64 maximum, is reported as floating point. 1e999 is out of range here although a skipped
    // 1e400 passes in latest. An image in array form needs all 7 elements, even though the object
    // form may omit partition_profile. When board and flash are both missing, only board is named.
    const Case cases[] = {
        // Unsigned integers: digits only, within u64.
        {manifest_with_image(image_with("partition_profile", "null")), ""},
        {manifest_with_image(R"({"app":"a","label":"l","file":"f","bytes":1.0,"sha256":"s"})"),
         "invalid type: floating point `1.0`, expected u64 at line 1 column 151"},
        {manifest_with_image(R"({"app":"a","label":"l","file":"f","bytes":1e6,"sha256":"s"})"),
         "invalid type: floating point `1000000.0`, expected u64 at line 1 column 151"},
        {manifest_with_image(R"({"app":"a","label":"l","file":"f","bytes":-1,"sha256":"s"})"),
         "invalid value: integer `-1`, expected u64 at line 1 column 150"},
        {manifest_with_image(R"({"app":"a","label":"l","file":"f","bytes":-0,"sha256":"s"})"),
         "invalid type: floating point `-0.0`, expected u64 at line 1 column 150"},
        {manifest_with_image(R"({"app":"a","label":"l","file":"f","bytes":"1","sha256":"s"})"),
         "invalid type: string \"1\", expected u64 at line 1 column 151"},
        {manifest_with_image(R"({"app":"a","label":"l","file":"f","bytes":null})"),
         "invalid type: null, expected u64 at line 1 column 152"},
        {manifest_with_image(R"({"app":"a","label":"l","file":"f","bytes":18446744073709551616})"),
         "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column "
         "168"},
        {manifest_with_image(R"({"app":"a","label":"l","file":"f","bytes":-9223372036854775808})"),
         "invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 168"},
        {manifest_with_image(R"({"app":"a","label":"l","file":"f","bytes":-9223372036854775809})"),
         "invalid type: floating point `-9223372036854775808.0`, expected u64 at line 1 column "
         "168"},
        {manifest_with_image(R"({"app":"a","label":"l","file":"f","bytes":007})"),
         "invalid number at line 1 column 150"},
        {manifest_with_image(R"({"app":"a","label":"l","file":"f","bytes":1e999})"),
         "number out of range at line 1 column 153"},
        // Booleans and optional texts.
        {manifest_with_image(image_with("partition_profile", "5")),
         "invalid type: integer `5`, expected a string at line 1 column 207"},
        {manifest_with_image(R"({"app":"a","label":"l","file":"f","bytes":1,"sha256":"s",)"
                             R"("preserves_data":"true"})"),
         "invalid type: string \"true\", expected a boolean at line 1 column 186"},
        {manifest_with_image(R"({"app":"a","label":"l","file":"f","bytes":1,"sha256":"s",)"
                             R"("preserves_data":1})"),
         "invalid type: integer `1`, expected a boolean at line 1 column 181"},
        {manifest_with_image(R"({"app":"a","label":"l","file":"f","bytes":1,"sha256":"s"})"),
         "missing field `preserves_data` at line 1 column 163"},
        {manifest_with_image(R"(["a","l","f",1,"s",true])"),
         "invalid length 6, expected struct Image with 7 elements at line 1 column 130"},
        {manifest_with_image(R"(["a","l","f",1,"s",true,null,"x"])"),
         "trailing characters at line 1 column 136"},
        {manifest_with_image("null"),
         "invalid type: null, expected struct Image at line 1 column 110"},
        // The manifest itself.
        {R"({"release":"r","panel":"p","total_requested":1,"firmwares":[]})",
         "missing field `board` at line 1 column 62"},
        {R"({"release":"r","board":"b","panel":"p","flash":"f","total_requested":1,)"
         R"("firmwares":{}})",
         "invalid type: map, expected a sequence at line 1 column 83"},
        {R"(["r","b","p","f",1])",
         "invalid length 5, expected struct Manifest with 6 elements at line 1 column 19"},
        {R"(["r","b","p","f",1,[],])", "trailing comma at line 1 column 23"},
    };
    for (const auto& c : cases) EXPECT_EQ(manifest_error(c.body), c.error) << c.body;
}

// Nesting is skipped with a heap stack, so neither a quarter-megabyte nor a megabyte of open
// brackets reaches the call stack.
TEST(ReadManifest, DeepNestingIsReadWithoutRecursion) {
    // The two depths are 262,144 and 1,048,576 brackets.
    for (std::size_t depth : {std::size_t{256} * 1024, std::size_t{1024} * 1024}) {
        const std::string open(depth, '[');
        // The outer bracket opens the array form and the second stands where the release string
        // belongs, so this input is refused at column 1 without walking the nesting.
        EXPECT_EQ(latest_error(open),
                  "invalid type: sequence, expected a string at line 1 column 1");
        EXPECT_EQ(manifest_error(open),
                  "invalid type: sequence, expected a string at line 1 column 1");
        // Here the brackets belong to an unknown key and have to be skipped one by one. The five
        // bytes of {"x": come first, so for the smaller depth the input ends at column 262149.
        EXPECT_EQ(latest_error(R"({"x":)" + open),
                  "EOF while parsing a list at line 1 column " + std::to_string(5 + depth));
        // The same nesting, properly closed, is skipped and the record is accepted.
        EXPECT_EQ(latest_error(R"({"release":"r","x":)" + open + std::string(depth, ']') + "}"),
                  "");
        std::string objects;
        // Objects are nested as well as arrays, since skipping them also involves keys and colons.
        // An eighth of the depth gives 32,768 and 131,072 levels.
        for (std::size_t i = 0; i < depth / 8; ++i) objects += R"({"a":)";
        std::string body = manifest_with_image(R"({"x":)" + objects);
        // Drops the two closing characters added by manifest_with_image, so the text stops right
        // after a colon. A value is due there, and as the body is one line, the column equals its
        // size.
        body.resize(body.size() - 2);  // ends inside the innermost object
        EXPECT_EQ(manifest_error(body),
                  "EOF while parsing a value at line 1 column " + std::to_string(body.size()));
    }
}

}  // namespace
}  // namespace ostrel::releases
