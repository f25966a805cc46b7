// What the self-test and the device actions take from outside: time limits and how adb is
// found. The defaults are the product's; tests shorten the limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "core/host.hpp"
#include "core/tool_settings.hpp"
#include "hwtest/items.hpp"
#include "hwtest/records.hpp"

namespace ostrel::hwtest {

struct HwTestConfig {
    ItemTimings items;
    // `adb devices -l` at the start of a self-test; a hung adb is killed then.
    std::chrono::seconds listing_timeout{10};
    std::uint64_t action_timeout_secs = 8;
    // None: find_adb with the settings' adb path.
    std::function<std::optional<std::filesystem::path>(const AppHandle&, const ToolSettings&)>
        locate_adb;
    ReportClock clock = ReportClock::system();

    std::optional<std::filesystem::path> find_adb_for(const AppHandle& app,
                                                      const ToolSettings& settings) const;
};

}  // namespace ostrel::hwtest
