#include "flasher/console_runner.hpp"

#include <array>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/procguard.hpp"
#include "flasher/console_parser.hpp"
#include "platform/proc_table.hpp"

namespace ostrel::flasher {

namespace {

constexpr std::size_t kConsoleChunk = 2048;
constexpr std::size_t kPipeChunk = 8192;
// How long a flasher killed after a runner failure is waited for before it is left to the
// background reaper.
constexpr std::chrono::seconds kKilledExitWait{5};

// The flasher's PID in the cell from its start until it is withdrawn: explicitly just before
// the flasher is reaped, or on whatever path leaves the runner.
class PublishedPid {
  public:
    PublishedPid(PidCell& cell, std::uint32_t pid) : cell_(cell) { cell_.set(pid); }
    ~PublishedPid() { withdraw(); }
    PublishedPid(const PublishedPid&) = delete;
    PublishedPid& operator=(const PublishedPid&) = delete;
    // Waits for a cancellation that is killing the flasher right now (it holds the cell).
    void withdraw() {
        if (!active_) return;
        active_ = false;
        cell_.set(std::nullopt);
    }

  private:
    PidCell& cell_;
    bool active_ = true;
};

// Something to wait for, with a time limit, from another thread.
class Signal {
  public:
    void set() {
        {
            std::lock_guard lock(mutex_);
            set_ = true;
        }
        cv_.notify_all();
    }
    void wait_for(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, limit, [this] { return set_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool set_ = false;
};

// Why a helper thread could not be started: the system's text when it refused.
std::string thread_error_text(const std::exception& e) {
    if (const auto* sys = dynamic_cast<const std::system_error*>(&e)) {
        return platform::os_error_text(sys->code().value());
    }
    return e.what();
}

// After a runner failure: the flasher and everything it started end, and it is reaped. The PID
// is withdrawn before the reaping, while the ID is still the flasher's.
void end_flasher(platform::ChildProcess& child, PublishedPid& published) {
    platform::kill_process_tree(child.pid());
    auto ended = child.wait_exited(std::chrono::milliseconds(kKilledExitWait));
    published.withdraw();
    if (ended && *ended) (void)child.try_wait();
    // Otherwise the handle's drop kills it again and reaps it in the background.
}

// The exit of a flasher that has ended: the PID withdrawn, then the process reaped.
tl::expected<std::int32_t, std::string> take_exit(platform::ChildProcess& child,
                                                  PublishedPid& published) {
    published.withdraw();
    auto status = child.try_wait();
    if (!status) return tl::unexpected(status.error());
    if (!*status) return tl::unexpected(std::string("no exit status"));
    return static_cast<std::int32_t>((*status)->as_code());
}

// Reads `stream` to its end and feeds every chunk to `feed`. Nothing the reading meets ends it
// early: a flasher whose output nobody reads blocks, and one stopped in the middle of a write
// leaves a half-written board. A failed read is tried again; when reads keep failing, the stream
// is closed (the flasher's writes then fail instead of blocking it) and the reading ends, so
// that only the flasher's exit is awaited.
void drain(platform::StreamReader& stream, FlashConsoleFeed& feed, std::span<char> buffer,
           const AppHandle& app, const FlasherEnvironment& env) {
    int failed = 0;
    for (;;) {
        tl::expected<std::size_t, std::string> n = 0;
        try {
            n = stream.read(buffer);
        } catch (const std::exception& e) {
            n = tl::unexpected(std::string(e.what()));
        }
        if (n && *n == 0) break;
        if (n) {
            failed = 0;
            feed.feed(std::string_view(buffer.data(), *n));
            continue;
        }
        try {
            if (failed == 0) {
                emit_flash_log(
                    app, "warn",
                    fmt::format("[Q880 Ostrel] 读取 kaldurcli 的输出出错: {}", n.error()));
            }
            if (++failed >= env.timings.read_retries) {
                emit_flash_log(app, "warn",
                               "[Q880 Ostrel] 无法继续读取 kaldurcli 的输出，此后的输出不再显示；"
                               "等待 kaldurcli 结束");
            }
        } catch (...) {
            // only the notes are lost
        }
        if (failed >= env.timings.read_retries) {
            stream.close();
            break;
        }
        std::this_thread::sleep_for(env.timings.read_retry_pause);
    }
    feed.finish();
}

}  // namespace

tl::expected<std::int32_t, RunnerFailure> run_in_pseudo_console(
    const AppHandle& app, const std::filesystem::path& program,
    const std::vector<std::string>& args, PidCell& flash_child_pid,
    const SharedFlashProgress& progress, const FlasherEnvironment& env) {
    auto not_started = [](std::string text) {
        return tl::unexpected(RunnerFailure{std::move(text), false});
    };
    auto started = [](std::string text) {
        return tl::unexpected(RunnerFailure{std::move(text), true});
    };

    auto pty = env.open_pty(env.console_size);
    if (!pty) return not_started(fmt::format("ConPTY 初始化失败: {}", pty.error()));
    auto reader = platform::StreamReader::open(std::move(pty->master));
    if (!reader) return not_started(fmt::format("读取 ConPTY 失败: {}", reader.error()));
    platform::SpawnOptions options;
    options.program = program;
    options.args = args;
    options.terminal = pty->child_side.get();
    auto child = spawn_outliving(std::move(options));
    pty->child_side.reset();  // the child holds its own; the stream ends when it lets go
    if (!child) return not_started(fmt::format("ConPTY 启动 kaldurcli 失败: {}", child.error()));
    PublishedPid published(flash_child_pid, child->pid());

    // The waiter: the flasher's exit, then the grace for what it printed last (cut short once
    // the stream has ended by itself), then the end of the reading.
    Signal stream_done;
    std::optional<std::string> wait_error;
    std::thread waiter;
    try {
        waiter = env.start_thread([&child, &stream_done, &wait_error, end = reader->end_handle(),
                                   grace = env.timings.console_grace] {
            auto ended = child->wait_exited(std::nullopt);
            if (!ended) {
                wait_error = ended.error();
            } else {
                stream_done.wait_for(grace);
            }
            end.signal();
        });
    } catch (const std::exception& e) {
        end_flasher(*child, published);
        return started(fmt::format("等待 kaldurcli 退出失败: {}", thread_error_text(e)));
    }

    // Whatever happens to the reading, the flasher is not ended here: only a cancel or its own
    // end finishes a run.
    try {
        FlashConsoleFeed feed(LineAssembler::Split::Terminal, progress, app, env.console_line_limit,
                              env.console_line_handler);
        std::array<char, kConsoleChunk> buffer;
        drain(*reader, feed, buffer, app, env);
    } catch (...) {
        // Nobody reads the console any more: hung up, so that the flasher does not block on it.
        reader->close();
    }
    stream_done.set();
    waiter.join();

    if (wait_error) {
        end_flasher(*child, published);
        return started(fmt::format("等待 kaldurcli 退出失败: {}", *wait_error));
    }
    auto code = take_exit(*child, published);
    if (!code) return started(fmt::format("等待 kaldurcli 退出失败: {}", code.error()));
    return *code;
}

void pump_child_lines(const AppHandle& app, const SharedFlashProgress& progress,
                      platform::StreamReader& stream, const FlasherEnvironment& env) {
    try {
        FlashConsoleFeed feed(LineAssembler::Split::Pipe, progress, app, env.console_line_limit,
                              env.console_line_handler);
        std::array<char, kPipeChunk> buffer;
        drain(stream, feed, buffer, app, env);
    } catch (...) {
        // Nobody reads this pipe any more: broken, so that the flasher does not block on it.
        stream.close();
    }
}

tl::expected<std::int32_t, std::string> run_flasher_piped(const AppHandle& app,
                                                          const std::filesystem::path& program,
                                                          const std::vector<std::string>& args,
                                                          PidCell& flash_child_pid,
                                                          const SharedFlashProgress& progress,
                                                          const FlasherEnvironment& env) {
    platform::SpawnOptions options;
    options.program = program;
    options.args = args;
    options.stdout_mode = platform::Stdio::Pipe;
    options.stderr_mode = platform::Stdio::Pipe;
    auto child = spawn_outliving(std::move(options));
    if (!child) return tl::unexpected(fmt::format("启动 kaldurcli 失败: {}", child.error()));
    PublishedPid published(flash_child_pid, child->pid());
    auto failed = [&](std::string text) {
        end_flasher(*child, published);
        return tl::unexpected(std::move(text));
    };

    auto out = platform::StreamReader::open(child->take_stdout());
    if (!out) return failed(fmt::format("烧录任务异常: {}", out.error()));
    auto err = platform::StreamReader::open(child->take_stderr());
    if (!err) return failed(fmt::format("烧录任务异常: {}", err.error()));

    // Two pumps, standard output first; `drained` is set once both have reached their end.
    std::mutex pumps_mutex;
    int pumps_left = 2;
    Signal drained;
    auto pump = [&](platform::StreamReader& stream) {
        return [&app, &progress, &stream, &pumps_mutex, &pumps_left, &drained, &env] {
            pump_child_lines(app, progress, stream, env);
            std::lock_guard lock(pumps_mutex);
            if (--pumps_left == 0) drained.set();
        };
    };
    std::thread out_pump, err_pump;
    auto stop_pumps = [&] {
        out->end_handle().signal();
        err->end_handle().signal();
        if (out_pump.joinable()) out_pump.join();
        if (err_pump.joinable()) err_pump.join();
    };
    try {
        out_pump = env.start_thread(pump(*out));
        err_pump = env.start_thread(pump(*err));
    } catch (const std::exception& e) {
        end_flasher(*child, published);
        stop_pumps();
        return tl::unexpected(fmt::format("烧录任务异常: {}", thread_error_text(e)));
    }

    auto ended = child->wait_exited(std::nullopt);
    if (!ended) {
        end_flasher(*child, published);
        stop_pumps();
        return tl::unexpected(fmt::format("等待 kaldurcli 结束失败: {}", ended.error()));
    }
    // Every line it printed is parsed before the outcome is decided; a pipe that something it
    // started still holds is given up after the grace.
    drained.wait_for(env.timings.console_grace);
    stop_pumps();
    auto code = take_exit(*child, published);
    if (!code) return tl::unexpected(fmt::format("等待 kaldurcli 结束失败: {}", code.error()));
    return *code;
}

}  // namespace ostrel::flasher
