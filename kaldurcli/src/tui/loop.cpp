// The event loop: takes the terminal, owns App, draws a frame on every turn and
// handles one event per turn; gives the terminal back on every way out.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "tui/app.hpp"
#include "tui/bridge.hpp"
#include "tui/ui.hpp"
#include "tui/widgets/terminal.hpp"
#include "utils/terminal.hpp"

namespace kaldur::tui {

namespace {

// Background tasks on threads of their own; joined before the interface returns,
// so that a flash still running when the user leaves ends before the process does.
class ThreadTasks final : public TaskSpawner {
  public:
    explicit ThreadTasks(std::optional<FlashClock> flash_clock)
        : flash_clock_(std::move(flash_clock)) {}
    ~ThreadTasks() override { join_all(); }
    ThreadTasks(const ThreadTasks&) = delete;
    ThreadTasks& operator=(const ThreadTasks&) = delete;

    void spawn_refresh_devices(EventSender sender) override {
        spawn([sender = std::move(sender)] { refresh_devices(sender); });
    }

    void spawn_start_flash(FlashRequest request, EventSender sender) override {
        auto shared = std::make_shared<FlashRequest>(std::move(request));
        spawn([shared, sender = std::move(sender), clock = flash_clock_] {
            start_flash(std::move(*shared), sender, clock);
        });
    }

    void spawn_load_firmware(LoadRequest request, EventSender sender) override {
        spawn([request = std::move(request),
               sender = std::move(sender)] { load_requested_firmware(request, sender); },
              /*awaited=*/false);
    }

    SteadyTime now() const override { return std::chrono::steady_clock::now(); }

    // Scans and flashes end before the interface returns. A package load that
    // is still running (a file system that does not answer) is left behind:
    // the interface must end whatever it does; its answer goes nowhere.
    void join_all() {
        std::list<Task> tasks;
        {
            std::lock_guard lock(mutex_);
            tasks.swap(tasks_);
        }
        for (Task& t : tasks) {
            if (!t.thread.joinable()) continue;
            if (t.awaited || t.done->load())
                t.thread.join();
            else
                t.thread.detach();
        }
    }

  private:
    struct Task {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
        bool awaited = true;
    };

    template <typename F>
    void spawn(F body, bool awaited = true) {
        std::lock_guard lock(mutex_);
        // Finished scans are joined as new work comes, so the list stays short.
        for (auto it = tasks_.begin(); it != tasks_.end();) {
            if (it->done->load()) {
                it->thread.join();
                it = tasks_.erase(it);
            } else {
                ++it;
            }
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        tasks_.push_back(Task{std::thread([body = std::move(body), done]() mutable {
                                  try {
                                      body();
                                  } catch (...) {
                                      // A task that fails has nothing left to tell; the loop goes
                                      // on.
                                  }
                                  done->store(true);
                              }),
                              done, awaited});
    }

    std::optional<FlashClock> flash_clock_;
    std::mutex mutex_;
    std::list<Task> tasks_;
};

// The input poller's thread with its wake-up pipe.
class InputThread {
  public:
    InputThread(int fd, EventSender sender) {
        int fds[2] = {-1, -1};
        if (::pipe(fds) == 0) {
            wake_read_ = fds[0];
            wake_write_ = fds[1];
        }
        thread_ = std::thread([this, fd, sender = std::move(sender)] {
            try {
                input_poller(fd, wake_read_, sender, stop_);
            } catch (...) {
                // Without input the loop still ends through the channel's other senders.
            }
        });
    }
    ~InputThread() { stop(); }
    InputThread(const InputThread&) = delete;
    InputThread& operator=(const InputThread&) = delete;

    void stop() {
        if (!thread_.joinable()) return;
        stop_.store(true);
        if (wake_write_ >= 0) {
            const char byte = 1;
            (void)!::write(wake_write_, &byte, 1);
        }
        thread_.join();
        if (wake_read_ >= 0) ::close(wake_read_);
        if (wake_write_ >= 0) ::close(wake_write_);
        wake_read_ = wake_write_ = -1;
    }

