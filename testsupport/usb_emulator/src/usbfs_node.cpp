// usbfs emulation on top of umockdev's ioctl forwarding.
//
// The preload library turns every ioctl() on an emulated node into a request
// on a unix socket, served on umockdev's worker thread by the "handle-ioctl"
// signal. The handler sees the raw argument and pulls client memory with
// umockdev_ioctl_data_resolve(): resolved blocks are local copies that
// umockdev writes back (when changed) once the request is completed.
//
// URBs outlive their SUBMITURB request, so the resolved URB and its buffer are
// kept referenced. When REAPURB hands one back, umockdev_ioctl_data_set_ptr()
// points the reaper's `void *` at the kept block: completing the REAP request
// flushes the URB (status, actual_length) and its buffer into the client and
// stores the URB's client address in the reaper's pointer.
//
// A request is either completed at once or deferred: the handler returns
// without completing and re-runs itself from a timer on the worker's context.
// That is how a BULK IN waits for data, a blocking REAPURB waits for an URB,
// and a claim waits out an fd that the client closed but whose EOF the worker
// has not seen yet. Other fds stay served meanwhile; the client's own fd is
// locked by the preload until its request completes, as with a real kernel.
#include "usb_emulator/usbfs_node.hpp"

#include "sysfs_record.hpp"

#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csetjmp>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#ifndef USBDEVFS_GET_SPEED
#define USBDEVFS_GET_SPEED _IO('U', 31)
#endif

namespace usbemu {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxInterfaces = 32;
// A claim that conflicts with another fd is retried this often, 2 ms apart,
// before EBUSY: the other fd may be closed already (close() is noticed late).
constexpr int kBusyRetries = 50;
constexpr unsigned kBusyRetryMs = 2;
// How often a waiting BULK IN or blocking REAPURB looks again.
constexpr unsigned kWaitPollMs = 1;

// Owns one GObject reference.
template <class T>
class GRef {
  public:
    GRef() = default;
    explicit GRef(T* adopt) : p_(adopt) {}
    GRef(const GRef& o) : p_(o.p_ ? static_cast<T*>(g_object_ref(o.p_)) : nullptr) {}
    GRef(GRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    GRef& operator=(GRef o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~GRef() {
        if (p_) g_object_unref(p_);
    }
    static GRef ref(T* p) { return GRef(p ? static_cast<T*>(g_object_ref(p)) : nullptr); }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

  private:
    T* p_ = nullptr;
};

using Data = GRef<UMockdevIoctlData>;

unsigned bulk_bit(std::uint8_t ep) {
    return 1u << ((ep & 0x0F) | ((ep & 0x80) >> 3));
}

int speed_code(const std::string& mbits) {
    if (mbits == "1.5") return USB_SPEED_LOW;
    if (mbits == "12") return USB_SPEED_FULL;
    if (mbits == "5000") return USB_SPEED_SUPER;
    if (mbits == "10000") return USB_SPEED_SUPER_PLUS;
    return USB_SPEED_HIGH;
}

struct Reply {
    enum Kind { Complete, Defer } kind = Complete;
    long result = 0;
    int error = 0;
    unsigned defer_ms = 0;
};

Reply ok(long result = 0) {
    return Reply{Reply::Complete, result, 0, 0};
}
Reply fail(int error) {
    return Reply{Reply::Complete, -1, error, 0};
}
Reply defer(unsigned ms) {
    return Reply{Reply::Defer, 0, 0, ms};
}

// umockdev's uevent sender abort()s when a listener's socket goes away between
// finding it and sending to it: the program closing a libusb context just as a
// device joins or leaves the bus, which it does after a post-flash reboot, after
// a failed transfer, and with every scan while it waits for a device. That
// listener would never have read the event, so the abort is turned back into a
// return (abort() allows a SIGABRT handler that does not return). Only a thread
// inside `announce` escapes; any other abort still ends the process.
thread_local sigjmp_buf* t_uevent_escape = nullptr;

void escape_abort_in_uevent(int) {
    if (t_uevent_escape) siglongjmp(*t_uevent_escape, 1);
}

// Runs `send`, a call into umockdev that sends uevents (umockdev's C frames only:
// nothing to unwind). umockdev sends last, so the testbed is complete also when a
// vanished listener cut the sending short. umockdev's perror() before that
// abort would land in the program's standard error, which the emulator shares, so
// the emulator's standard error points to /dev/null meanwhile.
template <class Send>
void announce(Send&& send) {
    static std::once_flag installed;
    std::call_once(installed, [] {
        struct sigaction sa {};
        sa.sa_handler = escape_abort_in_uevent;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGABRT, &sa, nullptr);
    });
    const int saved_stderr = ::dup(2);
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_stderr >= 0 && null_fd >= 0) ::dup2(null_fd, 2);
    sigjmp_buf escape;
    if (sigsetjmp(escape, 1) == 0) {
        t_uevent_escape = &escape;
        send();
    }
    t_uevent_escape = nullptr;
    if (saved_stderr >= 0) {
        ::dup2(saved_stderr, 2);
        ::close(saved_stderr);
    }
    if (null_fd >= 0) ::close(null_fd);
}

}  // namespace

