// Stand-ins for kaldurcli and adb, set through the tool settings, for the flash job's and the
// scan's outcomes that the real tools cannot be made to give on demand. Their names do not
// begin with "kaldurcli", so the look for another flasher never sees them. Their behaviour is
// scripted through files in their folder; they leave traces there (arguments, start counts,
// PIDs).
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/app_state.hpp"
#include "flasher/flasher_environment.hpp"
#include "flasher_test_support.hpp"
#include "platform/proc_table.hpp"
#include "test_support.hpp"

namespace ostrel::flasher::testing {

namespace fs = std::filesystem;
using ostrel::testing::eventually;
using ostrel::testing::process_alive;
using ostrel::testing::TempDir;
using ostrel::testing::write_file;
using ostrel::testing::write_script;

inline constexpr std::string_view kFelListing =
    "Scanning USB devices...\n\nFound 1 device(s):\n\n[1] Bus 001, Port 002\n"
    "    Chip: DEVICE_MODE_FEL (0x00168100)\n    Mode: FEL (USB Boot)\n\n";
inline constexpr std::string_view kNoDeviceListing =
    "Scanning USB devices...\n\nNo devices found.\n";

class FakeTools {
  public:
    FakeTools() {
        // scan -l: lists the FEL device from the scan numbered in "fel" on (none without it);
        // "scan.sh" runs first. flash: counts its starts, keeps its PID and arguments, runs
        // "flash.sh". inspect: runs "inspect.sh".
        write_script(flasher(), R"sh(d=$(dirname "$0")
case " $* " in
*" scan -l "*)
  echo "$*" >> "$d/scan.args"
  n=$(( $(cat "$d/scan.count" 2>/dev/null || echo 0) + 1 )); echo $n > "$d/scan.count"
  [ -f "$d/scan.sh" ] && . "$d/scan.sh"
  if [ -f "$d/fel" ] && [ $n -ge "$(cat "$d/fel")" ]; then
    printf '%s' ')sh" + std::string(kFelListing) +
                                    R"sh('
  else
    printf '%s' ')sh" + std::string(kNoDeviceListing) +
                                    R"sh('
  fi
  exit 0;;
*" flash "*)
  echo started >> "$d/starts"
  echo $$ > "$d/flasher.pid"
  for a in "$@"; do printf '%s\n' "$a"; done > "$d/flash.args"
  . "$d/flash.sh";;
*" inspect "*)
  for a in "$@"; do printf '%s\n' "$a"; done > "$d/inspect.args"
  . "$d/inspect.sh";;
esac)sh");
        // devices -l: runs "devices.sh", then lists "adb.devices"; shell CMD: runs "shell.sh"
        // with $cmd set. Every call is logged.
        write_script(adb(), R"sh(d=$(dirname "$0")
echo "$*" >> "$d/adb.log"
case "$1" in
devices) [ -f "$d/devices.sh" ] && . "$d/devices.sh"
  printf 'List of devices attached\n'; cat "$d/adb.devices" 2>/dev/null; printf '\n';;
