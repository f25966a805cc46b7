// libtrelk, unchanged and in its own process, against the emulated FEL/FES
// device through both of its transports: 1 = libusb, 0 = the device-interface
// shim over raw usbfs.
#include <gtest/gtest.h>

#include <algorithm>

#include "run_program.hpp"
#include "temp_dir.hpp"

namespace {

using q880::testsupport::TempDir;
using usbemu_test::run;

// Runs a libtrelk client program under the emulator and checks its output, its exit status and the
// files the emulator leaves behind. The tests build their command lines through go(), which adds
// the backend number of the current parameter, so one set of expectations covers both transports.
// Gtest makes a new fixture object for each test, so the scratch directory is shared only by the
// runs inside one test. Both program paths are macros that the build has to define.
const std::string kEmulator = USB_EMULATOR;
const std::string kClient = TRELK_CLIENT;

struct Backend {
    const char* name;
    const char* value;
    int bus;  // what a scan reports for bus 1
    // Gtest finds this by argument-dependent lookup and prints the backend's name in failure
    // messages instead of the raw bytes of the struct.
    friend void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }
};

class TrelkUnderEmulator : public ::testing::TestWithParam<Backend> {
  protected:
    // usb-emulator EMULATOR_ARGS -- usbemu-trelk-client BACKEND CLIENT_ARGS
    usbemu_test::Outcome go(std::vector<std::string> emulator_args,
                            std::vector<std::string> client_args) {
        // The "--" splits the line: what stands before it configures the emulator, and what
        // follows is the program to run with its own arguments. The backend value has to come
        // directly after the client path, ahead of client_args.
        std::vector<std::string> argv = {kEmulator};
        argv.insert(argv.end(), emulator_args.begin(), emulator_args.end());
        argv.insert(argv.end(), {"--", kClient, GetParam().value});
        argv.insert(argv.end(), client_args.begin(), client_args.end());
        return run(argv, scratch.path());
    }
    std::string bus() const { return std::to_string(GetParam().bus); }
    TempDir scratch;
};

TEST_P(TrelkUnderEmulator, ScanFindsEveryDeviceAndOpenByBusAndPortReachesTheRightOne) {
    // "--devices 2" and the extra "--device" add up to three devices, on ports 1 to 3. The last is
    // the only one in FES mode, which is how the verify runs below tell port 3 from port 1.
    auto o = go({"--devices", "2", "--device", "mode=fes"}, {"scan"});
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    // libusb lists the newest device first, as with real hardware: order is not the point
    std::vector<std::string> lines;
    std::istringstream in(o.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // The lines differ only in the port digit, so a plain string sort puts them in port order.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"bus " + bus() + " port 1 1f3a:efe8",
                                               "bus " + bus() + " port 2 1f3a:efe8",
                                               "bus " + bus() + " port 3 1f3a:efe8"}));

    struct Case {
        const char* port;
        const char* mode;
    };
    for (const Case c : {Case{"1", "DEVICE_MODE_FEL"}, Case{"3", "DEVICE_MODE_SRV"}}) {
        o = go({"--devices", "2", "--device", "mode=fes"}, {"verify", bus(), c.port});
        EXPECT_EQ(o.status, 0) << o.out << o.err;
        EXPECT_NE(o.out.find(std::string("mode ") + c.mode), std::string::npos)
            << c.port << ": " << o.out;
    }
}

TEST_P(TrelkUnderEmulator, FelMemoryRoundTripAndItsTranscript) {
    auto transcript = scratch.path() / "transcript.txt";
    auto o = go({"--transcript", transcript.string()}, {"memory", "200000"});
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_EQ(o.out, "write 0 read 0 same\n");
    // open = FEL verify: its request container, the reply, the FEL status
    std::string t = usbemu_test::slurp(transcript);
    // rfind with position 0 can match only at the start, so this is a "begins with" test. Later
    // transcript lines are free to change, but the first five must be exactly these.
    EXPECT_EQ(t.rfind("device 1 request 0 command out 32/32 ok fel address 2\n"
                      "device 1 request 0 data-out out 16/16 ok fel address 2\n"
                      "device 1 request 0 status in 13/13 ok fel address 2\n"
                      "device 1 request 1 command out 32/32 ok fel address 2\n"
                      "device 1 request 1 data-in in 32/32 ok fel address 2\n",
                      0),
              0u)
        << t.substr(0, 600);
}

