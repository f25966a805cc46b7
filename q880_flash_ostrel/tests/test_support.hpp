// Small fixtures shared by the desktop back end's tests (the ostrel_test_support library).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/commands.hpp"
#include "core/host.hpp"
#include "core/worker_pool.hpp"
#include "platform/process.hpp"
#include "temp_dir.hpp"

namespace ostrel::testing {

namespace fs = std::filesystem;

using q880::testsupport::TempDir;

inline void write_file(const fs::path& p, const std::string& content, bool executable = false) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    ::chmod(p.c_str(), executable ? 0755 : 0644);
}

inline void write_script(const fs::path& p, const std::string& body) {
    write_file(p, "#!/bin/sh\n" + body + "\n", true);
}

// The whole file; empty when it cannot be read.
inline std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One line of a child's output, without its LF, read byte by byte so that nothing after it is
// taken from the pipe (a host's address, a display number); what came before the end when the
// output ends first.
inline std::string read_line(const platform::UniqueFd& fd) {
    std::string line;
    char ch;
    while (::read(fd.get(), &ch, 1) == 1 && ch != '\n') line += ch;
    return line;
}

// Whether this machine lets a test run a program in PID and mount namespaces of its own.
inline bool own_pid_namespace_possible() {
    static const bool possible = [] {
        platform::SpawnOptions o;
        o.program = "/usr/bin/unshare";
        o.args = {"-Urpf", "--mount-proc", "true"};
        auto r = platform::run_captured(o, std::chrono::seconds(10));
        return r && r->status.success();
    }();
    return possible;
}

// A shell line that waits until `file` exists: a script held at a point until the test has seen
// what it needs. It gives up after about a minute, so that a failed test leaves nothing behind.
inline std::string sh_wait_for_file(const fs::path& file) {
    return "i=0; while [ ! -e '" + file.string() +
           "' ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i+1)); done";
}

// Records events and channel messages.
class RecordingSink final : public EventSink {
  public:
    void emit_event(std::string_view event, const Json& payload) override {
        std::lock_guard lock(mutex_);
        events.emplace_back(std::string(event), payload);
    }
    void send_channel(std::uint64_t id, const Json& payload) override {
        std::lock_guard lock(mutex_);
        channel_messages.emplace_back(id, payload);
    }
    // Copies taken under the lock, for a test that looks while the code under test emits.
    std::vector<std::pair<std::string, Json>> events_copy() {
        std::lock_guard lock(mutex_);
        return events;
    }

    std::vector<std::pair<std::string, Json>> events;
    std::vector<std::pair<std::uint64_t, Json>> channel_messages;

  private:
    std::mutex mutex_;
};

// A responder whose answer can be awaited.
struct AwaitedAnswer {
    std::shared_ptr<std::promise<CommandResult>> promise =
        std::make_shared<std::promise<CommandResult>>();
    std::future<CommandResult> future = promise->get_future();
    Responder responder() {
        auto p = promise;
        return Responder([p](CommandResult r) { p->set_value(std::move(r)); });
    }
    CommandResult get() {
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            return tl::unexpected(std::string("<no answer>"));
        }
        return future.get();
    }
};

inline bool process_alive(pid_t pid) {
    // A zombie counts as gone.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// True once `pred` holds. The limit only ends a wait that has failed: it leaves room for a
// sanitizer build on a busy machine.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

}  // namespace ostrel::testing