std::uint32_t current_kernel_caps() {
    return USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
           USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_SCATTER_GATHER |
           USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
}

struct UsbfsNode::State {
    struct Urb {
        Data urb;            // resolved struct usbdevfs_urb
        Data buf;            // resolved urb->buffer, may be empty
        bool stuck = false;  // NAKed until the host gives up: not offered again
        usbdevfs_urb* hdr() const { return reinterpret_cast<usbdevfs_urb*>(urb->data); }
        std::uint8_t* bytes() const { return buf ? buf->data : nullptr; }
    };

    struct Client {
        std::deque<Urb> pending;         // submitted, not yet completed (NAKed)
        std::deque<Urb> done;            // completed, waiting to be reaped
        std::uint32_t disabled_eps = 0;  // bulk endpoints in the kernel's continuation-error state
        int busy_tries = 0;
        std::optional<Clock::time_point> waiting_since;  // of the request deferred now
        bool bulk_stuck = false;  // the deferred USBDEVFS_BULK only waits for its timeout
    };

    // One ioctl request while it is being handled.
    struct Call {
        UMockdevIoctlClient* client;
        Client* c;
        unsigned long request;
        UMockdevIoctlData* arg;  // owned by the client
        Data data;               // *arg resolved, when the request has a struct
    };

    mutable std::mutex mu;
    UMockdevIoctlBase* handler = nullptr;  // own reference
    std::shared_ptr<UsbFunction> function;
    DeviceIdentity identity;
    std::vector<std::uint8_t> descriptors;
    std::map<std::uint8_t, int> interface_of_ep;
    int interfaces = 0;
    std::string devnode;
    int busnum = 0;
    int devnum = 0;
    int port = 0;
    bool debug = false;
    std::uint32_t caps = current_kernel_caps();
    bool gone = false;
    std::optional<std::string> kernel_driver;
    std::optional<std::string> detached_driver;  // for USBDEVFS_CONNECT
    std::array<Client*, kMaxInterfaces> claimed_by{};
    std::unordered_map<UMockdevIoctlClient*, std::unique_ptr<Client>> clients;
    UsbfsStats stats;

    ~State() {
        if (handler) g_object_unref(handler);
    }

    void parse_descriptors() {
        const auto& d = descriptors;
        int current = -1;
        for (std::size_t i = 0; i + 2 <= d.size() && d[i] >= 2; i += d[i]) {
            if (d[i + 1] == USB_DT_CONFIG && i + 5 <= d.size() && interfaces == 0)
                interfaces = std::min<int>(d[i + 4], kMaxInterfaces);
            else if (d[i + 1] == USB_DT_INTERFACE && i + 3 <= d.size())
                current = d[i + 2];
            else if (d[i + 1] == USB_DT_ENDPOINT && i + 3 <= d.size())
                interface_of_ep[d[i + 2]] = current;
        }
    }

    int iface_of(std::uint8_t ep) const {
        auto it = interface_of_ep.find(ep);
        return it == interface_of_ep.end() ? -1 : it->second;
    }

    Client* client_of(UMockdevIoctlClient* client) {
        auto& slot = clients[client];
        if (!slot) slot = std::make_unique<Client>();
        return slot.get();
    }

    void drop_client(UMockdevIoctlClient* client) {
        auto it = clients.find(client);
        if (it == clients.end()) return;
        for (auto& owner : claimed_by)
            if (owner == it->second.get()) owner = nullptr;
        clients.erase(it);
    }

    void complete_urb(Client& c, Urb u, int status, int actual) {
        u.hdr()->status = status;
        u.hdr()->actual_length = actual;
        c.done.push_back(std::move(u));
    }

    // After an error on a bulk URB the kernel unlinks the queued continuation
    // URBs of that endpoint, and refuses new ones until a fresh transfer starts.
    void cancel_continuations(Client& c, std::uint8_t ep) {
        c.disabled_eps |= bulk_bit(ep);
        for (auto it = c.pending.begin(); it != c.pending.end();) {
            if (it->hdr()->endpoint == ep && (it->hdr()->flags & USBDEVFS_URB_BULK_CONTINUATION)) {
                Urb u = std::move(*it);
                it = c.pending.erase(it);
                complete_urb(c, std::move(u), -ECONNRESET, 0);
            } else {
                ++it;
            }
        }
    }

