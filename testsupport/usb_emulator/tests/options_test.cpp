// The emulator's command line and its storage image, without any testbed.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "model_bridge.hpp"
#include "options.hpp"

namespace {

namespace emu = q880::emu;
using usbemu::parse_fault;
using usbemu::parse_options;

// Checks the option parser, the fault parser and the storage image writer by calling them
// directly, with no child process. Word lists go through parse_options, which returns either a
// filled options object or an error text, so the tests assert success before they look inside.
// Global settings and --device specs end up as one entry per device, and device_config() turns
// such an entry into the model's own configuration. The storage test writes to an emulated device
// in memory, saves its image to a temporary file and compares that byte by byte.
std::vector<std::string> words(std::initializer_list<const char*> list) {
    return {list.begin(), list.end()};
}

TEST(EmulatorOptions, DefaultsGiveOneFelDeviceAndTheCommand) {
    auto o = parse_options(words({"--", "prog", "--mode", "x"}));
    ASSERT_TRUE(o) << o.error();
    ASSERT_EQ(o->devices.size(), 1u);
    const auto& d = o->devices[0];
    EXPECT_EQ(d.start, emu::DeviceState::Fel);
    EXPECT_EQ(d.dram_polls, 1u);
    EXPECT_FALSE(d.dram_fail);
    EXPECT_EQ(d.reenum_delay, std::chrono::milliseconds(500));
    EXPECT_FALSE(d.echo);
    EXPECT_EQ(o->command, words({"prog", "--mode", "x"}))
        << "everything after -- belongs to the command";
}

TEST(EmulatorOptions, GlobalSettingsApplyToEveryDeviceAndDeviceSpecsOverrideThem) {
    // --devices 2 creates entries 0 and 1, and the --device spec appends entry 2, which makes
    // three. The spec's mode=fel wins over the global fes for that entry only, while settings it
    // does not name, such as the 4 DRAM polls, still come from the globals.
    auto o = parse_options(
        words({"--devices", "2", "--mode", "fes", "--dram-polls", "4", "--reenum-delay", "250",
               "--storage-out", "a.bin", "--device", "mode=fel,dram-fail,storage-out=c.bin",
               "--kernel-driver", "usb-storage", "--", "true"}));
    ASSERT_TRUE(o) << o.error();
    ASSERT_EQ(o->devices.size(), 3u);
    for (const auto& d : o->devices) {
        EXPECT_EQ(d.dram_polls, 4u);
        EXPECT_EQ(d.reenum_delay, std::chrono::milliseconds(250));
        EXPECT_EQ(d.kernel_driver, "usb-storage")
            << "order of global and --device options does not matter";
    }
    EXPECT_EQ(o->devices[0].start, emu::DeviceState::Fes);
    EXPECT_EQ(o->devices[1].start, emu::DeviceState::Fes);
    EXPECT_EQ(o->devices[2].start, emu::DeviceState::Fel);
    EXPECT_TRUE(o->devices[2].dram_fail);
    EXPECT_FALSE(o->devices[0].dram_fail);
    EXPECT_EQ(o->devices[0].storage_out, "a.bin") << "--storage-out is the first device's";
    // The second device gets no output file from the global option, so two devices do not write to
    // the same a.bin.
    EXPECT_EQ(o->devices[1].storage_out, "");
    EXPECT_EQ(o->devices[2].storage_out, "c.bin");
}

TEST(EmulatorOptions, NeverAndFaultOptionsReachTheDeviceConfig) {
    auto o = parse_options(
        words({"--dram-never", "--reenum-never", "--fault", "timeout@3:status", "--fault",
               "error@0", "--verify-faults", "2:invalid-flag", "--", "true"}));
    ASSERT_TRUE(o) << o.error();
    const auto& d = o->devices[0];
    // An empty optional stands for never, which keeps it distinct from a count or delay of zero.
    EXPECT_FALSE(d.dram_polls.has_value());
    EXPECT_FALSE(d.reenum_delay.has_value());
    ASSERT_EQ(d.faults.size(), 2u);
    EXPECT_EQ(d.faults[0].kind, emu::Fault::Kind::Timeout);
    EXPECT_EQ(d.faults[1].kind, emu::Fault::Kind::Error);
    EXPECT_EQ(d.verify_faults, 2u);
    EXPECT_EQ(d.verify_fault.kind, emu::VerifyFault::Kind::InvalidFlag);
    auto cfg = d.device_config();
    EXPECT_FALSE(cfg.dram.polls.has_value());
    // The model's delay is compared as a plain duration, so never has to arrive there as a very
    // long one; an hour is the least this test accepts.
    EXPECT_GE(cfg.uboot_reenumeration_delay, std::chrono::hours(1)) << "never: beyond any run";
}

TEST(EmulatorOptions, LatePlugAndWaitingForDescendants) {
    auto o = parse_options(words({"--wait-descendants", "--device", "plug-on=/tmp/now", "--device",
                                  "mode=fes", "--", "true"}));
    ASSERT_TRUE(o) << o.error();
    EXPECT_TRUE(o->wait_descendants);
    ASSERT_EQ(o->devices.size(), 2u);
    EXPECT_EQ(o->devices[0].plug_on, "/tmp/now");
    EXPECT_EQ(o->devices[1].plug_on, "") << "plugged at the start";
    // An empty path is refused, because an empty plug_on already means plugged at the start.
    EXPECT_FALSE(parse_options(words({"--device", "plug-on=", "--", "true"})));
}

TEST(EmulatorOptions, MistakesAreRefusedWithAReason) {
    // Each row holds a single mistake and is otherwise a valid command line, so a row that parses
    // points straight at the check that failed. Both 0 and 16 devices lie outside the accepted
    // range.
    const std::vector<std::vector<std::string>> bad = {
        words({"--mode", "fes"}),  // no command
        words({
            "--",
        }),                                       // empty command
        words({"--mode", "srv", "--", "true"}),   // unknown mode
        words({"--devices", "0", "--", "true"}),  // out of range
        words({"--devices", "16", "--", "true"}),
        words({"--dram-polls", "x", "--", "true"}),
        words({"--fault", "timeout", "--", "true"}),      // no request
        words({"--device", "colour=red", "--", "true"}),  // unknown setting
        words({"--device", "mode", "--", "true"}),        // missing value
        words({"--frobnicate", "--", "true"}),            // unknown option
        words({"--verify-faults", "1:sometimes", "--", "true"}),
    };
    for (const auto& args : bad) {
        auto o = parse_options(args);
        // The joined words identify the failing row in the test output.
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        EXPECT_FALSE(o) << joined;
        if (!o) {
            EXPECT_FALSE(o.error().empty());
        }
    }
}

TEST(EmulatorOptions, HelpNamesEveryOption) {
    auto o = parse_options(words({"--help"}));
    // Help parses successfully although there is no -- and no command, which any other command
    // line needs.
    ASSERT_TRUE(o);
    EXPECT_TRUE(o->help);
    const std::string help = usbemu::help_text();
    // "--device " ends in a space so that the entry for "--devices" cannot satisfy the search.
    for (const char* name :
         {"--devices", "--device ", "--mode", "--dram-polls", "--dram-never", "--dram-fail",
          "--reenum-delay", "--reenum-never", "--fault", "--verify-faults", "--kernel-driver",
          "--echo", "--storage-out", "--plug-on", "--transcript", "--wait-descendants", "--verbose",
          "--trace-ioctl", "--help"})
        EXPECT_NE(help.find(name), std::string::npos) << name;
}

// One row of the fault table: a spec and the fields it must parse into. When ok is false the
// remaining fields are fillers that are not compared.
struct FaultCase {
    const char* spec;
    bool ok;
    emu::Fault::Kind kind;
    std::uint64_t request;
    emu::Phase phase;
    std::uint32_t value;
    unsigned times;
};

TEST(EmulatorOptions, FaultSpecsMapOntoTheModelsFaults) {
    using K = emu::Fault::Kind;
    using P = emu::Phase;
    // Without a phase, a timeout applies to the command phase and the bad-status kinds to the
    // status phase; asking for a bad status in the command phase is an error. Request numbers may
    // be hexadecimal, so 0x10 becomes 16. Value defaults to 0 and times to 1. The reappear setting
    // is refused on a timeout, though a disconnect accepts it below.
    const FaultCase cases[] = {
        {"timeout@3", true, K::Timeout, 3, P::Command, 0, 1},
        {"error@0x10:data-in", true, K::Error, 16, P::DataIn, 0, 1},
        {"short@7:data-out:value=100:times=2", true, K::Short, 7, P::DataOut, 100, 2},
        {"zero-length@1:status", true, K::ZeroLength, 1, P::Status, 0, 1},
        {"bad-status-byte@5:value=3", true, K::BadStatusByte, 5, P::Status, 3, 1},
        {"bad-status-magic@5", true, K::BadStatusMagic, 5, P::Status, 0, 1},
        {"bad-status-magic@5:command", false, K::BadStatusMagic, 0, P::Command, 0, 1},
        {"timeout@3:reappear=10", false, K::Timeout, 0, P::Command, 0, 1},
        {"timeout@3:sideways", false, K::Timeout, 0, P::Command, 0, 1},
        {"melt@3", false, K::Timeout, 0, P::Command, 0, 1},
        {"timeout@", false, K::Timeout, 0, P::Command, 0, 1},
        {"timeout@3:times=x", false, K::Timeout, 0, P::Command, 0, 1},
    };
    for (const auto& c : cases) {
        auto f = parse_fault(c.spec);
        ASSERT_EQ(static_cast<bool>(f), c.ok) << c.spec;
        // A refused spec has no fault to look into; the assertion above has already confirmed that
        // the refusal was expected.
        if (!f) continue;
        EXPECT_EQ(f->kind, c.kind) << c.spec;
        EXPECT_EQ(f->request, c.request) << c.spec;
        EXPECT_EQ(f->phase, c.phase) << c.spec;
        EXPECT_EQ(f->value, c.value) << c.spec;
        EXPECT_EQ(f->times, c.times) << c.spec;
    }
    // Disconnect is checked apart from the table because FaultCase has no columns for the reappear
    // delay and state.
    auto d = parse_fault("disconnect@9:data-out:reappear=300:as=fes");
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->reappear_after, std::chrono::milliseconds(300));
    EXPECT_EQ(d->reappear_as, emu::DeviceState::Fes);
}

