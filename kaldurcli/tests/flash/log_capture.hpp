// A reporter that prints nothing and keeps every log line as "[TAG] text".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "process/console_lines.hpp"
#include "process/progress_reporter.hpp"

namespace kaldur::test {

// Turns a reporter's log events into lines a test can search by exact, whole-line match; other
// events are dropped. The callback holds its own reference to the shared list, so lines must stay
// declared before reporter, whose initializer copies it.
struct LogCapture {
    std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
    ProgressReporter reporter = reporter_with_callback(
        [l = lines](ProgressEvent e) {
            if (const auto* log = e.get_if<ProgressEvent::Log>()) {
                l->push_back("[" + std::string(tag_of(log->level)) + "] " + log->message);
            }
        },
        std::make_shared<GlobalProgress>());

    bool has(const std::string& line) const {
        for (const auto& l : *lines) {
            if (l == line) return true;
        }
        return false;
    }
};

}  // namespace kaldur::test
