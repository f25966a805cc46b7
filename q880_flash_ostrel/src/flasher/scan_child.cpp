#include "flasher/scan_child.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "core/text.hpp"

namespace ostrel::flasher {

namespace {

using Clock = std::chrono::steady_clock;

struct Listing {
    std::optional<GuardedChild> child;
    platform::UniqueFd out, err;
    platform::CapturedOutput acc;
    bool exited = false;
    std::optional<ScanWaitOutcome> outcome;
    std::optional<std::string> start_failure;

    bool pending() const { return child && !outcome; }
};

// Reads what is there; end of file or a read error ends that pipe (the bytes so far are kept).
void read_some(platform::UniqueFd& fd, std::string& into) {
    char chunk[8192];
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n > 0) {
        into.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
    }
}

ScanWaitOutcome outcome(ScanWaitOutcome::Kind kind) {
    ScanWaitOutcome o;
    o.kind = kind;
    return o;
}

int millis_until(Clock::time_point when) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// The three-way race of each pending listing: its completion (both pipes at end of file and the
// process ended), the deadline, or another flasher found at a look every watch period. The first
// look comes one period after the wait began.
void wait_scan_children(std::vector<Listing>& listings, const FlasherEnvironment& env) {
    const auto start = Clock::now();
    const auto deadline = start + env.timings.scan_deadline;
    const auto period = std::max(env.timings.scan_watch_period, std::chrono::milliseconds(1));
    auto next_watch = start + period;
    enum Source { Out, Err, Exit };
    std::vector<pollfd> fds;
    std::vector<std::pair<Listing*, Source>> owners;
    for (;;) {
        fds.clear();
        owners.clear();
        bool any_pending = false;
        bool unwatched_exit = false;  // a child without a pidfd is asked every few milliseconds
        for (auto& l : listings) {
            if (!l.pending()) continue;
            any_pending = true;
            if (l.out) {
                fds.push_back({l.out.get(), POLLIN, 0});
                owners.emplace_back(&l, Out);
            }
            if (l.err) {
                fds.push_back({l.err.get(), POLLIN, 0});
                owners.emplace_back(&l, Err);
            }
            if (!l.exited) {
                if (l.child->pidfd() >= 0) {
                    fds.push_back({l.child->pidfd(), POLLIN, 0});
                    owners.emplace_back(&l, Exit);
                } else {
                    unwatched_exit = true;
                }
            }
        }
        if (!any_pending) return;

        int timeout = millis_until(std::min(deadline, next_watch));
        if (unwatched_exit) timeout = std::min(timeout, 10);
        const int r = ::poll(fds.data(), fds.size(), timeout);
        if (r < 0 && errno != EINTR) ::usleep(10'000);  // the deadline still bounds the wait
        for (std::size_t i = 0; r > 0 && i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            auto [listing, source] = owners[i];
            if (source == Out) read_some(listing->out, listing->acc.out);
            if (source == Err) read_some(listing->err, listing->acc.err);
            if (source == Exit) listing->exited = true;
        }
        for (auto& l : listings) {
            if (!l.pending() || l.exited || l.child->pidfd() >= 0) continue;
            auto ended = l.child->wait_exited(std::chrono::milliseconds(0));
            l.exited = !ended || *ended;  // a state that cannot be queried counts as ended
        }

        for (auto& l : listings) {
            if (l.pending() && !l.out && !l.err && l.exited) {
                l.outcome = ScanWaitOutcome{ScanWaitOutcome::Kind::Finished,
                                            std::move(l.acc.out),
                                            std::move(l.acc.err),
                                            {}};
            }
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            for (auto& l : listings) {
                if (l.pending()) l.outcome = outcome(ScanWaitOutcome::Kind::TimedOut);
            }
        }
        if (now >= next_watch) {
            while (next_watch <= now) next_watch += period;
            if (std::any_of(listings.begin(), listings.end(),
                            [](const Listing& l) { return l.pending(); })) {
                if (auto foreign = env.foreign_flasher()) {
                    for (auto& l : listings) {
                        if (!l.pending()) continue;
                        l.outcome = outcome(ScanWaitOutcome::Kind::ForeignFlash);
                        l.outcome->foreign = *foreign;
                    }
                }
            }
        }
    }
}

// Ends the children that lost the race: each is told to end, then all of them together get the
// grace period; one still running then is parked (its ID stays registered).
void end_cut_children(std::vector<Listing>& listings, const FlasherEnvironment& env) {
    std::vector<Listing*> cut;
    for (auto& l : listings) {
        if (l.child && l.outcome && l.outcome->kind != ScanWaitOutcome::Kind::Finished) {
            (void)env.terminate_scan_child(*l.child);  // a failed request is waited out the same
            cut.push_back(&l);
        }
    }
    const auto grace_end = Clock::now() + env.timings.scan_kill_grace;
    for (Listing* l : cut) {
        const auto left =
            std::max(std::chrono::milliseconds(0),
                     std::chrono::ceil<std::chrono::milliseconds>(grace_end - Clock::now()));
        auto status = l->child->wait_for(left);
        if (status && !*status) {
            park_child(std::move(*l->child));
            l->child.reset();
        }
        // Ended (and reaped), or its state cannot be queried: released with the listing.
    }
}

tl::expected<std::string, std::string> result_of(Listing& l, const FlasherEnvironment& env) {
    if (l.start_failure) return tl::unexpected(fmt::format("启动失败: {}", *l.start_failure));
    switch (l.outcome->kind) {
        case ScanWaitOutcome::Kind::Finished:
            return lossy_utf8(l.outcome->out) + "\n" + lossy_utf8(l.outcome->err);
        case ScanWaitOutcome::Kind::TimedOut:
            return tl::unexpected(fmt::format(
                "扫描超时（{} 秒），已结束扫描进程",
                std::chrono::duration_cast<std::chrono::seconds>(env.timings.scan_deadline)
                    .count()));
        case ScanWaitOutcome::Kind::ForeignFlash:
            return tl::unexpected(fmt::format("扫描已中止：{} 开始烧录", l.outcome->foreign));
    }
    return tl::unexpected(std::string());
}

}  // namespace

std::vector<tl::expected<std::string, std::string>> run_scan_children(
    std::vector<platform::SpawnOptions> commands, const FlasherEnvironment& env) {
    std::vector<Listing> listings(commands.size());
    for (std::size_t i = 0; i < commands.size(); ++i) {
        auto& command = commands[i];
        command.stdin_mode = platform::Stdio::Null;
        command.stdout_mode = platform::Stdio::Pipe;
        command.stderr_mode = platform::Stdio::Pipe;
        auto child = spawn_guarded(std::move(command));  // registered before the watch begins
        if (!child) {
            listings[i].start_failure = child.error();
            continue;
        }
        listings[i].out = child->take_stdout();
        listings[i].err = child->take_stderr();
        listings[i].child.emplace(std::move(*child));
    }
    wait_scan_children(listings, env);
    end_cut_children(listings, env);

    std::vector<tl::expected<std::string, std::string>> results;
    for (auto& l : listings) {
        if (l.child && l.outcome && l.outcome->kind == ScanWaitOutcome::Kind::Finished) {
            (void)l.child->wait();  // ended already: reaps it and unregisters its ID
        }
        results.push_back(result_of(l, env));
    }
    return results;  // the listings' guards release every child not parked
}

tl::expected<std::string, std::string> run_scan_child(platform::SpawnOptions command,
                                                      const FlasherEnvironment& env) {
    std::vector<platform::SpawnOptions> one;
    one.push_back(std::move(command));
    return std::move(run_scan_children(std::move(one), env).front());
}

}  // namespace ostrel::flasher
