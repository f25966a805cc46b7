/*
 * Runs the hardware self-test over adb and answers a page command with the report.
 * run_hw_test_suite reads the options and copies the settings; run_test_suite then finds adb,
 * lists the devices, judges the link and runs the device items through one shell bound to the
 * chosen serial. The link has to come first, because without its serial the report ends there.
 */
#include "hwtest/suite.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "hwtest/adb_shell.hpp"
#include "hwtest/items.hpp"

namespace ostrel::hwtest {

tl::expected<HwTestReport, std::string> run_test_suite(const AppHandle& app,
                                                       const ToolSettings& settings,
                                                       const HardwareTestOptions& options,
                                                       const HwTestConfig& config) {
    // Taken before the search for adb, so the total includes it. It must come from config.clock,
    // since build_markdown_report subtracts it from that same clock.
    const auto started = config.clock.steady_now();
    const auto adb_path = config.find_adb_for(app, settings);
    if (!adb_path) return tl::unexpected(std::string("未找到 adb.exe，无法运行硬件自检"));
    const std::string adb = path_text(*adb_path);

    std::vector<HwTestItem> items;
    auto report = [&](HwTestItem item) {
        // Sent before it is stored, because the next line moves the item away.
        emit_hwtest_item(app, item);
        items.push_back(std::move(item));
    };

    const auto link_start = std::chrono::steady_clock::now();
    auto listing = adb_list_devices(adb, config.listing_timeout);
    if (!listing) return tl::unexpected(fmt::format("无法启动 adb: {}", listing.error()));
    const auto link_took = std::chrono::steady_clock::now() - link_start;
    auto link = judge_adb_link(*listing, options.serial, whole_ms(link_took));
    report(make_item(kAdbLink, std::move(link.judgement),
                     std::chrono::steady_clock::now() - link_start));
    if (!link.serial) {
        return build_markdown_report(std::string(kNoDeviceSerial), started, std::move(items),
                                     config.clock);
    }

    const std::optional<std::string> serial = link.serial;
    // The shell holds adb and serial by reference, so it must not be kept beyond this call.
    const DeviceShell shell = [&](const std::string& command, std::uint64_t timeout_secs) {
        return adb_shell(adb, serial, command, timeout_secs);
    };
    const ItemTimings& t = config.items;
    report(run_memory_item(shell, t));
    report(run_display_item(shell, t));
    if (options.run_standby_test) report(run_standby_item(shell, t));
    report(run_sdcard_item(shell, t));
    if (options.run_factory_diag) report(run_factory_item(shell, t));
    // This item may yield nothing; then it is neither sent nor counted.
    if (auto mp4 = run_mp4_item(shell, t)) report(std::move(*mp4));
    return build_markdown_report(*link.serial, started, std::move(items), config.clock);
}

CommandResult run_hw_test_suite(const CommandContext& ctx, const CommandArgs& args,
                                const HwTestConfig& config) {
    auto options = args.required<HardwareTestOptions>("options", read_hardware_test_options);
    if (!options) return tl::unexpected(options.error());
    // The run works on its own copy, so settings changed meanwhile do not affect it.
    const ToolSettings settings = ctx.state.tool_settings.copy();
    return as_answer(run_test_suite(ctx.app, settings, *options, config));
}

}  // namespace ostrel::hwtest