    // Offers pending URBs to the device, oldest first; an endpoint that NAKs
    // keeps its later URBs waiting.
    void service_pending(Client& c) {
        bool progressed = true;
        while (progressed && !gone) {
            progressed = false;
            std::uint32_t blocked = 0;
            for (auto it = c.pending.begin(); it != c.pending.end(); ++it) {
                usbdevfs_urb* h = it->hdr();
                const std::uint8_t ep = h->endpoint;
                if (blocked & bulk_bit(ep)) continue;
                if (it->stuck) {
                    blocked |= bulk_bit(ep);
                    continue;
                }
                const std::size_t len =
                    it->bytes() ? static_cast<std::size_t>(h->buffer_length) : 0;
                ssize_t n = (ep & USB_DIR_IN) ? function->bulk_in(ep, {it->bytes(), len})
                                              : function->bulk_out(ep, {it->bytes(), len});
                if (n == -EAGAIN || n == -ETIMEDOUT) {
                    it->stuck = n == -ETIMEDOUT;
                    blocked |= bulk_bit(ep);
                    continue;
                }
                Urb u = std::move(*it);
                c.pending.erase(it);
                if (n == -ENODEV) {
                    complete_urb(c, std::move(u), -ESHUTDOWN, 0);
                    leave_bus();
                    return;
                }
                if (n < 0) {
                    complete_urb(c, std::move(u), static_cast<int>(n), 0);
                    cancel_continuations(c, ep);
                } else if (ep & USB_DIR_IN) {
                    stats.bytes_in += static_cast<unsigned long long>(n);
                    bool short_not_ok =
                        n < h->buffer_length && (h->flags & USBDEVFS_URB_SHORT_NOT_OK);
                    complete_urb(c, std::move(u), short_not_ok ? -EREMOTEIO : 0,
                                 static_cast<int>(n));
                    if (short_not_ok) cancel_continuations(c, ep);
                } else {
                    stats.bytes_out += static_cast<unsigned long long>(n);
                    complete_urb(c, std::move(u), 0, static_cast<int>(n));
                }
                progressed = true;
                break;
            }
        }
    }

    // The device is gone: every URB in flight ends with -ESHUTDOWN.
    void leave_bus() {
        if (gone) return;
        gone = true;
        for (auto& [id, c] : clients) {
            while (!c->pending.empty()) {
                Urb u = std::move(c->pending.front());
                c->pending.pop_front();
                complete_urb(*c, std::move(u), -ESHUTDOWN, 0);
            }
        }
    }

    // The kernel claims an interface implicitly on first use; counted, so a
    // test can insist on an explicit claim.
    int check_claim(Client* c, int ifnum) {
        if (ifnum < 0 || ifnum >= interfaces) return -ENOENT;
        if (claimed_by[ifnum] == c) return 0;
        if (claimed_by[ifnum] || (ifnum == 0 && kernel_driver)) return -EBUSY;
        ++stats.unclaimed_use;
        claimed_by[ifnum] = c;
        return 0;
    }

    bool claimed_elsewhere(Client* c, int ifnum) const {
        return ifnum >= 0 && ifnum < interfaces && claimed_by[ifnum] && claimed_by[ifnum] != c;
    }

    // A conflicting claim: wait a little for a closed fd's EOF before EBUSY.
    std::optional<Reply> wait_if_claimed_elsewhere(Client* c, int ifnum) {
        if (!claimed_elsewhere(c, ifnum) || c->busy_tries >= kBusyRetries) return std::nullopt;
        ++c->busy_tries;
        return defer(kBusyRetryMs);
    }

    // Standard requests are answered from the descriptors; the rest goes to the function.
    ssize_t control(const ControlSetup& s, std::span<std::uint8_t> data) {
        ++stats.control_requests;
        auto reply = [&](const std::vector<std::uint8_t>& bytes) -> ssize_t {
            if (bytes.empty()) return -EPIPE;
            std::size_t n = std::min<std::size_t>(
                {bytes.size(), data.size(), static_cast<std::size_t>(s.length)});
            std::memcpy(data.data(), bytes.data(), n);
            return static_cast<ssize_t>(n);
        };
        if ((s.request_type & USB_TYPE_MASK) != USB_TYPE_STANDARD)
            return function->control(s, data);
        bool in = s.request_type & USB_DIR_IN;
        switch (s.request) {
            case USB_REQ_GET_DESCRIPTOR: {
                std::uint8_t type = s.value >> 8, index = s.value & 0xFF;
                if (type == USB_DT_DEVICE)
                    return reply(
                        {descriptors.begin(),
                         descriptors.begin() + std::min<std::size_t>(18, descriptors.size())});
                if (type == USB_DT_CONFIG && index == 0 && descriptors.size() > 18)
                    return reply({descriptors.begin() + 18, descriptors.end()});
                if (type == USB_DT_STRING) return reply(string_descriptor(identity, index));
                return -EPIPE;
            }
            case USB_REQ_GET_STATUS:
                return in ? reply({0, 0}) : -EPIPE;
            case USB_REQ_GET_CONFIGURATION:
                return in ? reply({1}) : -EPIPE;
            case USB_REQ_GET_INTERFACE:
                return in ? reply({0}) : -EPIPE;
            case USB_REQ_SET_CONFIGURATION:
            case USB_REQ_SET_INTERFACE:
            case USB_REQ_CLEAR_FEATURE:
            case USB_REQ_SET_FEATURE:
                return 0;
            default:
                return -EPIPE;
        }
    }

