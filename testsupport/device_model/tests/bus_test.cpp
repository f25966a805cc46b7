/*
 * Tests EmulatedBus: how addresses are given out, return after a delay, claims, disconnect faults
 * and use from several threads. The fixture records bus events and shares a VirtualClock with the
 * bus, so a delay passes only when a test moves the clock. Transfers name an attachment number
 * that goes dead when the device leaves, and a test gets the new one from at_port. The container
 * helper runs a whole command, data and status exchange and checks each step.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "q880/emu/emulated_bus.h"
#include "q880/emu/wire_frames.h"

namespace q880::emu {
namespace {

namespace f = frames;
using Bytes = std::vector<std::uint8_t>;

// Plain values copied out of a BusEvent, so a whole event can be compared in one EXPECT_EQ.
struct Recorded {
    BusEvent::Kind kind;
    std::uint8_t bus, port, address;
    friend bool operator==(const Recorded&, const Recorded&) = default;
};

class BusTest : public ::testing::Test {
  protected:
    void SetUp() override {
        bus.add_listener([this](const BusEvent& e) {
            events.push_back({e.kind, e.device.bus, e.device.port, e.device.address});
        });
    }
    // Declared before bus, which takes it as a constructor argument; members are initialised in
    // declaration order.
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    EmulatedBus bus{clock};
    std::vector<Recorded> events;
};

// Drives one whole container through the bus.
void container(EmulatedBus& bus, std::uint64_t att, std::uint8_t request, const Bytes& data,
               Bytes* in = nullptr) {
    // The command announces the data length, exactly that many bytes must then move, and the
    // 13-byte status comes last. A failed ASSERT here leaves only this helper, and the calling
    // test carries on.
    ASSERT_EQ(
        bus.bulk_out(att, 0x01, f::awuc(request, static_cast<std::uint32_t>(data.size()))).status,
        TransferStatus::Ok);
    if (request == f::kWrite) {
        ASSERT_EQ(bus.bulk_out(att, 0x01, data).bytes, data.size());
    } else {
        Bytes buf(data.size());
        ASSERT_EQ(bus.bulk_in(att, 0x82, buf).bytes, data.size());
        if (in != nullptr) {
            *in = buf;
        }
    }
    Bytes st(13);
    ASSERT_EQ(bus.bulk_in(att, 0x82, st).bytes, 13u);
    ASSERT_EQ(st, f::awus());
}

TEST_F(BusTest, AddressesAreHandedOutPerBusAndPlugOrderIsKept) {
    auto a = std::make_shared<EmulatedDevice>();
    auto b = std::make_shared<EmulatedDevice>();
    auto c = std::make_shared<EmulatedDevice>();
    bus.plug(a, 1, 4);
    bus.plug(b, 1, 2);
    bus.plug(c, 2, 1);
    const auto p = bus.present();
    ASSERT_EQ(p.size(), 3u);
    // Order follows the plug calls, not the port numbers: port 4 comes before port 2.
    EXPECT_EQ(p[0].device, a);
    EXPECT_EQ(p[0].address, 2);
    EXPECT_EQ(p[1].address, 3);
    EXPECT_EQ(p[2].address, 2) << "bus 2 counts on its own";
    // Plugging into a taken port pulls the occupant.
    auto d = std::make_shared<EmulatedDevice>();
    bus.plug(d, 1, 4);
    EXPECT_FALSE(bus.find_device(*a));
    EXPECT_EQ(bus.at_port(1, 4)->device, d);
    // The newcomer gets the next address, 4, and not the 2 that the pulled device held.
    EXPECT_EQ(events.back(), (Recorded{BusEvent::Kind::Plugged, 1, 4, 4}));
}

TEST_F(BusTest, UbootStartReenumeratesInFesModeAfterTheDelayInVirtualTime) {
    DeviceConfig cfg;
    cfg.uboot_reenumeration_delay = std::chrono::seconds(3);
    auto dev = std::make_shared<EmulatedDevice>(cfg);
    const std::uint64_t att = bus.plug(dev, 1, 3);
    dev->set_exec_behaviour(0x4A000000, {ExecRecord::Kind::StartUboot, 0});
    container(bus, att, f::kWrite, f::fel_request(0x0102, 0x4A000000, 0));
    // The helper also checks the status, so the device must stay until this exchange is complete.
    // Only after it is the bus empty.
    container(bus, att, f::kRead, Bytes(8));
    EXPECT_TRUE(bus.present().empty());
    Bytes buf(8);
    EXPECT_EQ(bus.bulk_in(att, 0x82, buf).status, TransferStatus::NoDevice);
    EXPECT_EQ(bus.pending_reappearances(), 1u);

    // Stops 1 ms short of the 3 s delay; the next step reaches exactly 3000 ms, which is enough.
    clock->advance(std::chrono::milliseconds(2999));
    EXPECT_TRUE(bus.present().empty());
    clock->advance(std::chrono::milliseconds(1));  // the clock's observer brings it back
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1], (Recorded{BusEvent::Kind::Unplugged, 1, 3, 2}));
    // Same bus and port, but the next address, 3 after 2, just like a newly plugged device.
    EXPECT_EQ(events[2], (Recorded{BusEvent::Kind::Plugged, 1, 3, 3}));
    const auto now = bus.at_port(1, 3);
    ASSERT_TRUE(now);
    EXPECT_NE(now->attachment, att);
    EXPECT_EQ(dev->state(), DeviceState::Fes);
    EXPECT_EQ(dev->fes_session(), 1u);
    EXPECT_EQ(bus.bulk_out(att, 0x01, f::awuc(f::kWrite, 16)).status, TransferStatus::NoDevice)
        << "the FEL handle stays dead";
    Bytes reply;
    container(bus, now->attachment, f::kWrite, f::fel_request(0x0001, 0, 0));
    container(bus, now->attachment, f::kRead, Bytes(32), &reply);
    EXPECT_EQ(reply[16], 2);
}

TEST_F(BusTest, ClaimsWrongEndpointsAndKernelDrivers) {
    DeviceConfig cfg;
    cfg.kernel_driver_bound = true;
    auto dev = std::make_shared<EmulatedDevice>(cfg);
    const std::uint64_t att = bus.plug(dev, 1, 1);
    // Only the addresses of these two variables matter, as owner tokens.
    int owner1 = 0;
    int owner2 = 0;
    // Busy because of the kernel driver, as nobody has claimed the interface yet. The same call
    // succeeds after the detach.
    EXPECT_EQ(bus.claim(att, 0, &owner1), ClaimResult::Busy);
    EXPECT_EQ(bus.kernel_driver_active(att), true);
    EXPECT_TRUE(bus.detach_kernel_driver(att));
    EXPECT_EQ(bus.claim(att, 0, &owner1), ClaimResult::Ok);
    EXPECT_EQ(bus.claim(att, 0, &owner2), ClaimResult::Busy);
    EXPECT_EQ(bus.claim(att, 1, &owner2), ClaimResult::NotFound);
    bus.release_all(&owner1);
    EXPECT_EQ(bus.claim(att, 0, &owner2), ClaimResult::Ok);
    // The device is present but has no such OUT endpoint, hence Error and not NoDevice.
    EXPECT_EQ(bus.bulk_out(att, 0x02, f::awuc(f::kWrite, 16)).status, TransferStatus::Error);
    EXPECT_EQ(bus.claim(999, 0, &owner2), ClaimResult::NoDevice);
}

TEST_F(BusTest, DisconnectFaultCanBringTheDeviceBack) {
    auto dev = std::make_shared<EmulatedDevice>();
    const std::uint64_t att = bus.plug(dev, 1, 2);
    Fault fault = Fault::disconnect(0, Phase::Command);
    fault.reappear_after = std::chrono::seconds(1);
    dev->inject(fault);
    // The fault strikes in the command phase, so this very transfer already reports the loss.
    EXPECT_EQ(bus.bulk_out(att, 0x01, f::awuc(f::kWrite, 16)).status, TransferStatus::NoDevice);
    EXPECT_TRUE(bus.present().empty());
    // Moves the virtual clock, so the test does not really wait a second.
    clock->sleep_for(std::chrono::seconds(1));
    const auto back = bus.at_port(1, 2);
    ASSERT_TRUE(back);
    EXPECT_EQ(dev->state(), DeviceState::Fel);
    // Unplugging by hand also cancels a pending return.
    dev->inject(fault);
    bus.bulk_out(back->attachment, 0x01, f::awuc(f::kWrite, 16));
    // Returns true although the device has already left and only its return is pending. The 5 s
    // that follow go well past the 1 s delay.
    EXPECT_TRUE(bus.unplug(dev));
    clock->advance(std::chrono::seconds(5));
    EXPECT_TRUE(bus.present().empty());
}

// The OS-level emulator serves transfers on its own worker thread while tests plug
// devices and advance the clock: nothing may race (run under the tsan preset).
TEST(BusConcurrency, TransfersPlugsAndClockFromSeveralThreads) {
    auto clock = std::make_shared<VirtualClock>();
    EmulatedBus bus(clock);
    std::atomic<int> events{0};
    bus.add_listener([&](const BusEvent&) { ++events; });
    auto a = std::make_shared<EmulatedDevice>();
    auto b = std::make_shared<EmulatedDevice>();
    const std::uint64_t att_a = bus.plug(a, 1, 1);
    const std::uint64_t att_b = bus.plug(b, 1, 2);
    // Block i is 64 bytes of value i at base + 64 * i, so the content of an address tells which
    // round wrote it. The last value, 199, still fits in a byte.
    auto writer = [&bus](std::uint64_t att, std::uint32_t base) {
        for (std::uint32_t i = 0; i < 200; ++i) {
            const Bytes data(64, static_cast<std::uint8_t>(i));
            container(bus, att, f::kWrite, f::fel_request(0x0101, base + 64 * i, 64));
            container(bus, att, f::kWrite, data);
            container(bus, att, f::kRead, Bytes(8));
        }
    };
    // Each thread drives its own device, so exchanges on one device do not interleave; the threads
    // share the bus.
    std::thread t1(writer, att_a, 0x1000);
    std::thread t2(writer, att_b, 0x9000);
    auto c = std::make_shared<EmulatedDevice>();
    for (int i = 0; i < 100; ++i) {
        // On bus 2, so plugging it never pushes out the two devices being written to.
        bus.plug(c, 2, 1);
        clock->advance(std::chrono::milliseconds(10));
        (void)bus.present();
        bus.unplug(c);
    }
    // Both writers must have finished before the memory and the error lists are checked.
    t1.join();
    t2.join();
    // Two plugs at the start, then 100 rounds of one plug and one unplug. Transfers add no events.
    EXPECT_EQ(events.load(), 2 + 200);
    EXPECT_EQ(a->read_memory(0x1000 + 64 * 199, 64), Bytes(64, 199));
    EXPECT_EQ(b->read_memory(0x9000 + 64 * 7, 64), Bytes(64, 7));
    EXPECT_TRUE(a->protocol_errors().empty());
    EXPECT_TRUE(b->protocol_errors().empty());
}

}  // namespace
}  // namespace q880::emu
