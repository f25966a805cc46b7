/*
 * Joins the device models' bus to the umockdev testbed. Host transfers enter through
 * ModelFunction, go to the bus and come back as byte counts or negative errno values. In the other
 * direction the bus reports plugs and unplugs, which a listener queues and pump() carries out on
 * the testbed, first on the caller's thread and after start() on the bridge's own. `mu_` guards
 * the queue and the tables, and is released around calls into the testbed. Two free functions
 * write a model's storage and transfer log out as files or text.
 */
#include "model_bridge.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace usbemu {

namespace emu = q880::emu;

ssize_t ModelFunction::map(const emu::TransferResult& r) {
    switch (r.status) {
        case emu::TransferStatus::Ok:
            return static_cast<ssize_t>(r.bytes);
        case emu::TransferStatus::Timeout:
            return -ETIMEDOUT;  // the device NAKs until the host gives up
        case emu::TransferStatus::Error:
            return -EPIPE;
        case emu::TransferStatus::NoDevice:
            return -ENODEV;
    }
    // Reached only by a value outside the enumerators handled above.
    return -EIO;
}

ssize_t ModelFunction::bulk_out(std::uint8_t ep, std::span<const std::uint8_t> data) {
    // The attachment stands for one stay on the bus; each plug event gets a new ModelFunction with
    // its own.
    return map(bus_->bulk_out(attachment_, ep, data));
}

ssize_t ModelFunction::bulk_in(std::uint8_t ep, std::span<std::uint8_t> buf) {
    return map(bus_->bulk_in(attachment_, ep, buf));
}

ModelBridge::ModelBridge(Testbed& testbed, std::shared_ptr<emu::EmulatedBus> bus, bool verbose)
    : testbed_(testbed), bus_(std::move(bus)), verbose_(verbose) {
    // Listeners run on the thread that caused the event: often umockdev's
    // worker in the middle of an ioctl of the very node that leaves. So the
    // event is only queued here and carried out by pump().
    listener_ = bus_->add_listener([this](const emu::BusEvent& e) {
        std::lock_guard lk(mu_);
        queue_.push_back(e);
        cv_.notify_all();
    });
}

// The thread is joined before the listener goes, and the listener must go because it captures
// `this`.
ModelBridge::~ModelBridge() {
    stop();
    bus_->remove_listener(listener_);
}

void ModelBridge::describe(const std::shared_ptr<emu::EmulatedDevice>& device, int number,
                           DeviceExtras extras) {
    std::lock_guard lk(mu_);
    known_[device.get()] = Known{number, std::move(extras)};
}

// Carries out queued events until none is left and returns false if a plug has ever failed.
// `handle_mu_` is held throughout, so two callers cannot swap a plug and the unplug that follows
// it. `mu_` is held only to take an event, so that listeners can add more while one is handled.
bool ModelBridge::pump() {
    std::lock_guard order(handle_mu_);
    for (;;) {
        emu::BusEvent e;
        {
            std::lock_guard lk(mu_);
            if (queue_.empty()) return !failed_;
            e = std::move(queue_.front());
            queue_.pop_front();
        }
        handle(e);
    }
}

void ModelBridge::handle(const emu::BusEvent& e) {
    const emu::PresentDevice& d = e.device;
    Known known;
    {
        std::lock_guard lk(mu_);
        auto it = known_.find(d.device.get());
        // Copied, so the lock need not be held during the slow testbed calls. A device never
        // described keeps the defaults.
        if (it != known_.end()) known = it->second;
    }
    const char* mode = d.device && d.device->state() == emu::DeviceState::Fes ? "FES" : "FEL";
    if (e.kind == emu::BusEvent::Kind::Plugged) {
        DeviceIdentity id = allwinner_identity();
        id.vendor_id = d.vendor_id;
        id.product_id = d.product_id;
        if (d.device) {
            auto cfg = d.device->config();
            id.ep_out = cfg.endpoint_out;
            id.ep_in = cfg.endpoint_in;
        }
        // Asks for the model's own address first, so that host and model agree on it where
        // possible.
        Testbed::PlugOptions opts{static_cast<int>(d.address), known.extras.kernel_driver};
        auto fn = std::make_shared<ModelFunction>(bus_, d.attachment);
        auto node = testbed_.plug(d.bus, d.port, id, fn, opts);
        if (!node) {
            // the model's address may still be held by an unplugged node
            opts.address.reset();
            node = testbed_.plug(d.bus, d.port, id, fn, opts);
        }
        if (!node) {
            std::fprintf(stderr, "usb-emulator: device %d: cannot plug into %u-%u: %s\n",
                         known.number, d.bus, d.port, node.error().c_str());
            std::lock_guard lk(mu_);
            // Stays set for good. No node is recorded, so the later unplug of this attachment
            // finds nothing and returns.
            failed_ = true;
            return;
        }
        if (verbose_)
            std::fprintf(stderr, "usb-emulator: device %d plugged in %s mode at %u-%u, %s\n",
                         known.number, mode, d.bus, d.port, (*node)->devnode().c_str());
        std::lock_guard lk(mu_);
        nodes_[d.attachment] = *node;
        return;
    }
    std::shared_ptr<UsbfsNode> node;
    {
        std::lock_guard lk(mu_);
        auto it = nodes_.find(d.attachment);
        if (it == nodes_.end()) return;
        node = it->second;
        // Moved between the tables in one locked step, so plugged() stops counting the node before
        // the testbed starts removing it.
        nodes_.erase(it);
        gone_.push_back(node);
    }
    testbed_.unplug(*node);
    if (verbose_)
        std::fprintf(stderr, "usb-emulator: device %d unplugged from %u-%u (%s)\n", known.number,
                     d.bus, d.port, node->devnode().c_str());
}