    Reply handle(Call& k);
    Reply reap(Call& k);
    void dispatch(UMockdevIoctlClient* client, const std::shared_ptr<State>& self);
    void retry_later(UMockdevIoctlClient* client, const std::shared_ptr<State>& self, unsigned ms);
};

namespace {

using StatePtr = std::shared_ptr<UsbfsNode::State>;

struct Retry {
    StatePtr state;
    UMockdevIoctlClient* client;  // own reference
};

gboolean on_retry(gpointer p) {
    auto* r = static_cast<Retry*>(p);
    if (umockdev_ioctl_client_get_connected(r->client)) r->state->dispatch(r->client, r->state);
    return G_SOURCE_REMOVE;
}

void free_retry(gpointer p) {
    auto* r = static_cast<Retry*>(p);
    g_object_unref(r->client);
    delete r;
}

gboolean on_handle_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    const StatePtr& state = *static_cast<StatePtr*>(user);
    state->dispatch(client, state);
    return TRUE;
}

// umockdev 0.17 emits no "client-vanished"; the client object is released
// when its socket reaches EOF, i.e. some time after the program's close().
void on_client_finalized(gpointer user, GObject* gone_client) {
    auto* state = static_cast<StatePtr*>(user);
    {
        std::lock_guard lk((*state)->mu);
        (*state)->drop_client(reinterpret_cast<UMockdevIoctlClient*>(gone_client));
    }
    delete state;
}

void on_client_connected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    g_object_weak_ref(G_OBJECT(client), on_client_finalized,
                      new StatePtr(*static_cast<StatePtr*>(user)));
}

void free_state_ptr(gpointer user, GClosure*) {
    delete static_cast<StatePtr*>(user);
}

}  // namespace

void UsbfsNode::State::retry_later(UMockdevIoctlClient* client, const std::shared_ptr<State>& self,
                                   unsigned ms) {
    GSource* src = g_timeout_source_new(ms);
    g_source_set_callback(src, on_retry,
                          new Retry{self, static_cast<UMockdevIoctlClient*>(g_object_ref(client))},
                          free_retry);
    // the worker thread's context, where this handler runs
    g_source_attach(src, g_main_context_get_thread_default());
    g_source_unref(src);
}

void UsbfsNode::State::dispatch(UMockdevIoctlClient* client, const std::shared_ptr<State>& self) {
    std::lock_guard lk(mu);
    Call k{client, client_of(client), umockdev_ioctl_client_get_request(client),
           umockdev_ioctl_client_get_arg(client), Data()};
    if (debug)
        std::fprintf(stderr, "usb-emulator: %s ioctl 0x%08lx%s\n", devnode.c_str(), k.request,
                     k.c->waiting_since ? " (again)" : "");
    Reply r;
    std::size_t size = _IOC_SIZE(k.request);
    if (size > 0) {
        GError* err = nullptr;
        k.data = Data(umockdev_ioctl_data_resolve(k.arg, 0, size, &err));
        if (!k.data) {
            g_clear_error(&err);
            r = fail(EFAULT);
        }
    }
    if (size == 0 || k.data) r = handle(k);
    if (r.kind == Reply::Defer) {
        if (!k.c->waiting_since) k.c->waiting_since = Clock::now();
        retry_later(client, self, r.defer_ms);
        return;
    }
    k.c->busy_tries = 0;
    k.c->waiting_since.reset();
    k.c->bulk_stuck = false;
    if (debug && r.error)
        std::fprintf(stderr, "usb-emulator: %s ioctl 0x%08lx -> %s\n", devnode.c_str(), k.request,
                     std::strerror(r.error));
    umockdev_ioctl_client_complete(client, r.result, r.error);
}

Reply UsbfsNode::State::reap(Call& k) {
    Client* c = k.c;
    if (c->done.empty()) service_pending(*c);  // the device may have something by now
    if (c->done.empty()) {
        if (gone) return fail(ENODEV);
        if (k.request == USBDEVFS_REAPURBNDELAY) {
            ++stats.reap_eagain;
            return fail(EAGAIN);
        }
        // A kernel would block for good here; a hung test helps nobody.
        if (c->pending.empty()) {
            std::fprintf(stderr, "usb-emulator: %s: blocking REAPURB with no URB in flight\n",
                         devnode.c_str());
            return fail(EDEADLK);
        }
        return defer(kWaitPollMs);
    }
    Urb u = std::move(c->done.front());
    c->done.pop_front();
    // *arg = the URB's client address; completing flushes the URB and its buffer
    umockdev_ioctl_data_set_ptr(k.data.get(), 0, u.urb.get());
    ++stats.reaps;
    return ok();
}