TEST_P(TrelkUnderEmulator, DramInitReportsAfterTheConfiguredPollsOrFails) {
    auto o = go({"--dram-polls", "3"}, {"dram"});
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_EQ(o.out, "result 0 init_flag 2 after 3 polls\n");
    // A failed init still ends with result 0; only the flag differs, 1 here against 2 above.
    o = go({"--dram-fail"}, {"dram"});
    EXPECT_EQ(o.out, "result 0 init_flag 1 after 1 polls\n");
}

TEST_P(TrelkUnderEmulator, UbootStartReenumeratesInFesModeAfterTheDelay) {
    auto o = go({"--reenum-delay", "300", "--verbose"}, {"uboot"});
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_NE(o.out.find("gone yes"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("old handle dead"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("mode DEVICE_MODE_SRV"), std::string::npos) << o.out;
    long back_ms = -1;
    auto at = o.out.find("back yes after ");
    ASSERT_NE(at, std::string::npos) << o.out;
    // "back yes after " is 15 characters long, so the substring begins at the number; stol stops
    // at the first character that is not a digit.
    back_ms = std::stol(o.out.substr(at + 15));
    EXPECT_GE(back_ms, 300) << "not before the configured delay";
    EXPECT_LT(back_ms, 15000) << "long after it, even for a busy machine";
    // the emulator saw it as a real unplug and plug at a new address
    EXPECT_NE(o.err.find("device 1 unplugged from 1-1 (/dev/bus/usb/001/002)"), std::string::npos)
        << o.err;
    // The port stays 1-1 while the device number goes from 002 to 003, so code that kept the old
    // node path would not find the device again.
    EXPECT_NE(o.err.find("device 1 plugged in FES mode at 1-1, /dev/bus/usb/001/003"),
              std::string::npos)
        << o.err;
}

TEST_P(TrelkUnderEmulator, WithoutReenumerationTheDeviceStaysAway) {
    auto o = go({"--reenum-never"}, {"uboot", "800"});
    // Exit status 1 is the expected outcome here: the client saw the device go and did not see it
    // return.
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    EXPECT_NE(o.out.find("gone yes"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("back no"), std::string::npos) << o.out;
}

TEST_P(TrelkUnderEmulator, FesDownloadLandsInTheStorageImage) {
    auto image = scratch.path() / "storage.bin";
    auto o = go({"--mode", "fes", "--storage-out", image.string()}, {"fes-write", "8", "70000"});
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    std::string img = usbemu_test::slurp(image);
    const std::size_t begin = 8 * 512, end = begin + 70000;
    // The image ends on a whole 512-byte sector. Here begin is 4096 and end 74096, which rounds up
    // to 145 sectors or 74240 bytes, leaving 144 bytes of padding after the data.
    ASSERT_EQ(img.size(), (end + 511) / 512 * 512);
    for (std::size_t i = 0; i < img.size(); ++i) {
        // The payload runs 3, 10, 17 and so on, wrapping at 256; the sectors before it and the
        // padding after it must read as zero.
        auto want = i >= begin && i < end ? static_cast<char>((i - begin) * 7 + 3) : '\0';
        ASSERT_EQ(img[i], want) << "byte " << i;
    }
}

TEST_P(TrelkUnderEmulator, PowerOffTakesTheDeviceOffTheBus) {
    auto o = go({"--mode", "fes"}, {"poweroff"});
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_EQ(o.out, "result 0 gone yes stays away yes\n");
}

// Each test runs once per backend, and the lambda supplies the suffix of the test name. Gtest
// accepts only letters, digits and underscores there, so a new Backend needs a name of that form,
// different from the others.
INSTANTIATE_TEST_SUITE_P(Backends, TrelkUnderEmulator,
                         ::testing::Values(Backend{"Libusb", "1", 1}, Backend{"UsbfsShim", "0", 1}),
                         [](const ::testing::TestParamInfo<Backend>& p) {
                             return std::string(p.param.name);
                         });

}  // namespace
