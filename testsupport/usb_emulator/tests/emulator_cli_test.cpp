// The usb-emulator program as a test uses it: separate processes, exit
// statuses, temporary files, and what the program under test sees.
#include <gtest/gtest.h>

#include "run_program.hpp"
#include "temp_dir.hpp"

namespace {

using q880::testsupport::TempDir;
using usbemu_test::run;

// Runs the emulator binary as a child process and checks what is visible from outside: exit
// status, captured stdout and stderr, and files left behind. The fixture's go() puts the emulator
// path in front of the arguments, points TMPDIR into the test's scratch directory and hands over
// to run(), which returns an Outcome. Arguments before -- are for the emulator; the rest is the
// command it starts, in several tests the probe program that reports what it saw of the devices.
const std::string kEmulator = USB_EMULATOR;
const std::string kProbe = USBEMU_PROBE;

std::vector<std::string> emulator(std::vector<std::string> args) {
    args.insert(args.begin(), kEmulator);
    return args;
}

class EmulatorCli : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture for each test, so the scratch directory is not shared
    // between tests, though repeated go() calls within one test reuse it.
    TempDir scratch;
    // every run gets a TMPDIR of its own, so leftovers show
    std::filesystem::path tmp() const { return scratch.path() / "tmp"; }
    void SetUp() override { std::filesystem::create_directory(tmp()); }
    usbemu_test::Outcome go(std::vector<std::string> args) {
        return run(emulator(std::move(args)), scratch.path(), {{"TMPDIR", tmp().string()}});
    }
};

TEST_F(EmulatorCli, ExitStatusIsTheCommands) {
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    // The command's own status passes through, and a death by signal becomes 128 plus the signal
    // number, so SIGTERM gives 143. 127 means the command could not be started, 125 that the
    // emulator refused its own arguments.
    const Case cases[] = {
        {{"--echo", "--", "/bin/sh", "-c", "exit 0"}, 0},
        {{"--echo", "--", "/bin/sh", "-c", "exit 7"}, 7},
        {{"--echo", "--", "/bin/sh", "-c", "kill -TERM $$"}, 128 + 15},
        {{"--echo", "--", "/nonexistent/program"}, 127},
        {{"--frobnicate", "--", "/bin/true"}, 125},
        {{"--echo"}, 125},
    };
    for (const auto& c : cases) {
        auto o = go(c.args);
        EXPECT_EQ(o.status, c.status) << c.args.back() << "\n" << o.err;
    }
}

TEST_F(EmulatorCli, HelpListsTheOptions) {
    auto o = go({"--help"});
    EXPECT_EQ(o.status, 0);
    EXPECT_NE(o.out.find("usb-emulator [options] -- COMMAND"), std::string::npos);
    EXPECT_NE(o.out.find("--storage-out FILE"), std::string::npos);
}

TEST_F(EmulatorCli, TheCommandSeesTheCallersTmpdirAndTheRunLeavesNothingBehind) {
    auto o = go({"--echo", "--", "/bin/sh", "-c",
                 "echo \"$TMPDIR\"; echo \"$LD_PRELOAD\"; echo \"$UMOCKDEV_DIR\""});
    ASSERT_EQ(o.status, 0) << o.err;
    std::istringstream lines(o.out);
    std::string tmpdir, preload, umockdev;
    std::getline(lines, tmpdir);
    std::getline(lines, preload);
    std::getline(lines, umockdev);
    EXPECT_EQ(tmpdir, tmp().string());
    EXPECT_NE(preload.find("libumockdev-preload"), std::string::npos);
    EXPECT_FALSE(umockdev.empty());
    // run() has already waited for the emulator to exit, so its cleanup is over when the path is
    // checked.
    EXPECT_FALSE(std::filesystem::exists(umockdev)) << "the testbed is gone after the run";
    EXPECT_TRUE(std::filesystem::is_empty(tmp())) << "no temporary directory left in TMPDIR";
}

TEST_F(EmulatorCli, AProgramReachesTheDeviceThroughLibusbAndThroughUsbfs) {
    for (const char* way : {"libusb", "usbfs"}) {
        auto o = go({"--echo", "--", kProbe, "echo", way, "300000"});
        EXPECT_EQ(o.status, 0) << way << "\n" << o.out << o.err;
        EXPECT_NE(o.out.find("out 300000"), std::string::npos) << o.out;
        EXPECT_NE(o.out.find("same"), std::string::npos) << o.out;
    }
}

TEST_F(EmulatorCli, SeveralDevicesSitOnConsecutivePorts) {
    auto o = go({"--devices", "3", "--", kProbe, "list"});
    ASSERT_EQ(o.status, 0) << o.err;
    // Port 1-n pairs with address n + 1, and the libusb and sysfs views must agree on it.
    EXPECT_EQ(o.out,
              "libusb 1-1 address 2\nlibusb 1-2 address 3\nlibusb 1-3 address 4\n"
              "sysfs 1-1 devnum 2\nsysfs 1-2 devnum 3\nsysfs 1-3 devnum 4\n");
}

TEST_F(EmulatorCli, AKernelDriverMustBeDetachedBeforeTheClaim) {
    auto o = go({"--kernel-driver", "usb-storage", "--", kProbe, "kernel-driver"});
    EXPECT_EQ(o.status, 0) << o.out << o.err;
}

TEST_F(EmulatorCli, InjectedFaultsReachTheProgram) {
    auto o = go({"--fault", "error@0", "--", kProbe, "stall"});
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    // LIBUSB_ERROR_PIPE is how libusb reports a stalled endpoint.
    EXPECT_EQ(o.out, "out LIBUSB_ERROR_PIPE\n");
}

TEST_F(EmulatorCli, EchoDevicesHaveNoStorageToWrite) {
    auto o =
        go({"--echo", "--storage-out", (scratch.path() / "s.bin").string(), "--", "/bin/true"});
    // /bin/true would have given 0, so 125 shows the emulator refused.
    EXPECT_EQ(o.status, 125);
    EXPECT_NE(o.err.find("no storage"), std::string::npos) << o.err;
}

}  // namespace