Reply UsbfsNode::State::handle(Call& k) {
    Client* c = k.c;
    const unsigned long req = k.request;
    void* p = k.data ? k.data->data : nullptr;
    auto waited = [&] {
        return c->waiting_since ? Clock::now() - *c->waiting_since : Clock::duration::zero();
    };
    auto resolve = [&](std::size_t offset, std::size_t len, Data& out) {
        if (len == 0) return true;
        GError* err = nullptr;
        out = Data(umockdev_ioctl_data_resolve(k.data.get(), offset, len, &err));
        g_clear_error(&err);
        return static_cast<bool>(out);
    };

    if (gone) {
        // URBs completed before the unplug can still be reaped
        if ((req == USBDEVFS_REAPURB || req == USBDEVFS_REAPURBNDELAY) && !c->done.empty())
            return reap(k);
        return fail(ENODEV);
    }

    switch (req) {
        case USBDEVFS_GET_CAPABILITIES:
            *static_cast<std::uint32_t*>(p) = caps;
            return ok();

        case USBDEVFS_GET_SPEED:
            return ok(speed_code(identity.speed));

        case USBDEVFS_CONNECTINFO: {
            auto* ci = static_cast<usbdevfs_connectinfo*>(p);
            ci->devnum = static_cast<unsigned>(devnum);
            ci->slow = speed_code(identity.speed) == USB_SPEED_LOW;
            return ok();
        }

        case USBDEVFS_CLAIMINTERFACE: {
            unsigned ifnum = *static_cast<unsigned*>(p);
            if (ifnum >= static_cast<unsigned>(interfaces)) return fail(ENOENT);
            if (auto w = wait_if_claimed_elsewhere(c, static_cast<int>(ifnum))) return *w;
            if (claimed_by[ifnum] == c) return ok();
            if (claimed_by[ifnum] || (ifnum == 0 && kernel_driver)) return fail(EBUSY);
            claimed_by[ifnum] = c;
            ++stats.claims;
            return ok();
        }

        case USBDEVFS_RELEASEINTERFACE: {
            unsigned ifnum = *static_cast<unsigned*>(p);
            if (ifnum >= static_cast<unsigned>(interfaces) || claimed_by[ifnum] != c)
                return fail(EINVAL);
            claimed_by[ifnum] = nullptr;
            // like the kernel: URBs still queued on the interface are cancelled
            for (auto it = c->pending.begin(); it != c->pending.end();) {
                if (iface_of(it->hdr()->endpoint) == static_cast<int>(ifnum)) {
                    Urb u = std::move(*it);
                    it = c->pending.erase(it);
                    complete_urb(*c, std::move(u), -ENOENT, 0);
                } else {
                    ++it;
                }
            }
            return ok();
        }

        case USBDEVFS_GETDRIVER: {
            auto* gd = static_cast<usbdevfs_getdriver*>(p);
            if (gd->interface >= static_cast<unsigned>(interfaces)) return fail(EINVAL);
            if (claimed_by[gd->interface]) {
                g_strlcpy(gd->driver, "usbfs", sizeof gd->driver);
                return ok();
            }
            if (gd->interface == 0 && kernel_driver) {
                g_strlcpy(gd->driver, kernel_driver->c_str(), sizeof gd->driver);
                return ok();
            }
            return fail(ENODATA);
        }

        case USBDEVFS_IOCTL: {  // only a kernel driver's disconnect / connect
            auto* io = static_cast<usbdevfs_ioctl*>(p);
            if (io->ifno < 0 || io->ifno >= interfaces) return fail(EINVAL);
            if (io->ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)) {
                if (claimed_by[io->ifno]) {  // the kernel unbinds usbfs from the other fd too
                    claimed_by[io->ifno] = nullptr;
                    return ok();
                }
                if (io->ifno != 0 || !kernel_driver) return fail(ENODATA);
                detached_driver = std::exchange(kernel_driver, std::nullopt);
                return ok();
            }
            if (io->ioctl_code == static_cast<int>(USBDEVFS_CONNECT)) {
                if (claimed_by[io->ifno]) return fail(EBUSY);
                // like the kernel's device_attach(): 1 when a driver was bound, 0 when none
                if (io->ifno == 0 && detached_driver) {
                    kernel_driver = std::exchange(detached_driver, std::nullopt);
                    return ok(1);
                }
                return ok(io->ifno == 0 && kernel_driver ? 1 : 0);
            }
            return fail(ENOTTY);
        }

        case USBDEVFS_DISCONNECT_CLAIM: {
            auto* dc = static_cast<usbdevfs_disconnect_claim*>(p);
            if (dc->interface >= static_cast<unsigned>(interfaces)) return fail(EINVAL);
            if (auto w = wait_if_claimed_elsewhere(c, static_cast<int>(dc->interface))) return *w;
            if (claimed_by[dc->interface] && claimed_by[dc->interface] != c) return fail(EBUSY);
            if (dc->interface == 0 && kernel_driver) {
                bool same =
                    std::strncmp(dc->driver, kernel_driver->c_str(), sizeof dc->driver) == 0;
                if (((dc->flags & USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER) && !same) ||
                    ((dc->flags & USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER) && same))
                    return fail(EBUSY);
                detached_driver = std::exchange(kernel_driver, std::nullopt);
            }
            claimed_by[dc->interface] = c;
            ++stats.claims;
            return ok();
        }

        case USBDEVFS_SETINTERFACE: {
            auto* si = static_cast<usbdevfs_setinterface*>(p);
            if (si->interface >= static_cast<unsigned>(interfaces)) return fail(EINVAL);
            if (int r = check_claim(c, static_cast<int>(si->interface))) return fail(-r);
            return si->altsetting == 0 ? ok() : fail(EINVAL);
        }

        case USBDEVFS_SETCONFIGURATION: {
            int value = *static_cast<int*>(p);
            return value == 1 || value == 0 || value == -1 ? ok() : fail(EINVAL);
        }

        case USBDEVFS_CLEAR_HALT:
        case USBDEVFS_RESETEP: {
            auto ep = static_cast<std::uint8_t>(*static_cast<unsigned*>(p));
            int ifnum = iface_of(ep);
            if (ifnum < 0) return fail(ENOENT);
            if (int r = check_claim(c, ifnum)) return fail(-r);
            return ok();
        }

        case USBDEVFS_RESET:
            return ok();

        case USBDEVFS_CONTROL: {
            auto* ct = static_cast<usbdevfs_ctrltransfer*>(p);
            Data buf;
            if (!resolve(offsetof(usbdevfs_ctrltransfer, data), ct->wLength, buf))
                return fail(EFAULT);
            ControlSetup s{ct->bRequestType, ct->bRequest, ct->wValue, ct->wIndex, ct->wLength};
            ssize_t n = control(s, {buf ? buf->data : nullptr, buf ? std::size_t(ct->wLength) : 0});
            return n < 0 ? fail(static_cast<int>(-n)) : ok(n);
        }

        case USBDEVFS_BULK: {
            auto* bt = static_cast<usbdevfs_bulktransfer*>(p);
            auto ep = static_cast<std::uint8_t>(bt->ep);
            int ifnum = iface_of(ep);
            if (ifnum < 0) return fail(ENOENT);
            if (auto w = wait_if_claimed_elsewhere(c, ifnum)) return *w;
            if (int r = check_claim(c, ifnum)) return fail(-r);
            Data buf;
            if (!resolve(offsetof(usbdevfs_bulktransfer, data), bt->len, buf)) return fail(EFAULT);
            std::span<std::uint8_t> bytes(buf ? buf->data : nullptr,
                                          buf ? std::size_t(bt->len) : 0);
            const auto timeout = std::chrono::milliseconds(bt->timeout);  // 0: no timeout
            ssize_t n = -ETIMEDOUT;
            if (!c->bulk_stuck)
                n = (ep & USB_DIR_IN) ? function->bulk_in(ep, bytes)
                                      : function->bulk_out(ep, bytes);
            if (n == -EAGAIN || n == -ETIMEDOUT) {
                // a real wait, so that a slow device looks slow; -ETIMEDOUT waits without asking
                // again
                c->bulk_stuck = n == -ETIMEDOUT;
                if (bt->timeout && waited() >= timeout) return fail(ETIMEDOUT);
                if (!c->bulk_stuck) return defer(kWaitPollMs);
                auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(timeout - waited()).count();
                return defer(
                    static_cast<unsigned>(bt->timeout ? std::clamp<long long>(left, 1, 10) : 10));
            }
            ++stats.bulk_ioctls;
            if (n == -ENODEV) {
                leave_bus();
                return fail(ENODEV);
            }
            if (n < 0) return fail(static_cast<int>(-n));
            (ep & USB_DIR_IN ? stats.bytes_in : stats.bytes_out) +=
                static_cast<unsigned long long>(n);
            return ok(n);
        }

        case USBDEVFS_SUBMITURB: {
            auto* h = static_cast<usbdevfs_urb*>(p);
            if (h->buffer_length < 0) return fail(EINVAL);
            Urb u{k.data, Data()};
            if (h->type == USBDEVFS_URB_TYPE_CONTROL) {
                if ((h->endpoint & 0x7F) != 0 || h->buffer_length < 8) return fail(EINVAL);
                if (!resolve(offsetof(usbdevfs_urb, buffer),
                             static_cast<std::size_t>(h->buffer_length), u.buf))
                    return fail(EFAULT);
                std::uint8_t* b = u.bytes();
                ControlSetup s{b[0], b[1], static_cast<std::uint16_t>(b[2] | b[3] << 8),
                               static_cast<std::uint16_t>(b[4] | b[5] << 8),
                               static_cast<std::uint16_t>(b[6] | b[7] << 8)};
                std::size_t room =
                    std::min<std::size_t>(s.length, static_cast<std::size_t>(h->buffer_length) - 8);
                ssize_t n = control(s, {b + 8, room});
                ++stats.submits;
                complete_urb(*c, std::move(u), n < 0 ? static_cast<int>(n) : 0,
                             n < 0 ? 0 : static_cast<int>(n));
                return ok();
            }
            if (h->type != USBDEVFS_URB_TYPE_BULK)
                return fail(EINVAL);  // interrupt and isochronous endpoints: the devices have none
            int ifnum = iface_of(h->endpoint);
            if (ifnum < 0) return fail(ENOENT);
            if (auto w = wait_if_claimed_elsewhere(c, ifnum)) return *w;
            if (int r = check_claim(c, ifnum)) return fail(-r);
            if (!(h->flags & USBDEVFS_URB_BULK_CONTINUATION))
                c->disabled_eps &= ~bulk_bit(h->endpoint);
            else if (c->disabled_eps & bulk_bit(h->endpoint))
                return fail(EREMOTEIO);
            if (!resolve(offsetof(usbdevfs_urb, buffer), static_cast<std::size_t>(h->buffer_length),
                         u.buf))
                return fail(EFAULT);
            ++stats.submits;
            c->pending.push_back(std::move(u));
            service_pending(*c);
            return ok();
        }

        case USBDEVFS_DISCARDURB: {
            // the argument is the URB's client address itself
            auto addr = *reinterpret_cast<const unsigned long*>(k.arg->data);
            for (auto it = c->pending.begin(); it != c->pending.end(); ++it) {
                if (it->urb->client_addr == addr) {
                    Urb u = std::move(*it);
                    c->pending.erase(it);
                    complete_urb(*c, std::move(u), -ENOENT, 0);
                    ++stats.discards;
                    return ok();
                }
            }
            return fail(EINVAL);  // unknown, or already completed
        }

        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY:
            return reap(k);

        default:
            if (_IOC_TYPE(req) == 'U' && _IOC_NR(req) == 32 &&
                _IOC_DIR(req) == _IOC_READ) {  // CONNINFO_EX(len)
                usbdevfs_conninfo_ex ci{};
                ci.size = sizeof ci;
                ci.busnum = static_cast<std::uint32_t>(busnum);
                ci.devnum = static_cast<std::uint32_t>(devnum);
                ci.speed = static_cast<std::uint32_t>(speed_code(identity.speed));
                ci.num_ports = 1;
                ci.ports[0] = static_cast<std::uint8_t>(port);
                std::memcpy(p, &ci, std::min<std::size_t>(sizeof ci, _IOC_SIZE(req)));
                return ok();
            }
            ++stats.unknown_ioctls;
            if (debug)
                std::fprintf(stderr, "usb-emulator: %s: unhandled ioctl 0x%lx\n", devnode.c_str(),
                             req);
            return fail(ENOTTY);
    }
}

