// The hardware self-test: link, then the device items one after another, each sent to the page
// as it finishes, and the report.
#pragma once

#include <string>

#include <tl/expected.hpp>

#include "core/commands.hpp"
#include "hwtest/config.hpp"
#include "hwtest/records.hpp"

namespace ostrel::hwtest {

inline constexpr std::string_view kNoDeviceSerial = "未连接";

// The report, or why the run could not start (no adb, adb not startable or hung). A missing
// device is a report with one failed item, not an error.
tl::expected<HwTestReport, std::string> run_test_suite(const AppHandle& app,
                                                       const ToolSettings& settings,
                                                       const HardwareTestOptions& options,
                                                       const HwTestConfig& config = {});

// The command: argument `options`.
CommandResult run_hw_test_suite(const CommandContext& ctx, const CommandArgs& args,
                                const HwTestConfig& config = {});

}  // namespace ostrel::hwtest