-s) cmd="$4"; [ -f "$d/shell.sh" ] && . "$d/shell.sh";;
esac)sh");
        flash_does(
            "echo '[INFO] Loading firmware: '\"$last\"\n"
            "echo '[OKAY] All partitions flashed successfully'");
    }

    fs::path flasher() const { return dir_ / "fake-flasher"; }
    fs::path adb() const { return dir_ / "fake-adb"; }
    fs::path operator/(const std::string& rel) const { return dir_ / rel; }
    const fs::path& dir() const { return dir_.path(); }

    ToolSettings settings() const { return ToolSettings{flasher(), adb(), {}}; }

    // The FEL device is listed from this scan on (1: always).
    void fel_from_scan(int n) { write_file(dir_ / "fel", std::to_string(n)); }
    // What "flash" does, as sh; "$last" is its last argument.
    void flash_does(const std::string& body) {
        write_file(dir_ / "flash.sh", "for last in \"$@\"; do :; done\n" + body + "\n");
    }
    // What "scan -l" does first, as sh.
    void scan_does(const std::string& body) { write_file(dir_ / "scan.sh", body + "\n"); }
    // What "inspect" does, as sh.
    void write_inspect(const std::string& body) { write_file(dir_ / "inspect.sh", body + "\n"); }
    void adb_lists(const std::string& lines) { write_file(dir_ / "adb.devices", lines); }
    // What "adb devices -l" does first, as sh.
    void adb_devices_does(const std::string& body) { write_file(dir_ / "devices.sh", body + "\n"); }
    // What "adb -s SER shell CMD" does, as sh; "$cmd" is CMD.
    void adb_shell_does(const std::string& body) { write_file(dir_ / "shell.sh", body + "\n"); }
    // "reboot efex" brings the FEL device that many scans later.
    void efex_brings_fel_after(int scans) {
        adb_shell_does(
            "if [ \"$cmd\" = 'reboot efex' ]; then n=$(cat \"$d/scan.count\"); "
            "echo $((n + " +
            std::to_string(scans) + ")) > \"$d/fel\"; fi");
    }

    int count(const std::string& file) const {
        std::ifstream in(dir_ / file);
        int lines = 0;
        std::string l;
        while (std::getline(in, l)) ++lines;
        return lines;
    }
    std::vector<std::string> lines(const std::string& file) const {
        std::ifstream in(dir_ / file);
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    bool has(const std::string& file) const { return fs::exists(dir_ / file); }
    // The PID a script wrote into `file`, once it is there.
    pid_t pid_in(const std::string& file) const {
        EXPECT_TRUE(eventually([&] {
            std::error_code ec;
            return fs::file_size(dir_ / file, ec) > 0 && !ec;
        }));
        pid_t pid = 0;
        std::ifstream(dir_ / file) >> pid;
        return pid;
    }

  private:
    TempDir dir_;
};

// Short pauses between the wait steps, and no other flasher unless a test says so. A listing
// runs into its deadline, and a killed one is parked, only when a test makes it hang: both
// limits leave room for a sanitizer build on a busy machine.
inline FlasherEnvironment quick_environment() {
    FlasherEnvironment env;
    env.timings.wait_step_pause = std::chrono::milliseconds(20);
    env.timings.scan_deadline = std::chrono::seconds(30);
    env.timings.scan_kill_grace = std::chrono::seconds(20);
    env.foreign_flasher = [] { return std::optional<std::string>(); };
    return env;
}

// Where tools are looked for after the settings' paths: nowhere, with an empty PATH. With a
// configured path that names no file, no tool is found (the test program's own folder, where the
// default look would start, holds the real kaldurcli).
inline DiscoveryPlaces no_discovery_places(const AppHandle&) {
    DiscoveryPlaces places;
    places.path_var = "";
    return places;
}

// Children of this process that have ended and were never reaped.
inline std::vector<std::uint32_t> zombie_children() {
    std::vector<std::uint32_t> out;
    const auto self = static_cast<std::uint32_t>(::getpid());
    for (const auto& p : platform::list_processes()) {
        if (p.ppid == self && p.ended()) out.push_back(p.pid);
    }
    return out;
}

// Nothing of a job is left: the flag, both permits, the PID cell, no unreaped child.
inline void expect_all_released(AppState& state) {
    EXPECT_FALSE(state.flashing.load());
    EXPECT_EQ(state.scan_permit.available(), 1u);
    EXPECT_EQ(state.task_permit.available(), 1u);
    EXPECT_FALSE(state.flash_child_pid->get().has_value());
    EXPECT_TRUE(eventually([] { return zombie_children().empty(); }))
        << "unreaped children: " << zombie_children().size();
}

// The payloads of one event, in order.
inline std::vector<Json> payloads(const RecordingApp& rec, std::string_view event) {
    std::vector<Json> out;
    for (const auto& [name, payload] : rec.sink->events_copy()) {
        if (name == event) out.push_back(payload);
    }
    return out;
}

inline std::vector<std::string> log_lines(const RecordingApp& rec) {
    std::vector<std::string> out;
    for (const Json& p : payloads(rec, "flash:log")) {
        out.push_back(p["level"].get<std::string>() + " " + p["line"].get<std::string>());
    }
    return out;
}

}  // namespace ostrel::flasher::testing
