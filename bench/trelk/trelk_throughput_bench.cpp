// FEL write and FES download throughput of libtrelk's core (MB/s), host side only: the
// device is the in-process emulated one behind the libusb table (backend 1) or the
// device-interface shim (backend 2), with its wire transcript off.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "q880/emu/emulated_bus.h"
#include "q880/emu/fake_devif.h"
#include "q880/emu/fake_libusb.h"
#include "trelk/trelk.hpp"

namespace {

using namespace q880::emu;

// Holds an emulated device, opened and ready, for the length of one benchmark. The bus is declared
// before the two fakes because their initialisers use it, and members are destroyed in reverse, so
// the bus member outlasts them.
class Rig {
  public:
    Rig(int backend, DeviceState start) {
        DeviceConfig cfg;
        cfg.start = start;
        cfg.transcript = TranscriptMode::off();
        device = std::make_shared<EmulatedDevice>(cfg);
        bus->plug(device, 1, 1);
        (void)trelk::set_usb_backend(static_cast<std::uint8_t>(backend));
        // The device was plugged in at bus 1, address 1. Backend 1 opens it under that bus number,
        // while backend 2 is given bus 0.
        const std::uint8_t busnum = backend == 1 ? 1 : 0;
        // The chain stops at the first step that fails and leaves ok false. The benchmarks test ok
        // before their loop.
        ok = trelk::device_open(dev, busnum, 1) && trelk::device_claim(dev) &&
             trelk::device_init(dev);
    }
    ~Rig() {
        // Closes while the bus and both fakes are still alive, since members go after this body.
        // It also runs when opening failed.
        trelk::device_close(dev);
        (void)trelk::set_usb_backend(0);
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    std::shared_ptr<EmulatedBus> bus =
        std::make_shared<EmulatedBus>(std::make_shared<VirtualClock>());
    FakeLibusb usb{bus};
    FakeDevif devif{bus};
    std::shared_ptr<EmulatedDevice> device;
    trelk::TrelkDevice dev;
    bool ok = false;
};

std::vector<std::uint8_t> payload(std::size_t n) {
    std::vector<std::uint8_t> b(n);
    for (std::size_t i = 0; i < n; ++i) {
        // i * 131 repeats every 256 bytes in its low byte, so i >> 12 is added to make
        // neighbouring 4 KiB blocks differ: byte 0 is 0 and byte 4096 is 1.
        b[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
    }
    return b;
}

void BM_FelWrite(benchmark::State& state) {
    Rig rig(static_cast<int>(state.range(0)), DeviceState::Fel);
    const auto data = payload(static_cast<std::size_t>(state.range(1)));
    if (!rig.ok) {
        state.SkipWithError("open failed");
        return;
    }
    for (auto _ : state) {
        // Each iteration writes the same buffer to the same address, so the work per call stays
        // equal.
        if (!trelk::fel_write(rig.dev, 0x40000000, data)) {
            state.SkipWithError("fel_write failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(1));
}

void BM_FesDownload(benchmark::State& state) {
    Rig rig(static_cast<int>(state.range(0)), DeviceState::Fes);
    const auto data = payload(static_cast<std::size_t>(state.range(1)));
    if (!rig.ok) {
        state.SkipWithError("open failed");
        return;
    }
    for (auto _ : state) {
        // The payload is built before the loop, so its cost stays out of the rate.
        if (!trelk::fes_download(rig.dev, data, 0x8000, trelk::FesDataType::PartitionData)) {
            state.SkipWithError("fes_download failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(1));
}

// Backend 1 libusb, 2 device interface; 16 MiB and 64 MiB per call.
BENCHMARK(BM_FelWrite)
    ->ArgNames({"backend", "bytes"})
    ->ArgsProduct({{1, 2}, {16 << 20}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FesDownload)
    ->ArgNames({"backend", "bytes"})
    ->ArgsProduct({{1, 2}, {16 << 20, 64 << 20}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
