// The contract with the real kaldurcli, run under usb-emulator: a flash run captured afresh
// through a 24 x 160 pseudo terminal must parse to the kept events (so a change to the
// flasher's printing cannot silently break the desktop), no printed line may be lost, and
// the scan listing must parse to the devices on the emulated bus.
#include <gtest/gtest.h>

#include <filesystem>

#include "cli_test_support.hpp"
#include "core/text.hpp"
#include "flash_streams.hpp"
#include "flasher/listing_parsers.hpp"
#include "flasher/output_text.hpp"

namespace ostrel::flasher::testing {
namespace {

namespace clitest = kaldur::clitest;

std::vector<std::string> emulated(const std::vector<std::string>& emulator_args,
                                  const std::vector<std::string>& backend,
                                  const std::vector<std::string>& args) {
    std::vector<std::string> all = emulator_args;
    all.emplace_back("--");
    all.push_back(clitest::kaldurcli_path().string());
    all.insert(all.end(), backend.begin(), backend.end());
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

// The non-empty lines of a text cut at LF, as the flasher printed them into a pipe.
std::vector<std::string> printed_lines(const std::string& text) {
    std::vector<std::string> out;
    for (const auto line : split_lines(text)) {
        const auto trimmed = trim_unicode(line);
        if (!trimmed.empty()) out.emplace_back(trimmed);
    }
    return out;
}

class FlashContract : public ::testing::TestWithParam<FlashRun> {
  protected:
    FlashContract() { clitest::typical(0x100).write(dir.path() / "fw.img"); }
    clitest::TempDir dir;
};

TEST_P(FlashContract, TheFlasherStillPrintsWhatTheParserExpects) {
    const FlashRun& run = GetParam();
    ASSERT_EQ(std::filesystem::file_size(dir.path() / "fw.img"), kFirmwareBytes);

    const auto fresh = clitest::run_on_terminal(
        USB_EMULATOR, emulated(run.emulator_args, {}, run.flasher_args), dir.path());
    ASSERT_EQ(fresh.exit_code, run.exit_code) << fresh.out;
    const auto lines = replay_terminal_stream(fresh.out, 4096, kFirmwareBytes);
    expect_sound_progress(lines);

    if (updating_goldens()) {
        write_text(stream_path(run), fresh.out);
        std::string jsonl;
        for (const auto& e : event_lines(lines)) jsonl += e + "\n";
        write_text(events_path(run), jsonl);
        GTEST_SKIP() << "golden stream and events of " << run.name << " rewritten";
    }
    const auto kept = replay_terminal_stream(read_text(stream_path(run)), 4096, kFirmwareBytes);
    EXPECT_EQ(timing_free_events(lines), timing_free_events(kept))
        << "kaldurcli's console output no longer parses to the kept events; if the change is "
           "meant, rerun with OSTREL_UPDATE_GOLDENS=1 and review the new events";

    // Every line the flasher prints (into pipes: no bar, no colour) is logged once, whole and
    // in order; standard error's report comes last.
    const auto piped = clitest::run_program(
        USB_EMULATOR, emulated(run.emulator_args, {}, run.flasher_args), dir.path());
    ASSERT_EQ(piped.exit_code, run.exit_code);
    std::vector<std::string> want = printed_lines(piped.out);
    for (auto& l : printed_lines(piped.err)) want.push_back(std::move(l));
    std::vector<std::string> logged;
    for (const LineEvents& l : lines) {
        for (const Json& e : l.events) {
            if (e["event"] == "flash:log") logged.push_back(e["payload"]["line"]);
        }
    }
    EXPECT_EQ(logged, want);
}

INSTANTIATE_TEST_SUITE_P(Runs, FlashContract, ::testing::ValuesIn(flash_runs()),
                         [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// scan -l

struct ScanCase {
    const char* name;
    std::vector<std::string> emulator_args;
    std::vector<std::string> modes;  // of the devices on ports 1-1 .. 1-N
};

struct Backend {
    const char* name;
    std::vector<std::string> args;
    unsigned bus;       // what the listing shows for bus 1
    bool newest_first;  // libusb lists the device attached last first
};

TEST(ScanContract, TheListingOfTheEmulatedBusParsesToItsDevices) {
    const ScanCase cases[] = {
        {"FEL", {"--devices", "1"}, {"FEL"}},
        {"FES", {"--mode", "fes"}, {"FES"}},
        {"FEL and FES", {"--device", "mode=fel", "--device", "mode=fes"}, {"FEL", "FES"}},
        {"two devices", {"--devices", "2", "--mode", "fes"}, {"FES", "FES"}},
        // The emulator always plugs a device; these machines have no USB of their own.
        {"no device", {}, {}},
    };
    const Backend backends[] = {{"libusb", {"--backend", "libusb"}, 1, true},
                                {"default", {}, 1, false}};
    clitest::TempDir dir;
    for (const Backend& b : backends) {
        for (const ScanCase& c : cases) {
            SCOPED_TRACE(std::string(b.name) + ": " + c.name);
            std::vector<std::string> args = b.args;
            args.insert(args.end(), {"scan", "-l"});
            const auto r = c.emulator_args.empty()
                               ? clitest::run_program(clitest::kaldurcli_path(), args, dir.path())
                               : clitest::run_program(
                                     USB_EMULATOR, emulated(c.emulator_args, {}, args), dir.path());
            ASSERT_EQ(r.exit_code, 0) << r.err;
            // As the scan hands it over: standard output, a line break, standard error.
            const auto devices = parse_scan_output(r.out + "\n" + r.err);
            ASSERT_EQ(devices.size(), c.modes.size()) << r.out;
            for (std::size_t i = 0; i < devices.size(); ++i) {
                const std::size_t plugged = b.newest_first ? devices.size() - 1 - i : i;
                EXPECT_EQ(devices[i].index, i);
                EXPECT_EQ(devices[i].mode, c.modes[plugged]);
                EXPECT_EQ(devices[i].bus, b.bus);
                EXPECT_EQ(devices[i].port, plugged + 1);
                EXPECT_TRUE(devices[i].summary.starts_with("[" + std::to_string(i + 1) + "] Bus "))
                    << devices[i].summary;
                EXPECT_NE(devices[i].summary.find(" | Chip: "), std::string::npos);
            }
        }
    }
}

}  // namespace
}  // namespace ostrel::flasher::testing
