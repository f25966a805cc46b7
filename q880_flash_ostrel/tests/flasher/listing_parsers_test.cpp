// The two device listings: the flasher's "scan -l" (its golden outputs and edge cases) and
// "adb devices -l".
#include <gtest/gtest.h>

#include "flasher/listing_parsers.hpp"
#include "flasher_test_support.hpp"

namespace ostrel::flasher {
namespace {

using testing::read_text;

// "FEL 1/4 | summary" per device; "-" for an absent number.
std::vector<std::string> brief(const std::vector<FelDevice>& devices) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const FelDevice& d = devices[i];
        // The index is checked here because the text built below leaves it out. It counts from 0,
        // while the "[1]" in a summary is the flasher's own number and counts from 1.
        EXPECT_EQ(d.index, i);
        // std::to_string takes the byte as an integer and gives "4"; appending the std::uint8_t
        // itself to a string would add the character with that code.
        auto num = [](const std::optional<std::uint8_t>& n) {
            return n ? std::to_string(*n) : std::string("-");
        };
        out.push_back(d.mode + " " + num(d.bus) + "/" + num(d.port) + " | " + d.summary);
    }
    return out;
}

std::string golden(const std::string& name) {
    return read_text(std::filesystem::path(KALDUR_GOLDEN_DIR) / name);
}

// Runs whole listings through the parser, with and without detail lines. A device whose lines name
// neither FEL nor FES, such as one that failed to initialize, is still expected as FEL, the mode a
// device starts with.
TEST(ParseScanOutput, ReadsTheFlashersListings) {
    struct Case {
        const char* golden;
        std::vector<std::string> devices;
    };
    // Numbers are read as decimal in spite of their leading zeros: "Bus 010" must give 10, not the
    // octal 8. In the second listing bus 000 is a real value and must come out as 0, not as
    // absent.
    const Case cases[] = {
        {"scan_detailed_libusb.stdout",
         {"FEL 1/4 | [1] Bus 001, Port 004 | Chip: DEVICE_MODE_FEL (0x00168100) | Mode: FEL (USB "
          "Boot)",
          "FES 2/1 | [2] Bus 002, Port 001 | Chip: DEVICE_MODE_SRV (0x00168100) | Mode: FES "
          "(U-Boot)",
          "FEL 3/7 | [3] Bus 003, Port 007 | Chip: DEVICE_MODE_UPDATE_COOL (0x00168100) | Mode: "
          "Unknown",
          "FEL 10/123 | [4] Bus 010, Port 123 | Failed to initialize device"}},
        {"scan_detailed_devif.stdout",
         {"FEL 0/1 | [1] Bus 000, Port 001 | Chip: DEVICE_MODE_FEL (0x00168100) | Mode: FEL (USB "
          "Boot)",
          "FES 0/2 | [2] Bus 000, Port 002 | Chip: DEVICE_MODE_SRV (0x00168100) | Mode: FES "
          "(U-Boot)",
          "FEL 0/3 | [3] Bus 000, Port 003 | Chip: DEVICE_MODE_UPDATE_COOL (0x00168100) | Mode: "
          "Unknown",
          "FEL 0/4 | [4] Bus 000, Port 004 | Failed to initialize device"}},
        {"scan_plain.stdout",
         {"FEL 1/4 | [1] Bus 001, Port 004", "FEL 2/1 | [2] Bus 002, Port 001"}},
        {"scan_none.stdout", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.golden);
        // As the scan hands it over: standard output, a line break, standard error.
        EXPECT_EQ(brief(parse_scan_output(golden(c.golden) + "\n")), c.devices);
    }
}

