// A running Q880 on the product firmware, as the scripted server plays it: every probe of the
// self-test answers well, and its screen is a device variable that "screen_standby on"/"off"
// change after the given times.
#pragma once

#include <chrono>
#include <string>

#include "adb_test_server/server.hpp"

namespace adbtest {

inline Response answers(std::string out) {
    return Response{{}, Step{.out = std::move(out)}};
}

inline Device q880_running_device(
    std::string serial, std::chrono::milliseconds asleep_after = std::chrono::milliseconds(100),
    std::chrono::milliseconds awake_after = std::chrono::milliseconds(100)) {
    Device d;
    d.serial = std::move(serial);
    d.product = "q880s3";
    d.model = "Q880S3 Display";
    d.device = "q880s3";
    d.vars = {{"screen", "awake"}};
    Commands& c = d.commands;
    c["free"] = {answers("Total Heap Size: 16777216\nFree: 6291456\nMin Free: 5242880\n")};
    c["disp"] = {
        answers("screen 0:\nmgr0: 480x800 rgb backlight(200) fps:60\n"
                "BUF enable ch[0] lyr[0]\nBUF enable ch[1] lyr[0]\n")};
    c["screen_standby status"] = {Response{{{"screen", "asleep"}}, Step{.out = "screen=asleep\n"}},
                                  answers("screen=awake\n")};
    c["screen_standby on"] = {
        Response{{}, Step{.set = {{"screen", "asleep"}}, .set_after = asleep_after}}};
    c["screen_standby off"] = {
        Response{{}, Step{.set = {{"screen", "awake"}}, .set_after = awake_after}}};
    c["ls /sdcard"] = {answers("music\nphotos\nvideos\nSystem Volume Information\n")};
    c["factory_link"] = {answers("PASS\n")};
    c["factory_check"] = {answers("KEY1 OK\nADC 1.23V\nTF OK\n")};
    c["mp4_ctl status"] = {answers("[mp4 status] state=idle\n")};
    c["reboot efex"] = {Response{{}, Step{.drop = true, .vanish = true}}};
    return d;
}

}  // namespace adbtest