// ------------------------------------------------------------------ the node

namespace {

std::string hex(const std::vector<std::uint8_t>& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (std::uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

std::string hex4(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04x", v & 0xFFFFu);
    return buf;
}

}  // namespace

std::string sysfs_record(const std::string& syspath, const std::string& devnode, int busnum,
                         int devnum, const std::vector<std::pair<std::string, std::string>>& attrs,
                         const std::vector<std::uint8_t>& descriptors) {
    char nums[64];
    std::snprintf(nums, sizeof nums, "E: BUSNUM=%03d\nE: DEVNUM=%03d\nE: MAJOR=189\nE: MINOR=%d\n",
                  busnum, devnum, (busnum - 1) * 128 + devnum - 1);
    std::string r = "P: " + syspath + "\nN: " + devnode.substr(5) +
                    "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n" + "E: DEVNAME=" + devnode + "\n" +
                    nums;
    // text attributes end in a newline like the kernel's; umockdev unescapes "\n"
    for (const auto& [name, value] : attrs) r += "A: " + name + "=" + value + "\\n\n";
    r += "H: descriptors=" + hex(descriptors) + "\n";
    return r;
}

UsbfsNode::UsbfsNode(void* testbed, int busnum, int devnum, int port,
                     const DeviceIdentity& identity, std::shared_ptr<UsbFunction> function,
                     bool debug)
    : testbed_(testbed), busnum_(busnum), devnum_(devnum), port_(port) {
    char node[32];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", busnum, devnum);
    devnode_ = node;
    std::string name = std::to_string(busnum) + "-" + std::to_string(port);
    syspath_ = "/sys/devices/usb" + std::to_string(busnum) + "/" + name;
    interface_syspath_ = syspath_ + "/" + name + ":1.0";

    state_ = std::make_shared<State>();
    State& s = *state_;
    s.function = std::move(function);
    s.identity = identity;
    s.descriptors = build_descriptors(identity);
    s.parse_descriptors();
    s.devnode = devnode_;
    s.busnum = busnum;
    s.devnum = devnum;
    s.port = port;
    s.debug = debug;
    s.handler = umockdev_ioctl_base_new();
}

std::string UsbfsNode::attach() {
    auto* tb = static_cast<UMockdevTestbed*>(testbed_);
    State& s = *state_;
    // the handler first, so the node answers as soon as the "add" event is out
    ioctl_signal_ = g_signal_connect_data(s.handler, "handle-ioctl", G_CALLBACK(on_handle_ioctl),
                                          new StatePtr(state_), free_state_ptr, GConnectFlags(0));
    connect_signal_ =
        g_signal_connect_data(s.handler, "client-connected", G_CALLBACK(on_client_connected),
                              new StatePtr(state_), free_state_ptr, GConnectFlags(0));
    attached_ = true;
    GError* err = nullptr;
    if (!umockdev_testbed_attach_ioctl(tb, devnode_.c_str(), s.handler, &err)) {
        std::string msg = err ? err->message : "unknown error";
        g_clear_error(&err);
        return "cannot attach the usbfs handler to " + devnode_ + ": " + msg;
    }

    const DeviceIdentity& identity = s.identity;
    const auto& d = s.descriptors;
    std::vector<std::pair<std::string, std::string>> attrs = {
        {"idVendor", hex4(identity.vendor_id)},
        {"idProduct", hex4(identity.product_id)},
        {"bcdDevice", hex4(identity.bcd_device)},
        {"bDeviceClass", "00"},
        {"bMaxPacketSize0", d.size() > 7 ? std::to_string(d[7]) : "64"},
        {"bNumConfigurations", "1"},
        {"bConfigurationValue", "1"},
        {"bNumInterfaces", " 1"},
        {"busnum", std::to_string(busnum_)},
        {"devnum", std::to_string(devnum_)},
        {"devpath", std::to_string(port_)},
        {"speed", identity.speed},
        {"version", " 2.00"},
        {"maxchild", "0"},
        {"dev", "189:" + std::to_string((busnum_ - 1) * 128 + devnum_ - 1)},
    };
    if (!identity.manufacturer.empty()) attrs.emplace_back("manufacturer", identity.manufacturer);
    if (!identity.product.empty()) attrs.emplace_back("product", identity.product);
    if (!identity.serial.empty()) attrs.emplace_back("serial", identity.serial);
    std::string sys = syspath_.substr(4);  // without "/sys"
    const std::string device_record = sysfs_record(sys, devnode_, busnum_, devnum_, attrs, d);
    char ifclass[4];
    std::snprintf(ifclass, sizeof ifclass, "%02x", identity.interface_class);
    const std::string interface_record =
        "P: " + interface_syspath_.substr(4) + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n" +
        "A: bInterfaceNumber=00\\n\nA: bAlternateSetting= 0\\n\nA: bNumEndpoints=02\\n\n" +
        "A: bInterfaceClass=" + ifclass + "\\n\nA: bInterfaceSubClass=" + ifclass +
        "\\n\nA: bInterfaceProtocol=" + ifclass + "\\n\n";
    // add_from_string writes every attribute and the /dev node before it sends
    // the "add" event; add_device() would announce the device before its
    // `descriptors` exist and create no /dev node for usb. One call per device,
    // so that a cut-short announcement of the first cannot leave out the second.
    for (const std::string* record : {&device_record, &interface_record}) {
        bool added = true;
        announce([&] { added = umockdev_testbed_add_from_string(tb, record->c_str(), &err); });
        if (!added) {
            std::string msg = err ? err->message : "unknown error";
            g_clear_error(&err);
            return "cannot add " + syspath_ + " to the testbed: " + msg;
        }
    }
    return {};
}

UsbfsNode::~UsbfsNode() {
    detach();
}

void UsbfsNode::detach() {
    if (!testbed_) return;
    if (attached_) {
        umockdev_testbed_detach_ioctl(static_cast<UMockdevTestbed*>(testbed_), devnode_.c_str(),
                                      nullptr);
        // drops the closures' state references; clients still connected keep theirs until EOF
        g_signal_handler_disconnect(state_->handler, ioctl_signal_);
        g_signal_handler_disconnect(state_->handler, connect_signal_);
    }
    testbed_ = nullptr;
}

bool UsbfsNode::plugged() const {
    std::lock_guard lk(state_->mu);
    return !state_->gone;
}

void UsbfsNode::set_caps(std::uint32_t caps) {
    std::lock_guard lk(state_->mu);
    state_->caps = caps;
}

void UsbfsNode::set_kernel_driver(std::optional<std::string> name) {
    std::lock_guard lk(state_->mu);
    state_->kernel_driver = std::move(name);
}

UsbfsStats UsbfsNode::stats() const {
    std::lock_guard lk(state_->mu);
    return state_->stats;
}

void UsbfsNode::unplug() {
    {
        std::lock_guard lk(state_->mu);
        state_->leave_bus();
    }
    if (removed_ || !testbed_) return;
    removed_ = true;
    auto* tb = static_cast<UMockdevTestbed*>(testbed_);
    // the events go out while sysfs still describes the device (umockdev reads
    // its uevent file); the kernel, too, announces the interface first
    announce([&] { umockdev_testbed_uevent(tb, interface_syspath_.c_str(), "remove"); });
    announce([&] { umockdev_testbed_uevent(tb, syspath_.c_str(), "remove"); });
    umockdev_testbed_remove_device(tb, interface_syspath_.c_str());
    umockdev_testbed_remove_device(tb, syspath_.c_str());
}

}  // namespace usbemu
