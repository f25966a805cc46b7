// The self-test's records: the command's options, one finished item (the payload of
// `hwtest:item`), the report with its Markdown text.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/host.hpp"
#include "json/json.hpp"
#include "json/json_read.hpp"

namespace ostrel::hwtest {

struct HardwareTestOptions {
    std::optional<std::string> serial;
    bool run_standby_test = false;
    bool run_factory_diag = false;
};

// An object (serial optional or null, both booleans required, other keys ignored, a key given
// twice refused) or an array of exactly the three values in that order.
json_read::Read<HardwareTestOptions> read_hardware_test_options(const Json& v);

struct HwTestItem {
    std::string id;
    std::string name;
    std::string status;  // "pass", "warn", "fail" or "skip"
    std::string summary;
    std::vector<std::string> metrics;
    std::string raw_output;
    std::uint64_t duration_ms = 0;
};

struct HwTestReport {
    std::string timestamp;  // local time, "%Y-%m-%d %H:%M:%S"
    std::string device_serial;
    std::uint64_t passed = 0;
    std::uint64_t warned = 0;
    std::uint64_t failed = 0;
    std::uint64_t skipped = 0;
    std::uint64_t total_duration_ms = 0;
    std::vector<HwTestItem> items;
    std::string markdown;
};

Json to_json(const HwTestItem& item);
Json to_json(const HwTestReport& report);

inline constexpr std::string_view kHwTestItemEvent = "hwtest:item";

// Sends a finished item to the page; a failure to send is dropped, the run goes on.
void emit_hwtest_item(const AppHandle& app, const HwTestItem& item);

// Where the report reads the time: the elapsed run time and the local wall-clock time.
struct ReportClock {
    std::function<std::chrono::steady_clock::time_point()> steady_now;
    std::function<std::time_t()> wall_now;
    static ReportClock system();
};

std::string local_time_text(std::time_t t);

// Counts the items by their exact status, measures the run from `started`, stamps the local
// time and writes the Markdown text. Cannot fail.
HwTestReport build_markdown_report(std::string device_serial,
                                   std::chrono::steady_clock::time_point started,
                                   std::vector<HwTestItem> items,
                                   const ReportClock& clock = ReportClock::system());

std::uint64_t whole_ms(std::chrono::steady_clock::duration d);

}  // namespace ostrel::hwtest
