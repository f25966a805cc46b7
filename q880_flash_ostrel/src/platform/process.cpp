/*
 * Starts child programs, waits for them, captures their output and reaps the ones their owner lets
 * go. A spawn prepares arguments, pipes and settings before the fork, and the child then reports a
 * failed setup or exec through a close-on-exec pipe, so the caller gets an error instead of a
 * child that dies at once. Two threads that run as long as the process support this: one forks the
 * children that must die with their parent, the other reaps children whose handle was destroyed
 * unreaped. A child's PID is signalled only while it has not been reaped, because afterwards the
 * system may give the ID to another process.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace ostrel::platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
}

int UniqueFd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

// The old descriptor is closed before the new one is stored, so `fd` must not be the one already
// held: it would be kept after its close.
void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

std::string os_error_text(int err) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    return fmt::format("{} (os error {})", text, err);
}

namespace {

// Runs jobs on one thread that lives as long as the process. PR_SET_PDEATHSIG fires when the
// thread that forked ends, not the process, so kill-with-parent children are forked here.
class SpawnThread {
  public:
    static SpawnThread& instance() {
        static SpawnThread* s = new SpawnThread();  // never destroyed: the thread outlives main
        return *s;
    }

    // Queues the job and blocks until it has run, which is why the queued lambda may refer to this
    // frame's `job` and `done`. A job must not call run() itself: it would wait for the one thread
    // that works through the queue.
    void run(const std::function<void()>& job) {
        std::promise<void> done;
        auto fut = done.get_future();
        {
            std::lock_guard lock(mutex_);
            queue_.push_back([&] {
                job();
                done.set_value();
            });
        }
        cv_.notify_one();
        fut.wait();
    }

  private:
    SpawnThread() {
        std::thread([this] { loop(); }).detach();
    }

    void loop() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                // The condition is tested before sleeping too, so a job queued before the thread
                // got here is not missed.
                cv_.wait(lock, [this] { return !queue_.empty(); });
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            // Run after the lock is released, so other callers can queue jobs meanwhile.
            job();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
};

// The one thread that waits for let-go children: it polls their readiness descriptors together
// and runs each watch's check when its descriptor is ready (every kUnwatchableCheckMs for a
// watch without one). Started at the first watch; when it cannot be started, the next watch
// tries again.
class ExitWatcher {
  public:
    static ExitWatcher& instance() {
        static ExitWatcher* w = new ExitWatcher();  // never destroyed: the thread outlives main
        return *w;
    }

    // Adds a watch and wakes the thread, which may be asleep in a poll that does not include the
    // new descriptor. `check` runs on the watcher's thread and returns true once the watch can be
    // dropped; until then it may be called many times.
    void watch(UniqueFd ready, std::function<bool()> check) {
        std::lock_guard lock(mutex_);
        // Shared ownership lets the loop work on a copy of the list while this vector grows or
        // moves its elements.
        watches_.push_back(std::make_shared<Watch>(Watch{std::move(ready), std::move(check)}));
        if (!started_) start();
        if (started_) {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
        }
    }

  private:
    static constexpr int kUnwatchableCheckMs = 100;

    struct Watch {
        UniqueFd ready;
        std::function<bool()> check;
    };

    // Under the lock.
    void start() {
        // The eventfd may remain from an earlier try whose thread could not be started; it is then
        // used again.
        if (!wake_) wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!wake_) return;
        try {
            std::thread([this] { loop(); }).detach();
            started_ = true;
        } catch (const std::system_error&) {
            // the watches wait for the next one
        }
    }

    void loop() {
        for (;;) {
            std::vector<std::shared_ptr<Watch>> watches;
            {
                std::lock_guard lock(mutex_);
                // A copy taken under the lock, so that neither the poll nor the checks hold it. A
                // watch added later shows up in the next round, which its write to wake_ brings
                // about.
                watches = watches_;
            }
            std::vector<pollfd> fds{{wake_.get(), POLLIN, 0}};
            bool unwatchable = false;
            for (const auto& w : watches) {
                fds.push_back({w->ready.get(), POLLIN, 0});  // -1: ignored by poll
                unwatchable = unwatchable || !w->ready;
            }
            // One watch without a descriptor puts the whole poll on a timeout; otherwise it sleeps
            // until a descriptor is ready.
            if (::poll(fds.data(), fds.size(), unwatchable ? kUnwatchableCheckMs : -1) < 0) {
                continue;  // EINTR; nothing else can fail with these descriptors
            }
            if (fds[0].revents != 0) {
                // Reading sets the eventfd's counter back to 0. Left unread, it would make each
                // following poll return at once.
                std::uint64_t count;
                [[maybe_unused]] auto n = ::read(wake_.get(), &count, sizeof count);
            }
            // The checks run without the lock: they may let further children go.
            std::vector<std::shared_ptr<Watch>> done;
            for (std::size_t i = 0; i < watches.size(); ++i) {
                // Slot 0 of fds is the wake descriptor, so the watch at index i has its result at
                // i + 1: the first watch is at fds[1].
                const bool due = !watches[i]->ready || fds[i + 1].revents != 0;
                if (due && watches[i]->check()) done.push_back(watches[i]);
            }
            if (done.empty()) continue;
            std::lock_guard lock(mutex_);
            // Finished watches are found by pointer and not by index, because watches_ may have
            // changed since the copy was made.
            std::erase_if(watches_, [&](const std::shared_ptr<Watch>& w) {
                return std::find(done.begin(), done.end(), w) != done.end();
            });
        }
    }

    std::mutex mutex_;
    UniqueFd wake_;
    bool started_ = false;
    std::vector<std::shared_ptr<Watch>> watches_;
};

// The system ends each of these texts at its first NUL byte: the child would run another program,
// get other arguments or start in another folder than the caller named.
std::optional<std::string> nul_in_command(const std::filesystem::path& program,
                                          const std::vector<std::string>& args,
                                          const std::optional<std::filesystem::path>& cwd) {
    auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
    const bool found = has_nul(program.native()) || (cwd && has_nul(cwd->native())) ||
                       std::any_of(args.begin(), args.end(), has_nul);
    if (!found) return std::nullopt;
    return std::string(kNulInCommandText);
}

bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
    int fds[2];
    // Setting close-on-exec as part of the creation leaves no moment in which a fork on another
    // thread could pass the pipe on to its own child.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return true;
}

// A new program starts with no blocked signal and every disposition at its default.
// Async-signal-safe.
void reset_signals() {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        // The system lets no process change these two.
        if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
    }
}

// What the child needs between fork and exec, as plain values worked out beforehand, since the
// child must not allocate memory. A stream of -1 is inherited, a terminal of -1 means none, and a
// null cwd keeps the parent's folder.
struct ChildSetup {
    int in_fd = -1, out_fd = -1, err_fd = -1;
    int terminal = -1;
    bool new_group = false;
    bool kill_with_parent = false;
    bool ignore_hangup = false;
    pid_t parent = 0;
    const char* cwd = nullptr;
    int report_fd = -1;
};

[[noreturn]] void report_and_exit(int report_fd) {
    // Saved first, because write may change errno. The parent recognises a failure by receiving
    // exactly this one int.
    int e = errno;
    [[maybe_unused]] auto n = write(report_fd, &e, sizeof e);
    _exit(127);
}

// Only async-signal-safe calls from here to exec: the parent may have many threads.
[[noreturn]] void exec_child(const char* program, char* const* argv, const ChildSetup& setup) {
    // The reset has to come before SIGHUP is ignored, or it would undo that. An ignored signal
    // stays ignored across exec, whereas a handler would not survive it.
    reset_signals();
    if (setup.ignore_hangup) {
        struct sigaction ign {};
        ign.sa_handler = SIG_IGN;
        sigaction(SIGHUP, &ign, nullptr);
    }
    if (setup.terminal >= 0) {
        // A session of its own with the terminal as its controlling terminal and standard
        // streams; the session leader leads its process group too.
        if (login_tty(setup.terminal) != 0) report_and_exit(setup.report_fd);
    } else if (setup.new_group) {
        // Puts the child into a new group whose ID is its own PID, which is what killpg(pid_)
        // relies on later.
        setpgid(0, 0);
    }
    if (setup.kill_with_parent) {
        // The request covers only a parent that ends after it. setup.parent was recorded before
        // the fork, so a different getppid() shows that the parent ended in between, when no
        // signal would come any more.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != setup.parent) _exit(127);  // parent already gone
    }
    // With a terminal, login_tty has already set up the three streams, so the loop below has
    // nothing to copy.
    const int in_fd = setup.terminal >= 0 ? -1 : setup.in_fd;
    const int out_fd = setup.terminal >= 0 ? -1 : setup.out_fd;
    const int err_fd = setup.terminal >= 0 ? -1 : setup.err_fd;
    const int report_fd = setup.report_fd;
    const char* cwd = setup.cwd;
    const int targets[3] = {0, 1, 2};
    const int sources[3] = {in_fd, out_fd, err_fd};
    for (int i = 0; i < 3; ++i) {
        if (sources[i] < 0) continue;
        // dup2 onto the same number does nothing and would leave close-on-exec set, so the flag is
        // cleared by hand. A real copy made by dup2 starts without the flag.
        if (sources[i] == targets[i]) {
            fcntl(targets[i], F_SETFD, 0);
        } else if (dup2(sources[i], targets[i]) < 0) {
            report_and_exit(report_fd);
        }
    }
    // Descriptors that libraries opened without close-on-exec must not leak into the child.
    syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
    // The report pipe still works here: marked descriptors close only when exec succeeds, and that
    // close tells spawn of the success. As the folder changes before execv, a relative program
    // path is looked up from the new folder.
    if (cwd != nullptr && chdir(cwd) != 0) report_and_exit(report_fd);
    execv(program, argv);
    report_and_exit(report_fd);
}

}  // namespace

// Returns only on failure, with the reason as text. By then the signal handlers are at their
// defaults and the signal mask is empty for the caller as well.
std::string replace_process(const std::filesystem::path& program,
                            const std::vector<std::string>& args) {
    if (auto nul = nul_in_command(program, args, std::nullopt)) return *nul;
    std::vector<std::string> strings{program.string()};
    strings.insert(strings.end(), args.begin(), args.end());
    // argv points into `strings`, which must not grow from here on: a reallocation would leave the
    // pointers dangling.
    std::vector<char*> argv;
    for (auto& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    // Whatever this process had open stays here.
    syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
    reset_signals();
    execv(argv[0], argv.data());
    return os_error_text(errno);
}

// Returns once the child has either started its program or failed to. The order is fixed: pipes
// and argument pointers before the fork, the child's ends closed after it, then the read that
// tells success from failure.
tl::expected<ChildProcess, std::string> ChildProcess::spawn(const SpawnOptions& options) {
    if (auto nul = nul_in_command(options.program, options.args, options.working_dir)) {
        return tl::unexpected(*nul);
    }
    std::vector<std::string> strings;
    strings.reserve(options.args.size() + 1);
    strings.push_back(options.program.string());
    for (const auto& a : options.args) strings.push_back(a);
    std::vector<char*> argv;
    for (auto& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    const std::string cwd = options.working_dir ? options.working_dir->string() : std::string();

    UniqueFd null_fd;
    // Opened at the first need and shared by the streams that ask for it; the parent's copy closes
    // when spawn returns.
    auto need_null = [&] {
        if (!null_fd) null_fd.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
        return null_fd.get();
    };
    UniqueFd in_parent, in_child, out_parent, out_child, err_parent, err_child;
    // The child's end of one standard stream (-1: inherited); a pipe's other end stays here.
    auto wire = [&](Stdio mode, bool child_reads, UniqueFd& parent_end,
                    UniqueFd& child_end) -> tl::expected<int, std::string> {
        switch (mode) {
            case Stdio::Null:
                return need_null();
            case Stdio::Pipe:
                if (!(child_reads ? make_pipe(child_end, parent_end)
                                  : make_pipe(parent_end, child_end))) {
                    return tl::unexpected(os_error_text(errno));
                }
                return child_end.get();
            case Stdio::Inherit:
                break;
        }
        return -1;
    };
    int in_fd = -1, out_fd = -1, err_fd = -1;
    // A terminal child gets the terminal as all three streams.
    if (options.terminal < 0) {
        auto in = wire(options.stdin_mode, true, in_parent, in_child);
        if (!in) return tl::unexpected(in.error());
        auto out = wire(options.stdout_mode, false, out_parent, out_child);
        if (!out) return tl::unexpected(out.error());
        auto err = wire(options.stderr_mode, false, err_parent, err_child);
        if (!err) return tl::unexpected(err.error());
        in_fd = *in;
        out_fd = *out;
        err_fd = *err;
    }
    UniqueFd report_read, report_write;
    // Made even if no stream is piped: its write end closing without data is how a successful exec
    // is recognised.
    if (!make_pipe(report_read, report_write)) return tl::unexpected(os_error_text(errno));

    ChildSetup setup;
    setup.in_fd = in_fd;
    setup.out_fd = out_fd;
    setup.err_fd = err_fd;
    setup.terminal = options.terminal;
    setup.new_group = options.new_process_group;
    setup.kill_with_parent = options.kill_with_parent;
    setup.ignore_hangup = options.ignore_hangup;
    setup.cwd = cwd.empty() ? nullptr : cwd.c_str();
    setup.report_fd = report_write.get();
    pid_t pid = -1;
    int fork_errno = 0;
    auto do_fork = [&] {
        // Taken in the parent, for the child to compare with getppid().
        setup.parent = getpid();
        pid = fork();
        if (pid == 0) exec_child(argv[0], argv.data(), setup);
        if (pid < 0) fork_errno = errno;
    };
    if (options.kill_with_parent) {
        try {
            // run() returns only after the fork, so pid and fork_errno are set by then and the
            // references the lambda holds stay valid.
            SpawnThread::instance().run(do_fork);
        } catch (const std::system_error& e) {
            return tl::unexpected(os_error_text(e.code().value()));
        }
    } else {
        do_fork();
    }
    if (pid < 0) return tl::unexpected(os_error_text(fork_errno));
    // Both sides set it: no race on killpg. Not for a terminal's session leader: a process that
    // already leads a group cannot start a session.
    const bool own_group = options.new_process_group || options.terminal >= 0;
    if (options.new_process_group && options.terminal < 0) setpgid(pid, pid);

    // While the parent held a write end, the read below would not reach end of file after a
    // successful exec. The same goes for the child's ends of the output pipes, whose readers would
    // wait for an end that does not come.
    report_write.reset();
    in_child.reset();
    out_child.reset();
    err_child.reset();
    int child_errno = 0;
    ssize_t n;
    do {
        n = ::read(report_read.get(), &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    // A full int means the child failed before its program ran: a missing program gives ENOENT, so
    // 4 bytes holding 2. The child exits right after writing, so it is reaped here and leaves no
    // zombie. After a successful exec the read gives 0 bytes.
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        int st;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        return tl::unexpected(os_error_text(child_errno));
    }

    ChildProcess child;
    child.pid_ = pid;
    child.own_group_ = own_group;
    child.kill_on_drop_ = options.kill_on_drop;
    // Stays empty where the system has no pidfd_open; wait_exited and the exit watcher then check
    // at intervals instead.
    child.pidfd_.reset(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    child.stdin_ = std::move(in_parent);
    child.stdout_ = std::move(out_parent);
    child.stderr_ = std::move(err_parent);
    return child;
}

// The source is left with a pid_ of -1, so its destructor lets nothing go and the child keeps a
// single owner.
ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      own_group_(o.own_group_),
      kill_on_drop_(o.kill_on_drop_),
      pidfd_(std::move(o.pidfd_)),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)),
      status_(o.status_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
    if (this != &o) {
        // Has to run before the fields are overwritten: it still needs the old child's pid_,
        // pidfd_ and flags.
        release_to_reaper();
        pid_ = std::exchange(o.pid_, -1);
        own_group_ = o.own_group_;
        kill_on_drop_ = o.kill_on_drop_;
        pidfd_ = std::move(o.pidfd_);
        stdin_ = std::move(o.stdin_);
        stdout_ = std::move(o.stdout_);
        stderr_ = std::move(o.stderr_);
        status_ = o.status_;
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    release_to_reaper();
}

void ChildProcess::release_to_reaper() {
    // A moved-from object has no child, and one with a status has been reaped already: its PID may
    // belong to another process by now and must not be signalled.
    if (pid_ <= 0 || status_) return;
    if (kill_on_drop_) {
        // Not reaped yet, so the group it leads is still its own.
        if (own_group_) ::killpg(pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
    }
    // The check gets a copy of the PID because it can run long after this object is gone.
    const pid_t pid = pid_;
    pid_ = -1;
    // Only this program waits for its own children by PID, so the ID stays ours until reaped.
    watch_exit(std::move(pidfd_), [pid] {
        int st;
        pid_t r;
        do {
            r = ::waitpid(pid, &st, WNOHANG);
        } while (r < 0 && errno == EINTR);
        return r != 0;  // reaped, or not ours to wait for any more
    });
}

// The destructor gets here through release_to_reaper, so no exception may leave.
void watch_exit(UniqueFd ready, std::function<bool()> check) noexcept {
    try {
        ExitWatcher::instance().watch(std::move(ready), std::move(check));
    } catch (const std::exception&) {
        // Out of memory: the child stays unreaped (a zombie) rather than the program failing.
    }
}

namespace {
// Turns waitpid's packed value into either a code or a signal: exit(3) sets code to 3, a death by
// SIGKILL sets signal to 9, and the other field keeps its default.
ExitStatus decode(int st) {
    ExitStatus s;
    if (WIFEXITED(st)) {
        s.code = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
        s.signal = WTERMSIG(st);
    }
    return s;
}
}  // namespace

tl::expected<std::optional<ExitStatus>, std::string> ChildProcess::try_wait() {
    // A child can be reaped only once, so the first result is kept and given again on later calls.
    if (status_) return status_;
    if (pid_ <= 0) return tl::unexpected(std::string("no child process"));
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return tl::unexpected(os_error_text(errno));
    // Still running: success with an empty optional, as opposed to the error above.
    if (r == 0) return std::optional<ExitStatus>();
    status_ = decode(st);
    return status_;
}

// Blocks until the child ends and reaps it. From then on kill() and kill_group() refuse, because
// status_ is set.
tl::expected<ExitStatus, std::string> ChildProcess::wait() {
    if (status_) return *status_;
    if (pid_ <= 0) return tl::unexpected(std::string("no child process"));
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &st, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return tl::unexpected(os_error_text(errno));
    status_ = decode(st);
    return *status_;
}

// Tells whether the child has ended without reaping it. status_ stays unset, so kill_group() can
// still reach processes left in the child's group before wait() or try_wait() gives the PID back.
// No timeout means waiting without limit.
tl::expected<bool, std::string> ChildProcess::wait_exited(
    std::optional<std::chrono::milliseconds> timeout) {
    if (status_) return true;
    if (pid_ <= 0) return tl::unexpected(std::string("no child process"));
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (timeout) deadline = std::chrono::steady_clock::now() + *timeout;
    for (;;) {
        siginfo_t info{};
        // WNOWAIT leaves the child a zombie: its ID cannot be handed to another process yet.
        const int flags = WEXITED | WNOWAIT | (deadline || pidfd_ ? WNOHANG : 0);
        int r;
        do {
            r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, flags);
        } while (r < 0 && errno == EINTR);
        if (r < 0) return tl::unexpected(os_error_text(errno));
        // When no child has ended, WNOHANG makes waitid succeed and leave si_pid at 0, which is
        // why info is zeroed on each pass.
        if (info.si_pid != 0) return true;
        int wait_ms = -1;
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *deadline - std::chrono::steady_clock::now());
            // Tested after the child was looked at, so a timeout of 0 still notices a child that
            // has already ended.
            if (left.count() <= 0) return false;
            // The cast cuts fractions off: with 2.7 ms left it gives 2, and waiting 3 avoids
            // waking just before the deadline.
            wait_ms = static_cast<int>(left.count()) + 1;
        }
        if (pidfd_) {
            pollfd p{pidfd_.get(), POLLIN, 0};
            ::poll(&p, 1, wait_ms);
        } else {
            // Without a pidfd nothing announces the end, so the state is looked at again after 5
            // ms, or sooner near the deadline: with 2 ms left the sleep is 3.
            std::this_thread::sleep_for(
                std::chrono::milliseconds(wait_ms < 0 ? 5 : std::min(wait_ms, 5)));
        }
    }
}

tl::expected<std::optional<ExitStatus>, std::string> ChildProcess::wait_for(
    std::chrono::milliseconds timeout) {
    auto ended = wait_exited(timeout);
    if (!ended) return tl::unexpected(ended.error());
    if (!*ended) return std::optional<ExitStatus>();
    // The child has ended but is still a zombie; this reaps it and returns its status without
    // blocking.
    return try_wait();
}

bool ChildProcess::kill() {
    // Once status_ is set the PID is no longer the child's. A child that has ended but was not
    // reaped still counts as signalled, since its ID exists.
    if (pid_ <= 0 || status_) return false;
    return ::kill(pid_, SIGKILL) == 0;
}

bool ChildProcess::kill_group() {
    // A child without a group of its own shares another one, so its PID does not name a group to
    // signal.
    if (pid_ <= 0 || status_ || !own_group_) return false;
    return ::killpg(pid_, SIGKILL) == 0;
}

// Reads both pipes in turn as data arrives, so a child that fills one of them is not stuck while
// the other is being read. True means both are closed, false that the deadline came first; what
// was read by then stays in `acc` and the open pipes stay open, so a later call can go on.
bool read_pipes_until(UniqueFd& out, UniqueFd& err, CapturedOutput& acc,
                      std::optional<std::chrono::steady_clock::time_point> deadline) {
    UniqueFd* fds[2] = {&out, &err};
    std::string* bufs[2] = {&acc.out, &acc.err};
    bool* errors[2] = {&acc.out_error, &acc.err_error};
    char chunk[8192];
    for (;;) {
        pollfd p[2];
        int idx[2];
        nfds_t n = 0;
        for (int i = 0; i < 2; ++i) {
            // Closed streams get no slot, and idx maps a slot back to its stream: with `out`
            // closed, p[0] is `err` and idx[0] is 1.
            if (*fds[i]) {
                p[n] = pollfd{fds[i]->get(), POLLIN, 0};
                idx[n++] = i;
            }
        }
        if (n == 0) return true;
        int wait_ms = -1;
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            wait_ms = static_cast<int>(left.count()) + 1;
        }
        int r = ::poll(p, n, wait_ms);
        if (r < 0) {
            if (errno == EINTR) continue;
            // Without poll neither stream can be followed further, so those still open are marked
            // as failed and closed; nothing is left to read, hence true.
            for (nfds_t k = 0; k < n; ++k) {
                *errors[idx[k]] = true;
                fds[idx[k]]->reset();
            }
            return true;
        }
        for (nfds_t k = 0; k < n; ++k) {
            if (p[k].revents == 0) continue;
            const int i = idx[k];
            // One read per round, as poll vouches for just one that does not block. Once the
            // writers are gone, poll may report a hang-up alone; the read then returns 0 and the
            // stream is closed.
            ssize_t got = ::read(fds[i]->get(), chunk, sizeof chunk);
            if (got > 0) {
                bufs[i]->append(chunk, static_cast<std::size_t>(got));
            } else if (got == 0) {
                fds[i]->reset();
            } else if (errno != EINTR && errno != EAGAIN) {
                *errors[i] = true;
                fds[i]->reset();
            }
        }
    }
}

// Owns both pipes, so they close on return. At the deadline the text read so far is dropped,
// unlike with read_pipes_until.
std::optional<CapturedOutput> read_both(
    UniqueFd out, UniqueFd err, std::optional<std::chrono::steady_clock::time_point> deadline) {
    CapturedOutput acc;
    if (!read_pipes_until(out, err, acc, deadline)) return std::nullopt;
    return acc;
}

tl::expected<CapturedRun, std::string> run_captured(
    SpawnOptions options, std::optional<std::chrono::milliseconds> timeout) {
    // `options` is a copy, so the caller's own settings stay as they were; stdin keeps the mode
    // the caller chose.
    options.stdout_mode = Stdio::Pipe;
    options.stderr_mode = Stdio::Pipe;
    auto child = ChildProcess::spawn(options);
    if (!child) return tl::unexpected(child.error());
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Counted from here, after spawn has returned, so the time taken to start the program does not
    // use up the timeout.
    if (timeout) deadline = std::chrono::steady_clock::now() + *timeout;
    return finish_captured(*child, deadline);
}

}  // namespace ostrel::platform