// Covers the rules for when a line opens a device, when it continues the last one and when it is
// dropped. The texts are made up, since the golden listings do not reach these branches.
TEST(ParseScanOutput, EdgeCases) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> devices;
    };
    // The first run of digits after the keyword decides. In "Bus none Port 7" that run is 7 for
    // both keywords, hence 7/7, while "Bus 300" is out of range and stays absent without moving on
    // to 004. A line with only "bus 9" continues the device and leaves its bus 1 alone, but "port
    // 5 bus 9" has both and opens a new one. In the last case the colour codes must be gone before
    // the bracket is looked for, as they split "[1]" apart.
    const Case cases[] = {
        {"no devices wins over device lines", "[1] Bus 001, Port 002\nNo devices found.\n", {}},
        {"device not found in any case", "[1] Bus 001, Port 002\nERROR: DEVICE NOT FOUND", {}},
        {"two index lines", "[1] a\n[2] b\n", {"FEL -/- | [1] a", "FEL -/- | [2] b"}},
        {"mode changes follow the last line naming one",
         "[1] Bus 001, Port 002\n  Mode: FES\n  back in fel\n",
         {"FEL 1/2 | [1] Bus 001, Port 002 | Mode: FES | back in fel"}},
        {"bus above 255 is absent, port still read",
         "[1] Bus 300, Port 004",
         {"FEL -/4 | [1] Bus 300, Port 004"}},
        {"bus without digits takes the port's",
         "[1] Bus none Port 7",
         {"FEL 7/7 | [1] Bus none Port 7"}},
        {"bus and port open a device without a bracket",
         "usb bus 3 port 9 FES",
         {"FES 3/9 | usb bus 3 port 9 FES"}},
        {"continuation adds bus and port only when unset",
         "[1] Bus 001\n  at port 5\n  bus 9\n",
         {"FEL 1/5 | [1] Bus 001 | at port 5 | bus 9"}},
        {"a line with bus and port opens the next device",
         "[1] Bus 001\n  port 5 bus 9\n",
         {"FEL 1/- | [1] Bus 001", "FEL 9/5 | port 5 bus 9"}},
        {"the same continuation text once", "[1] x\n  more\n  more\n", {"FEL -/- | [1] x | more"}},
        {"a FEL line before any device opens one",
         "chip in fel mode\nother\n",
         {"FEL -/- | chip in fel mode | other"}},
        {"a line naming no mode before any device is dropped",
         "hello\n[1] x\n",
         {"FEL -/- | [1] x"}},
        {"Device opens, device does not",
         "Device one\ndevice two\n",
         {"FEL -/- | Device one | device two"}},
        {"escape sequences and headings",
         "\x1b[36mScanning USB devices...\x1b[0m\r\n\r\nFound 1 "
         "device(s):\r\n\r\n\x1b[36m1\x1b[0m\n[\x1b[36m1\x1b[0m] \x1b[37mBus 001\x1b[0m, Port "
         "004\r\n",
         {"FEL 1/4 | [1] Bus 001, Port 004"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(brief(parse_scan_output(c.text)), c.devices);
    }
}

TEST(NumberAfterKeyword, ReadsZeroTo255AfterTheKeyword) {
    // The keyword is given in lower case and matches the line in any case. The range is judged by
    // value, not by the number of digits: thirteen digits that come to 12 are accepted, while 256
    // is absent and is not cut down to 0. Without the keyword the digits in the line do not count.
    const std::tuple<std::string, std::string, std::optional<std::uint8_t>> cases[] = {
        {"[1] Bus 001, Port 004", "bus", 1},
        {"[1] Bus 001, Port 004", "port", 4},
        {"BUS 255", "bus", 255},
        {"bus 256", "bus", std::nullopt},
        {"bus", "bus", std::nullopt},
        {"no keyword 5", "port", std::nullopt},
        {"bus 0000000000012", "bus", 12},
        {"Bus x y 9", "bus", 9},
    };
    for (const auto& [line, keyword, want] : cases) {
        EXPECT_EQ(number_after_keyword(line, keyword), want) << line << " / " << keyword;
    }
}

// The daemon notes and the heading have more than two words, so the word count alone would turn
// them into devices; they have to be recognised and skipped. A line with a single word has no
// state and is dropped too.
TEST(ParseAdbDevices, ReadsSerialStateAndDetail) {
    const std::string text =
        "* daemon not running; starting now at tcp:5037\r\n"
        "* daemon started successfully\n"
        "List of devices attached\n"
        "Q880S3A1B2C3    device usb:1-1 product:q880 model:Q880S3 device:q880 transport_id:1\n"
        "emulator-5554\toffline\n"
        "lonely\n"
        "\n"
        "192.168.1.5:5555  unauthorized  usb:2-1  transport_id:2\u3000\n";
    const auto devices = parse_adb_devices(text);
    // Stops the test on a wrong count, since the lines below index up to devices[2].
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0].serial, "Q880S3A1B2C3");
    EXPECT_EQ(devices[0].state, "device");
    EXPECT_EQ(devices[0].detail, "usb:1-1 product:q880 model:Q880S3 device:q880 transport_id:1");
    EXPECT_EQ(devices[1].serial, "emulator-5554");
    EXPECT_EQ(devices[1].state, "offline");
    EXPECT_EQ(devices[1].detail, "");
    EXPECT_EQ(devices[2].state, "unauthorized");
    // The detail is put together again from its words with single blanks, so the double blank
    // between them and the trailing ideographic space U+3000 both disappear.
    EXPECT_EQ(devices[2].detail, "usb:2-1 transport_id:2");
    // A heading with no devices under it is a normal answer and gives an empty list.
    EXPECT_TRUE(parse_adb_devices("List of devices attached\n\n").empty());
}

}  // namespace
}  // namespace ostrel::flasher
