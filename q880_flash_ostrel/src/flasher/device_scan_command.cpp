/*
 * Builds one picture of the connected devices by running the flasher's and adb's listing commands
 * as child processes and parsing what they print. A command request enters through
 * scan_connected_devices, which answers "paused" or "busy" at once when a scan can't run now;
 * scan_devices_future acquires the same permit without a busy answer. Both lead to scan_devices,
 * which takes no permit itself, so a caller has to hold it for the whole call.
 */
#include "flasher/device_scan_command.hpp"

#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "core/procguard.hpp"
#include "core/text.hpp"
#include "core/tool_discovery.hpp"
#include "flasher/listing_parsers.hpp"
#include "flasher/scan_child.hpp"

namespace ostrel::flasher {

namespace {

// Scans' answers other than "ok".
constexpr std::string_view kPaused = "paused";
constexpr std::string_view kBusy = "busy";

std::string foreign_flash_reason(const std::string& description) {
    return fmt::format("检测到 {} 正在烧录", description);
}

// One listing's devices and raw text: parsed from its child's text (`next` when the tool was
// found), or none with the reason.
template <class Parse>
auto read_listing(bool found, std::string_view tool,
                  std::vector<tl::expected<std::string, std::string>>::iterator& next,
                  Parse parse) {
    using Devices = decltype(parse(std::string_view()));
    // `next` stays put here because a tool that was not found had no child. With only adb found,
    // `results` has one entry, and the adb call must still find it at the beginning.
    if (!found) return std::pair(Devices(), fmt::format("未找到 {}.exe", tool));
    const auto& r = *next++;
    // A failed child uses up its entry too; its error takes the place of the raw text and the
    // device list stays empty.
    if (!r) return std::pair(Devices(), fmt::format("{} {}", tool, r.error()));
    return std::pair(parse(*r), std::string(trim_unicode(*r)));
}

}  // namespace

platform::SpawnOptions fel_listing_command(const std::filesystem::path& flasher,
                                           std::string_view backend) {
    platform::SpawnOptions o;
    o.program = flasher;
    // The option goes before the subcommand: "auto" or an empty name gives `scan -l`, while a name
    // such as "x" gives `--backend x scan -l`.
    if (!backend.empty() && backend != "auto") o.args = {"--backend", std::string(backend)};
    o.args.insert(o.args.end(), {"scan", "-l"});
    return o;
}

platform::SpawnOptions adb_listing_command(const std::filesystem::path& adb) {
    platform::SpawnOptions o;
    o.program = adb;
    o.args = {"devices", "-l"};
    return o;
}

DeviceScan scan_devices(const AppHandle& app, const ToolSettings& settings,
                        std::string_view backend, const FlasherEnvironment& env) {
    if (auto parked = parked_scan_child_pid()) {
        return skipped_scan(&app, settings, std::string(kPaused),
                            fmt::format("上一次扫描进程 (PID {}) 被结束后仍未退出", *parked));
    }
    if (auto foreign = env.foreign_flasher()) {
        return skipped_scan(&app, settings, std::string(kPaused), foreign_flash_reason(*foreign));
    }
    const auto flasher = env.find_flasher(app, settings);
    const auto adb = env.find_adb(app, settings);

    // The flasher's command goes first, the order in which read_listing later takes the results.
    std::vector<platform::SpawnOptions> commands;
    if (flasher) commands.push_back(fel_listing_command(*flasher, backend));
    if (adb) commands.push_back(adb_listing_command(*adb));
    auto results = run_scan_children(std::move(commands), env);

    // A listing cut short because another flasher began to flash: no devices from this scan.
    if (auto foreign = env.foreign_flasher()) {
        return skipped_scan(&app, settings, std::string(kPaused), foreign_flash_reason(*foreign));
    }

    DeviceScan scan;
    scan.kaldurcli_available = flasher.has_value();
    scan.adb_available = adb.has_value();
    // Stays "ok" even when a tool is missing or its listing failed; the reason is then in that
    // tool's raw text.
    scan.scan_status = "ok";
    auto next = results.begin();
    std::tie(scan.fel_devices, scan.raw_fel) =
        read_listing(flasher.has_value(), "kaldurcli", next, parse_scan_output);
    std::tie(scan.adb_devices, scan.raw_adb) =
        read_listing(adb.has_value(), "adb", next, parse_adb_devices);
    return scan;
}

DeviceScan scan_devices_future(const AppHandle& app, const ToolSettings& settings, AppState& state,
                               std::string_view backend, const FlasherEnvironment& env) {
    // Held until the scan has returned, so scans that take this permit share its limit.
    auto permit = state.scan_permit.acquire();
    return scan_devices(app, settings, backend, env);
}

CommandResult scan_connected_devices(const CommandContext& ctx, const CommandArgs& args,
                                     const FlasherEnvironment& env) {
    // The name becomes the flasher's argument: a NUL byte would cut it short.
    auto backend = args.optional<std::string>("backend", json_read::os_string);
    if (!backend) return tl::unexpected(backend.error());
    const ToolSettings settings = ctx.state.tool_settings.copy();
    // A request without a backend becomes "auto", which adds no option to the flasher's command.
    const std::string name = backend->value_or("auto");
    if (ctx.state.flashing.load()) {
        return to_json(skipped_scan(&ctx.app, settings, std::string(kPaused), "本机正在烧录"));
    }
    auto permit = ctx.state.scan_permit.try_acquire();
    if (!permit) {
        return to_json(
            skipped_scan(&ctx.app, settings, std::string(kBusy), "上一次设备扫描仍在进行"));
    }
    return to_json(scan_devices(ctx.app, settings, name, env));
}

}  // namespace ostrel::flasher
