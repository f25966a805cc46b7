// What the flash job, the scan, the inspection and their child runners take from outside: the
// timings and the few system services a test replaces (where the tools are looked for, the pseudo
// terminal, the look for another flasher, the end of a listing child, the start of helper
// threads, the console line handler). The defaults are the product's.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "core/procguard.hpp"
#include "core/tool_discovery.hpp"
#include "flasher/console_parser.hpp"
#include "platform/pty.hpp"

namespace ostrel::flasher {

struct FlasherTimings {
    // A listing child of a scan may run this long...
    std::chrono::milliseconds scan_deadline{5000};
    // ...is checked for another flasher that began to flash this often...
    std::chrono::milliseconds scan_watch_period{250};
    // ...and once told to end, is given this long before it is parked.
    std::chrono::milliseconds scan_kill_grace{2000};
    // The pause before each of the 15 scans that wait for the download mode.
    std::chrono::milliseconds wait_step_pause{1000};
    // How long the console is still read after the flasher has ended.
    std::chrono::milliseconds console_grace{300};
    // adb's "reboot efex" may take this long; adb never times out by itself.
    std::chrono::milliseconds efex_switch_limit{15000};
    // How often a job that waits for adb's "reboot efex" looks for a cancel.
    std::chrono::milliseconds cancel_poll{100};
    // After a failed read of the flasher's output, the pause before the next try...
    std::chrono::milliseconds read_retry_pause{50};
    // ...and the failed reads in a row after which the output is given up (the console hung up,
    // so that the flasher's writes fail instead of blocking it) and only its exit is awaited.
    int read_retries = 20;
};

// Starts a helper thread; may throw std::system_error as std::thread does.
using ThreadStarter = std::function<std::thread(std::function<void()>)>;

struct FlasherEnvironment {
    FlasherTimings timings;
    // Where kaldurcli and adb are looked for after the paths in the settings.
    std::function<DiscoveryPlaces(const AppHandle&)> discovery_places = [](const AppHandle& app) {
        return DiscoveryPlaces::current(&app);
    };
    std::optional<std::filesystem::path> find_flasher(const AppHandle& app,
                                                      const ToolSettings& settings) const {
        return find_tool(Tool::CliFlasher, settings.kaldurcli_path, discovery_places(app));
    }
    std::optional<std::filesystem::path> find_adb(const AppHandle& app,
                                                  const ToolSettings& settings) const {
        return find_tool(Tool::Adb, settings.adb_path, discovery_places(app));
    }
    platform::TerminalSize console_size{24, 160};
    platform::PseudoTerminalFactory open_pty = platform::open_pseudo_terminal;
    // A description of another kaldurcli run that is flashing, or none.
    std::function<std::optional<std::string>()> foreign_flasher = [] {
        return detect_foreign_flasher();
    };
    // Asks a listing child to end; false when the request failed.
    std::function<bool(GuardedChild&)> terminate_scan_child = [](GuardedChild& child) {
        return child.kill();
    };
    ThreadStarter start_thread = [](std::function<void()> body) {
        return std::thread(std::move(body));
    };
    // The longest console line kept, and what turns a console line into events.
    std::size_t console_line_limit = kConsoleLineLimit;
    ConsoleLineHandler console_line_handler = handle_flash_line;
};

}  // namespace ostrel::flasher