void ModelBridge::start() {
    thread_ = std::thread([this] { run(); });
}

// Holds `mu_` except while waiting or working.
void ModelBridge::run() {
    using namespace std::chrono_literals;
    std::unique_lock lk(mu_);
    while (!stopping_) {
        // re-appearances are due on the real clock; a few ms late is fine
        cv_.wait_for(lk, 5ms, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) break;
        // process_due() can raise events, and the listener then takes `mu_` on this very thread;
        // keeping it locked would deadlock.
        lk.unlock();
        // Comes before pump() so that events it raises are carried out in the same round.
        bus_->process_due();
        pump();
        lk.lock();
    }
}

// The flag is set under the lock, so the thread cannot miss it between its check and its wait.
// Events still queued when the loop ends are not carried out. A second call does nothing more.
void ModelBridge::stop() {
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
        cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
}

std::size_t ModelBridge::plugged() const {
    std::lock_guard lk(mu_);
    return nodes_.size();
}

bool ModelBridge::failed() const {
    std::lock_guard lk(mu_);
    return failed_;
}

tl::expected<std::uint64_t, std::string> write_storage_image(const emu::EmulatedDevice& device,
                                                             const std::string& path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return tl::unexpected("cannot write " + path);
    std::uint64_t end = 0;
    auto extents = device.storage_extents();
    for (const auto& x : extents) end = std::max(end, x.end);
    // Rounds up to whole 512-byte sectors: 1000 becomes 1024, 1024 stays, and 0 gives an empty
    // file.
    const std::uint64_t size = (end + 511) / 512 * 512;
    // written ranges come from the device, the gaps are zero whatever the
    // device's blank byte is; they stay holes, so that a write near the top of
    // the 32-bit sector range (a raw image below a logical offset) costs no 2 TiB
    for (const auto& x : extents) {
        out.seekp(static_cast<std::streamoff>(x.begin));
        for (std::uint64_t pos = x.begin; pos < x.end;) {
            // Reads at most 1 MiB at a time, so a large extent never sits in memory whole: 2.5 MiB
            // takes three rounds.
            auto n = static_cast<std::size_t>(std::min<std::uint64_t>(x.end - pos, 1 << 20));
            auto bytes = device.read_storage(pos, n);
            out.write(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<std::streamsize>(bytes.size()));
            pos += n;
        }
    }
    // Closing flushes the buffer, so a full disk shows up in the check below, and the data is in
    // the file before it is resized.
    out.close();
    if (!out) return tl::unexpected("cannot write " + path);
    std::error_code ec;
    // Adds the zeros up to the sector boundary, which the loop did not write.
    std::filesystem::resize_file(path, size, ec);
    if (ec) return tl::unexpected("cannot write " + path + ": " + ec.message());
    return size;
}

std::string transcript_text(int number, const emu::EmulatedDevice& device) {
    // These tables are indexed by the numeric enum values, so their order must follow the
    // enumerators, and a new one needs an entry here.
    static const char* phases[] = {"command", "data-out", "data-in", "status"};
    static const char* statuses[] = {"ok", "timeout", "error", "no-device"};
    static const char* states[] = {"fel", "fes", "off"};
    std::string text;
    char line[160];
    for (const auto& t : device.transcript()) {
        // `actual` comes before `requested`: 13/512 means that 13 of 512 bytes moved.
        std::snprintf(
            line, sizeof line, "device %d request %llu %s %s %zu/%zu %s %s address %u\n", number,
            static_cast<unsigned long long>(t.request), phases[static_cast<int>(t.phase)],
            t.direction == emu::Direction::Out ? "out" : "in", t.actual, t.requested,
            statuses[static_cast<int>(t.status)], states[static_cast<int>(t.state)], t.address);
        text += line;
    }
    return text;
}

}  // namespace usbemu