TEST(StorageImage, CoversSectorZeroToTheHighestWrittenSectorWithZeroGaps) {
    emu::EmulatedDevice dev;  // blank storage reads 0xFF
    const std::vector<std::uint8_t> a(512, 0xA5), b(100, 0x5A);
    // The first write covers bytes 1024 to 1535, which is exactly sector 2. The second covers 5127
    // to 5226 inside sector 10, so the image must run to the end of that sector: 11 * 512 = 5632
    // bytes.
    dev.write_storage(2 * 512, a);
    dev.write_storage(10 * 512 + 7, b);  // ends inside sector 10
    // The process id in the name keeps test processes that run at the same time from using one
    // file.
    auto path = std::filesystem::temp_directory_path() /
                ("usbemu_storage_" + std::to_string(::getpid()) + ".bin");
    auto size = usbemu::write_storage_image(dev, path.string());
    ASSERT_TRUE(size) << size.error();
    EXPECT_EQ(*size, 11u * 512);
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator are needed; without them this line would
    // declare a function instead of a vector.
    std::vector<std::uint8_t> img((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    // Removed before the contents are checked, so a mismatch leaves no file behind.
    std::filesystem::remove(path);
    ASSERT_EQ(img.size(), 11u * 512);
    for (std::size_t i = 0; i < img.size(); ++i) {
        // Zero is expected wherever nothing was written, including the unwritten parts of sector
        // 10. As blank storage reads 0xFF, a gap copied from the device would fail here.
        std::uint8_t want = 0;
        if (i >= 1024 && i < 1536)
            want = 0xA5;
        else if (i >= 5127 && i < 5227)
            want = 0x5A;
        ASSERT_EQ(img[i], want) << "byte " << i;
    }

    emu::EmulatedDevice untouched;
    // The path is free again after the removal above, so the file_size check also proves that an
    // empty image still creates a file.
    size = usbemu::write_storage_image(untouched, path.string());
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, 0u) << "nothing written: an empty image";
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    std::filesystem::remove(path);
    EXPECT_FALSE(usbemu::write_storage_image(untouched, "/nonexistent-dir/x.bin"));
}

}  // namespace
