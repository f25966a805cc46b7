// usb-emulator: runs a command against emulated 1F3A:EFE8 devices; see help_text().
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "model_bridge.hpp"
#include "options.hpp"
#include "q880/emu/clock.h"
#include "q880/emu/emulated_bus.h"
#include "usb_emulator/echo_function.hpp"
#include "usb_emulator/preload.hpp"
#include "usb_emulator/testbed.hpp"

extern char** environ;

namespace {

namespace emu = q880::emu;
using usbemu::EmulatorOptions;

// The emulator's own failures get a code apart from the shell's usual 126 (cannot run) and 127
// (not found), so a caller can tell them from the command's.
constexpr int kEmulatorFailed = 125;
constexpr int kCannotRun = 126;
constexpr int kNotFound = 127;

// Process id of the running command, read by the signal handler; 0 means there is nobody to
// forward to.
std::atomic<pid_t> g_child{0};

// The emulator does not die of these signals itself: it passes them on and ends through the normal
// path once the command has, so the cleanup still runs.
void forward_signal(int sig) {
    pid_t child = g_child.load();
    if (child > 0) kill(child, sig);
}

// A terminal's ^C / ^\ reach the command (same process group) by themselves;
// the emulator only has to outlive them to clean up.
void ignore_signal(int) {}

// The flags stay zero, without SA_RESTART, so a signal interrupts waitpid in run_command with
// EINTR and the loop there has to retry.
void install_handlers() {
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = forward_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    sa.sa_handler = ignore_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGQUIT, &sa, nullptr);
}

// Runs the command to its end and returns its exit code, or one of the codes above. Environment
// and arguments are built before the fork: the bridge's thread is already running, and a child
// forked from a threaded process may find the allocator's lock held by a thread it does not have.
int run_command(const std::vector<std::string>& command, const usbemu::RunDir& run_dir,
                bool wait_descendants) {
    // the command sees the caller's TMPDIR; the run directory is the emulator's
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "TMPDIR=", 7) != 0) env.emplace_back(*e);
    // A TMPDIR that was unset stays unset for the command rather than becoming empty.
    if (run_dir.had_tmpdir()) env.push_back("TMPDIR=" + run_dir.original_tmpdir());
    std::vector<char*> envp;
    // These pointers lead into the strings of `env`, so it must not change from here on.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = command;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    install_handlers();
    // Orphans of the command (a program it started that outlives it) come to the emulator,
    // which waits for them while their devices are still there.
    if (wait_descendants) prctl(PR_SET_CHILD_SUBREAPER, 1);
    // Taken before the fork so that the child can compare it with its own parent.
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        std::fprintf(stderr, "usb-emulator: fork: %s\n", std::strerror(errno));
        return kEmulatorFailed;
    }
    if (pid == 0) {
        // the command must not outlive a killed emulator (its devices are gone)
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the emulator died before the prctl took effect, no death signal would follow; a
        // changed parent id reveals that case.
        if (getppid() != parent) _exit(kEmulatorFailed);
        signal(SIGINT, SIG_DFL);
        signal(SIGQUIT, SIG_DFL);
        execvpe(argv[0], argv.data(), envp.data());
        // Saved at once, since fprintf can change errno before it picks the exit code.
        int err = errno;
        std::fprintf(stderr, "usb-emulator: cannot run %s: %s\n", argv[0], std::strerror(err));
        // _exit skips the exit handlers and stdio buffers copied from the emulator, which belong
        // to the parent.
        _exit(err == ENOENT ? kNotFound : kCannotRun);
    }
    g_child = pid;
    int status = 0;
    // Forwarded signals interrupt the wait, so EINTR means try again and not failure.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            std::fprintf(stderr, "usb-emulator: waitpid: %s\n", std::strerror(errno));
            return kEmulatorFailed;
        }
    }
    // Once the command is reaped its id can be reused by another process, so forwarding ends here,
    // also for the wait below.
    g_child = 0;
    if (wait_descendants) {
        int ignored = 0;
        // Adopted orphans count as children, so this runs until waitpid reports that none is left.
        // Their statuses are dropped: only the command decides the result.
        while (waitpid(-1, &ignored, 0) > 0 || errno == EINTR) {
        }
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Same convention as the shell: a command killed by SIGKILL (9) gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return kEmulatorFailed;
}