  private:
    std::atomic<bool> stop_{false};
    int wake_read_ = -1;
    int wake_write_ = -1;
    std::thread thread_;
};

// While the interface owns the screen, what lower layers write on a standard
// error that is the terminal (the USB transport's open failures during a scan)
// would land between the cells and stay there, since only changed cells are
// redrawn. It goes nowhere for that time.
class QuietStderr {
  public:
    QuietStderr() {
        if (::isatty(STDERR_FILENO) != 1) return;
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null < 0) return;
        saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        if (saved_ >= 0 && ::dup2(null, STDERR_FILENO) < 0) {
            ::close(saved_);
            saved_ = -1;
        }
        ::close(null);
    }
    ~QuietStderr() { restore(); }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

    void restore() {
        if (saved_ < 0) return;
        (void)::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }

  private:
    int saved_ = -1;
};

tl::expected<TuiExit, std::string> run_loop(widgets::Terminal& terminal, const TuiEnvironment& env,
                                            ThreadTasks& tasks) {
    App app;
    push_log(app, LogLevel::Info, "Welcome to KaldurCLI Terminal");
    push_log(app, LogLevel::Info, "Press H for help, Q to quit");

    auto [sender, receiver] = make_channel<AppEvent>();
    InputThread input(env.input_fd, sender);
    tasks.spawn_refresh_devices(sender);

    tl::expected<TuiExit, std::string> result = TuiExit::Quit;
    for (;;) {
        if (app.status == FlashStatus::Flashing && app.flash_started_at) {
            const auto elapsed = tasks.now() - *app.flash_started_at;
            app.progress.elapsed_secs = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
        }
        if (auto drawn = terminal.draw([&app](widgets::Buffer& frame) { draw_frame(frame, app); });
            !drawn) {
            result = tl::unexpected(drawn.error());
            break;
        }
        std::optional<AppEvent> event = receiver.recv();
        if (!event) break;
        if (const auto* key = std::get_if<ev::Key>(&*event)) {
            if (!handle_key(app, key->key, sender, tasks)) break;
        } else {
            handle_flash_event(app, *event);
        }
    }
    // No more input is read once the loop is over; then the channel and App go.
    input.stop();
    if (result && app.flash_aborted) result = TuiExit::FlashAborted;
    return result;
}

}  // namespace

tl::expected<TuiExit, std::string> run_event_loop(const TuiEnvironment& environment) {
    term::set_tui_active(true);
    // A kill or a closed terminal must not leave the terminal raw, on the
    // alternate screen, with the cursor hidden.
    widgets::RestoreOnSignal on_signal;
    widgets::RawMode raw;
    if (auto r = raw.enable(environment.input_fd); !r) {
        term::set_tui_active(false);
        return tl::unexpected(r.error());
    }
    on_signal.raw_mode_on(environment.input_fd, *raw.original());
    widgets::Terminal terminal(environment.output_fd, environment.output_fd);
    on_signal.alternate_screen_on(environment.output_fd);
    if (auto r = terminal.enter_alternate_screen(); !r) {
        (void)raw.disable();
        term::set_tui_active(false);
        return tl::unexpected(r.error());
    }
    if (auto size = widgets::window_size(environment.output_fd); !size) {
        (void)raw.disable();
        (void)terminal.leave_alternate_screen();
        term::set_tui_active(false);
        return tl::unexpected(size.error());
    }

    ThreadTasks tasks(environment.flash_clock);
    QuietStderr quiet;
    tl::expected<TuiExit, std::string> result;
    try {
        result = run_loop(terminal, environment, tasks);
    } catch (const std::exception& e) {
        result = tl::unexpected(std::string(e.what()));
    } catch (...) {
        result = tl::unexpected(std::string("Terminal interface failed"));
    }

    quiet.restore();
    // Raw input off first, then the alternate screen. Both are tried whatever
    // happens, so the terminal comes back; the first failure is the one reported.
    auto raw_off = raw.disable();
    on_signal.raw_mode_off();
    auto screen_off = terminal.leave_alternate_screen();
    on_signal.alternate_screen_off();
    term::set_tui_active(false);
    if (!raw_off)
        result = tl::unexpected(raw_off.error());
    else if (!screen_off)
        result = tl::unexpected(screen_off.error());
    // A flash that is still running finishes before the interface returns.
    tasks.join_all();
    return result;
}

}  // namespace kaldur::tui
