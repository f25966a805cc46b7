// The listing children of a device scan ("kaldurcli scan -l", "adb devices -l"): each runs
// registered with the child-process guard, at most the scan deadline long, and gives way at
// once when another flasher begins to flash. A child that will not end is parked, so that
// later scans see it and stand aside.
#pragma once

#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "flasher/flasher_environment.hpp"
#include "platform/process.hpp"

namespace ostrel::flasher {

// How the wait for one listing child ended.
struct ScanWaitOutcome {
    enum class Kind { Finished, TimedOut, ForeignFlash };
    Kind kind = Kind::Finished;
    std::string out;      // Finished: what it printed on standard output...
    std::string err;      // ...and on standard error
    std::string foreign;  // ForeignFlash: the other flasher's description
};

// Runs the listing commands side by side (standard input /dev/null, both outputs piped) and
// gives, per command in order, its text (standard output, a line feed, standard error, each
// decoded as UTF-8 with U+FFFD for invalid sequences; the exit code plays no part) or a failure
// message: "启动失败: {}", "扫描超时（{} 秒），已结束扫描进程" or "扫描已中止：{} 开始烧录".
std::vector<tl::expected<std::string, std::string>> run_scan_children(
    std::vector<platform::SpawnOptions> commands, const FlasherEnvironment& env);

tl::expected<std::string, std::string> run_scan_child(platform::SpawnOptions command,
                                                      const FlasherEnvironment& env);

}  // namespace ostrel::flasher