// Devices plugged in once their trigger file exists (a device that enters download mode when a
// test says so).
class LatePlugs {
  public:
    explicit LatePlugs(std::shared_ptr<emu::EmulatedBus> bus) : bus_(std::move(bus)) {}
    ~LatePlugs() { stop(); }

    // Call this before start(): `waiting_` has no lock and belongs to the thread from then on.
    void add(std::shared_ptr<emu::EmulatedDevice> device, std::uint8_t port, std::string file) {
        waiting_.push_back({std::move(device), port, std::move(file)});
    }
    void start() {
        if (!waiting_.empty()) thread_ = std::thread([this] { run(); });
    }
    // Can be called more than once, and without a thread having started. The thread sees the flag
    // after its current sleep, so this may take some 20 ms; files that appear later plug nothing.
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }

  private:
    struct Waiting {
        std::shared_ptr<emu::EmulatedDevice> device;
        std::uint8_t port;
        std::string file;
    };
    // Ends by itself when the last waiting device has been plugged in.
    void run() {
        while (!stopping_ && !waiting_.empty()) {
            for (auto it = waiting_.begin(); it != waiting_.end();) {
                if (access(it->file.c_str(), F_OK) == 0) {
                    // Only the model's bus changes here; the bridge hears of it through its
                    // listener and makes the device node on its own thread.
                    bus_->plug(it->device, 1, it->port);
                    it = waiting_.erase(it);
                } else {
                    ++it;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    std::shared_ptr<emu::EmulatedBus> bus_;
    std::vector<Waiting> waiting_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Plugs in the devices, runs the command and then saves what was asked for. Setup errors return
// before the command starts. The bridge holds references into the testbed, so the testbed is
// declared first and destroyed last.
int emulate(const EmulatorOptions& opts, const usbemu::RunDir& run_dir) {
    usbemu::Testbed bed(opts.trace_ioctl);
    auto bus = std::make_shared<emu::EmulatedBus>(std::make_shared<emu::SteadyClock>());
    usbemu::ModelBridge bridge(bed, bus, opts.verbose);
    // One slot per configured device, null for an echo device, so that index i means the same
    // device in both lists.
    std::vector<std::shared_ptr<emu::EmulatedDevice>> models(opts.devices.size());
    std::vector<std::shared_ptr<usbemu::UsbfsNode>> echo_nodes;

    for (std::size_t i = 0; i < opts.devices.size(); ++i) {
        const usbemu::DeviceSettings& d = opts.devices[i];
        // Serves both as the number in messages and as the port on bus 1: the first device sits at
        // 1-1.
        const int number = static_cast<int>(i) + 1;
        if (d.echo) {
            auto node = bed.plug(1, number, usbemu::allwinner_identity(),
                                 std::make_shared<usbemu::EchoFunction>(),
                                 usbemu::Testbed::PlugOptions{std::nullopt, d.kernel_driver});
            if (!node) {
                std::fprintf(stderr, "usb-emulator: device %d: %s\n", number, node.error().c_str());
                return kEmulatorFailed;
            }
            // The testbed keeps only weak references, so this list is what keeps the echo nodes
            // alive while the command runs.
            echo_nodes.push_back(*node);
            continue;
        }
        emu::DeviceConfig cfg = d.device_config();
        cfg.transcript =
            opts.transcript.empty() ? emu::TranscriptMode::off() : emu::TranscriptMode::capped(0);
        auto dev = std::make_shared<emu::EmulatedDevice>(cfg);
        for (const auto& f : d.faults) dev->inject(f);
        if (d.verify_faults) dev->inject_verify_faults(d.verify_faults, d.verify_fault);
        // Must come before the plug event is handled, because the bridge looks up the number and
        // the driver by device at that point.
        bridge.describe(dev, number, {d.kernel_driver});
        if (d.plug_on.empty()) bus->plug(dev, 1, static_cast<std::uint8_t>(number));
        models[i] = dev;
    }
    // Turns the queued plug events into device nodes on this thread, so that the command finds its
    // devices from its first look.
    if (!bridge.pump()) return kEmulatorFailed;
    bridge.start();
    // Started only after the first pump, so a trigger file that exists already still plugs its
    // device after the others.
    LatePlugs late(bus);
    for (std::size_t i = 0; i < opts.devices.size(); ++i)
        if (models[i] && !opts.devices[i].plug_on.empty())
            late.add(models[i], static_cast<std::uint8_t>(i + 1), opts.devices[i].plug_on);
    late.start();

    int rc = run_command(opts.command, run_dir, opts.wait_descendants);

    // The source of new plugs stops first, then the bridge that carries them out.
    late.stop();
    bridge.stop();
    for (std::size_t i = 0; i < opts.devices.size(); ++i) {
        const int number = static_cast<int>(i) + 1;
        const std::string& out = opts.devices[i].storage_out;
        if (out.empty()) continue;
        if (!models[i]) {
            std::fprintf(stderr, "usb-emulator: device %d: an echo device has no storage for %s\n",
                         number, out.c_str());
            // An earlier failure wins: a command that returned 3 still gives 3, while 0 becomes
            // 125.
            rc = rc ? rc : kEmulatorFailed;
            continue;
        }
        auto written = usbemu::write_storage_image(*models[i], out);
        if (!written) {
            std::fprintf(stderr, "usb-emulator: device %d: %s\n", number, written.error().c_str());
            rc = rc ? rc : kEmulatorFailed;
        } else if (opts.verbose) {
            std::fprintf(stderr, "usb-emulator: device %d: storage (%llu bytes) written to %s\n",
                         number, static_cast<unsigned long long>(*written), out.c_str());
        }
    }
    if (!opts.transcript.empty()) {
        std::ofstream t(opts.transcript, std::ios::trunc);
        for (std::size_t i = 0; i < models.size(); ++i)
            if (models[i]) t << usbemu::transcript_text(static_cast<int>(i) + 1, *models[i]);
        if (!t) {
            std::fprintf(stderr, "usb-emulator: cannot write %s\n", opts.transcript.c_str());
            rc = rc ? rc : kEmulatorFailed;
        }
    }
    if (opts.verbose) {
        for (std::size_t i = 0; i < models.size(); ++i)
            if (models[i])
                for (const auto& e : models[i]->protocol_errors())
                    std::fprintf(stderr, "usb-emulator: device %zu: protocol error: %s\n", i + 1,
                                 e.c_str());
    }
    // Also catches a device that could not be plugged in while the command was running, for
    // instance after a mode change.
    if (bridge.failed()) rc = rc ? rc : kEmulatorFailed;
    return rc;
}

}  // namespace

// Arguments are checked before the preload step, which may execute the program anew and start main
// from the top; errors and --help thus need no second start.
int main(int argc, char** argv) {
    auto opts = usbemu::parse_options(std::vector<std::string>(argv + 1, argv + argc));
    if (!opts) {
        std::fprintf(stderr, "usb-emulator: %s\nTry 'usb-emulator --help'.\n",
                     opts.error().c_str());
        return kEmulatorFailed;
    }
    if (opts->help) {
        std::fputs(usbemu::help_text().c_str(), stdout);
        return 0;
    }
    // the testbed's process needs the preload too: it checks sysfs paths through it
    if (auto pre = usbemu::ensure_preloaded(argv); !pre) {
        std::fprintf(stderr, "usb-emulator: %s\n", pre.error().c_str());
        return kEmulatorFailed;
    }
    // Made after the possible re-execution, which would skip its destructor, and before the
    // testbed, which puts its directory under the TMPDIR set here.
    auto run_dir = usbemu::RunDir::create();
    if (!run_dir) {
        std::fprintf(stderr, "usb-emulator: %s\n", run_dir.error().c_str());
        return kEmulatorFailed;
    }
    return emulate(*opts, **run_dir);
}
