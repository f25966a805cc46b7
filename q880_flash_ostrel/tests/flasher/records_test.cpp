// Reading FlashRequest with the reader's texts, and the JSON form of the answers.
#include <gtest/gtest.h>

#include "core/device_scan.hpp"
#include "flasher/records.hpp"

namespace ostrel::flasher {
namespace {

// A complete, valid request that the tests change one detail at a time. In the raw string "\\" is
// a JSON escape, so the parsed path has single backslashes.
Json full_request() {
    return Json::parse(R"({"firmware_path":"C:\\fw\\固件.img","mode":"full_erase","verify":true,
        "post_action":"reboot","auto_enter_efex":false,"backend":"auto","bus":1,"port":4})");
}

TEST(ReadFlashRequest, ReadsAnObjectOrAnArray) {
    auto r = read_flash_request(full_request());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->firmware_path, "C:\\fw\\固件.img");
    EXPECT_EQ(r->mode, "full_erase");
    EXPECT_TRUE(r->verify);
    EXPECT_EQ(r->post_action, "reboot");
    EXPECT_FALSE(r->auto_enter_efex);
    EXPECT_EQ(r->backend, "auto");
    EXPECT_EQ(r->bus, 1);
    EXPECT_EQ(r->port, 4);

    // In the array form the position decides the field, in the same order as the keys of
    // full_request(): null in seventh place is the bus and 255 in eighth is the port. The empty
    // post_action is accepted as a string like any other.
    auto a =
        read_flash_request(Json::parse(R"(["fw.img","bootA",false,"",true,"libusb",null,255])"));
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->mode, "bootA");
    EXPECT_TRUE(a->auto_enter_efex);
    EXPECT_EQ(a->bus, std::nullopt);
    EXPECT_EQ(a->port, 255);

    // Absent and null bus/port both mean none; unknown keys are skipped.
    Json j = full_request();
    j.erase("bus");
    j["port"] = nullptr;
    j["newer_field"] = {1, 2};
    auto n = read_flash_request(j);
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(n->bus, std::nullopt);
    EXPECT_EQ(n->port, std::nullopt);
}

TEST(ReadFlashRequest, RefusesWithTheReadersTexts) {
    // Works on a fresh copy for each case, so one change cannot leak into the next.
    auto with = [](std::function<void(Json&)> change) {
        Json j = full_request();
        change(j);
        return j;
    };
    const std::pair<Json, std::string> cases[] = {
        {with([](Json& j) {
             // With two keys gone the message names just one, mode, which comes before backend in
             // field order. Checking the fields in another order would change the text.
             j.erase("mode");
             j.erase("backend");
         }),
         "missing field `mode`"},
        {with([](Json& j) { j.erase("firmware_path"); }), "missing field `firmware_path`"},
        {with([](Json& j) { j["bus"] = 256; }), "invalid value: integer `256`, expected u8"},
        {with([](Json& j) { j["port"] = -1; }), "invalid value: integer `-1`, expected u8"},
        {with([](Json& j) { j["bus"] = 1.5; }), "invalid type: floating point `1.5`, expected u8"},
        {with([](Json& j) { j["verify"] = "true"; }),
         "invalid type: string \"true\", expected a boolean"},
        {with([](Json& j) { j["mode"] = nullptr; }), "invalid type: null, expected a string"},
        {Json::parse(R"(["fw.img","bootA",false])"),
         "invalid length 3, expected struct FlashRequest with 8 elements"},
        {Json::parse(R"(["a","b",true,"c",true,"d",1,2,3])"),
         "invalid length 9, expected fewer elements in array"},
        {Json("fw.img"), "invalid type: string \"fw.img\", expected struct FlashRequest"},
        {Json(nullptr), "invalid type: null, expected struct FlashRequest"},
        {Json(7), "invalid type: integer `7`, expected struct FlashRequest"},
    };
    // The messages are compared whole, including the backquotes and the value that was refused, so
    // rewording one breaks this test. An array must have exactly 8 elements: 3 and 9 are both
    // refused, with different texts.
    for (const auto& [value, message] : cases) {
        auto r = read_flash_request(value);
        ASSERT_FALSE(r) << value.dump();
        EXPECT_EQ(r.error(), message) << value.dump();
    }
    // Both ends of the u8 range must be accepted, next to the refusals of -1 and 256 above.
    for (int edge : {0, 255}) {
        EXPECT_TRUE(read_flash_request(with([&](Json& j) { j["bus"] = edge; })));
    }
}

// Comparing the dumped text and not the parsed values makes the order of the keys part of what is
// tested. An absent value is written as null and its key is never left out.
TEST(Records, WriteEveryKeyInOrderWithNullForNone) {
    EXPECT_EQ(to_json(FlashResult{true, 0, 12345, "烧录成功"}).dump(),
              R"({"ok":true,"exit_code":0,"duration_ms":12345,"summary":"烧录成功"})");
    EXPECT_EQ(to_json(FlashResult{false, -3, 7, ""}).dump(),
              R"({"ok":false,"exit_code":-3,"duration_ms":7,"summary":""})");

    FirmwareInfo info;
    // The quote, the backslash and the line break in this path must each come out escaped in the
    // JSON text.
    info.path = "C:\\a \"b\"\n.img";
    // Size and offset are strings, so the offset is written in quotes. The embedded_count stays 0
    // in the output although there is one entry: writing does not count the rows again.
    info.entries.push_back({"boot.fex", "RFSFAT16", "96.1 KB", "593920"});
    EXPECT_EQ(to_json(info).dump(),
              R"({"path":"C:\\a \"b\"\n.img","magic":"","header_version":"","image_size":"",)"
              R"("embedded_count":0,"version":"","encrypted":false,"bootpkg_size_text":null,)"
              R"("entries":[{"filename":"boot.fex","file_type":"RFSFAT16","size":"96.1 KB",)"
              R"("offset":"593920"}],"raw":""})");

    DeviceScan scan;
    scan.scan_status = "ok";
    // A device whose bus and port are unknown still gets both keys, with null as the value.
    scan.fel_devices.push_back(FelDevice{0, "FEL", std::nullopt, std::nullopt, "[1] x"});
    EXPECT_EQ(
        to_json(scan).dump(),
        R"({"fel_devices":[{"index":0,"mode":"FEL","bus":null,"port":null,"summary":"[1] x"}],)"
        R"("adb_devices":[],"kaldurcli_available":false,"adb_available":false,"raw_fel":"",)"
        R"("raw_adb":"","scan_status":"ok","skip_reason":null})");
}

}  // namespace
}  // namespace ostrel::flasher
