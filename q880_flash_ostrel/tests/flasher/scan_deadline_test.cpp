// A listing child that never ends, against the product's own deadline: the scan gives it 5
// seconds, ends it and answers with the other listing.
#include <gtest/gtest.h>

#include "fake_tools.hpp"
#include "flasher/device_scan_command.hpp"

namespace ostrel::flasher::testing {
namespace {

TEST(ScanDeadline, AListingThatHangsIsEndedAfterFiveSeconds) {
    FakeTools tools;
    RecordingApp rec;
    FlasherEnvironment env;  // the product's timings
    env.foreign_flasher = [] { return std::optional<std::string>(); };
    tools.fel_from_scan(1);
    tools.adb_devices_does("echo $$ > \"$d/adb.pid\"; exec sleep 60");
    const auto began = std::chrono::steady_clock::now();
    const DeviceScan s = scan_devices(rec.app, tools.settings(), "auto", env);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, std::chrono::milliseconds(4900));
    EXPECT_LT(took, std::chrono::milliseconds(7500));
    EXPECT_EQ(s.scan_status, "ok");
    EXPECT_EQ(s.raw_adb, "adb 扫描超时（5 秒），已结束扫描进程");
    EXPECT_TRUE(s.adb_devices.empty());
    EXPECT_EQ(s.fel_devices.size(), 1u) << "the other listing stands";
    const pid_t adb = tools.pid_in("adb.pid");
    EXPECT_TRUE(eventually([&] { return !process_alive(adb); }));
    EXPECT_TRUE(eventually([] { return zombie_children().empty(); }));
}

}  // namespace
}  // namespace ostrel::flasher::testing
