/*
 * Reads the self-test options from JSON, writes items and reports as JSON, and assembles the final
 * report from the finished items. During a run each item goes out through emit_hwtest_item, and
 * the whole list later goes to build_markdown_report, so an item appears both live and in the
 * report. The counters and the Markdown table derive from that one list, while the times come from
 * a ReportClock that keeps elapsed time apart from local time.
 */
#include "hwtest/records.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.hpp"
#include "json/json_write.hpp"

namespace ostrel::hwtest {

json_read::Read<HardwareTestOptions> read_hardware_test_options(const Json& v) {
    namespace jr = json_read;
    HardwareTestOptions o;
    return jr::read_record(v, "HardwareTestOptions", o,
                           {
                               jr::optional_field("serial", o.serial, &jr::string),
                               jr::field("run_standby_test", o.run_standby_test, &jr::boolean),
                               jr::field("run_factory_diag", o.run_factory_diag, &jr::boolean),
                           });
}

Json to_json(const HwTestItem& item) {
    using json_write::field;
    using I = HwTestItem;
    return json_write::object(item, field("id", &I::id), field("name", &I::name),
                              field("status", &I::status), field("summary", &I::summary),
                              field("metrics", &I::metrics), field("raw_output", &I::raw_output),
                              field("duration_ms", &I::duration_ms));
}

Json to_json(const HwTestReport& report) {
    using json_write::field;
    using R = HwTestReport;
    return json_write::object(
        report, field("timestamp", &R::timestamp), field("device_serial", &R::device_serial),
        field("passed", &R::passed), field("warned", &R::warned), field("failed", &R::failed),
        field("skipped", &R::skipped), field("total_duration_ms", &R::total_duration_ms),
        field("items", &R::items), field("markdown", &R::markdown));
}

void emit_hwtest_item(const AppHandle& app, const HwTestItem& item) {
    try {
        app.emit(kHwTestItemEvent, to_json(item));
    } catch (...) {  // the page misses one live update; the item still goes into the report
    }
}

// Elapsed time uses the steady clock, so setting the system time during a run cannot distort it;
// the other clock serves only the timestamp.
ReportClock ReportClock::system() {
    return ReportClock{[] { return std::chrono::steady_clock::now(); },
                       [] { return std::time(nullptr); }};
}

std::string local_time_text(std::time_t t) {
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[64];
    // strftime returns the length without the terminator, 19 for a four-digit year, and 0 if the
    // text did not fit, which would give an empty string.
    const auto n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(buf, n);
}

std::uint64_t whole_ms(std::chrono::steady_clock::duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    // The cast above cuts toward zero, so 1.9 ms counts as 1. A negative duration becomes 0,
    // because the unsigned cast would turn it into a huge number.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

HwTestReport build_markdown_report(std::string device_serial,
                                   std::chrono::steady_clock::time_point started,
                                   std::vector<HwTestItem> items, const ReportClock& clock) {
    HwTestReport r;
    r.timestamp = local_time_text(clock.wall_now());
    r.device_serial = std::move(device_serial);
    // The comparison is exact and lower-case. An item with another status adds to no counter but
    // still gets its table row.
    for (const auto& item : items) {
        if (item.status == "pass") ++r.passed;
        if (item.status == "warn") ++r.warned;
        if (item.status == "fail") ++r.failed;
        if (item.status == "skip") ++r.skipped;
    }
    r.total_duration_ms = whole_ms(clock.steady_now() - started);

    std::string md = "# Q880 硬件自检报告\n\n";
    md += fmt::format("- **测试时间**: {}\n", r.timestamp);
    md += fmt::format("- **设备序列号**: `{}`\n", r.device_serial);
    md += fmt::format("- **总览**: 通过 {} / 警告 {} / 失败 {} / 跳过 {}（总耗时 {:.2f}s）\n\n",
                      r.passed, r.warned, r.failed, r.skipped,
                      static_cast<double>(r.total_duration_ms) / 1000.0);
    md += "| 检测项目 | 结果 | 摘要 | 耗时 |\n";
    md += "|---|---|---|---|\n";
    for (const auto& item : items) {
        const std::string status = ascii_upper(item.status);
        std::string summary = item.summary;
        // A '|' would end the table cell early, so "a|b" is shown as "a/b". Only this copy
        // changes; the item in the report keeps its summary.
        std::replace(summary.begin(), summary.end(), '|', '/');
        md += fmt::format("| {} | **{}** | {} | {} ms |\n", item.name, status, summary,
                          item.duration_ms);
    }
    r.markdown = std::move(md);
    // Moved last, because both loops above read the list.
    r.items = std::move(items);
    return r;
}

}  // namespace ostrel::hwtest
