/*
 * Describes the flash runs the tests share and supplies the checks applied to their replayed
 * events. A run's name selects its golden stream and its golden events, while its argument lists
 * and exit code let the same run be repeated under the emulator. Replayed lines pass through two
 * helpers: one strips what varies with timing so that two captures can be compared, the other
 * tests the progress values that the first leaves out.
 */
#include "flash_streams.hpp"

#include <gtest/gtest.h>

namespace ostrel::flasher::testing {

const std::vector<FlashRun>& flash_runs() {
    // Short waits on the emulated side: U-Boot's device is back 100 ms after its start, DRAM
    // init is done at the first poll.
    static const std::vector<FlashRun> runs = {
        {"flash_fel",
         {"--reenum-delay", "100", "--dram-polls", "1"},
         {"flash", "-m", "full_erase", "-V", "true", "-a", "reboot", "fw.img"},
         0},
        // Request 41 is the second 64 KiB chunk of the partition "boot" in FES mode.
        {"flash_unplug",
         {"--reenum-delay", "100", "--dram-polls", "1", "--fault", "disconnect@41:data-out"},
         {"flash", "-m", "full_erase", "-V", "true", "-a", "reboot", "fw.img"},
         1},
        {"flash_fes",
         {"--mode", "fes"},
         {"flash", "-m", "full_erase", "-V", "true", "-a", "poweroff", "fw.img"},
         0},
    };
    return runs;
}

std::filesystem::path stream_path(const FlashRun& run) {
    return std::filesystem::path(OSTREL_FLASHER_GOLDEN_DIR) / (std::string(run.name) + ".pty");
}

std::filesystem::path events_path(const FlashRun& run) {
    return std::filesystem::path(OSTREL_FLASHER_GOLDEN_DIR) /
           (std::string(run.name) + ".events.jsonl");
}

std::vector<std::string> timing_free_events(const std::vector<LineEvents>& lines) {
    std::vector<std::string> out;
    for (const LineEvents& l : lines) {
        if (l.bar()) continue;
        // Iterates by value because keys are erased below; the caller's events must stay whole for
        // its later checks.
        for (Json e : l.events) {
            if (e["event"] == "flash:progress") {
                // Snapshots of ordinary lines lose these keys too, since they can carry values
                // left by the last bar redraw before them.
                for (const char* key : {"percent", "elapsed_text", "transferred_bytes"}) {
                    e["payload"].erase(key);
                }
            }
            out.push_back(e.dump());
        }
    }
    return out;
}

void expect_sound_progress(const std::vector<LineEvents>& lines) {
    // Carried across all lines, so a drop between two stages is caught as well as one within a
    // bar. Equal values are allowed: 40, 40, 41 passes, 41, 40 does not.
    int last = 0;
    std::size_t bars = 0;
    for (const LineEvents& l : lines) {
        for (const Json& e : l.events) {
            if (e["event"] != "flash:progress") continue;
            const Json& p = e["payload"];
            const int percent = p["percent"].get<int>();
            EXPECT_GE(percent, last) << "percent went down at: " << l.line;
            EXPECT_LE(percent, 100);
            last = percent;
            // Snapshots made from console lines stay active with success null, even when the stage
            // is already "done".
            EXPECT_TRUE(p["active"].get<bool>());
            EXPECT_TRUE(p["success"].is_null());
            if (l.bar()) {
                ++bars;
                EXPECT_TRUE(p["elapsed_text"].is_string()) << l.line;
                EXPECT_NE(p["stage_label"].get<std::string>().find("%)"), std::string::npos);
            }
        }
    }
    // Without this, a stream whose bars were no longer recognised would skip the bar checks above
    // and still pass.
    EXPECT_GT(bars, 0u) << "no progress-bar line was recognised";
}

}  // namespace ostrel::flasher::testing
