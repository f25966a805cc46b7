// The board a run brings up from FEL mode is the board it flashes: after U-Boot
// starts, only the device that comes back where the chosen one is plugged in is
// taken, on both transports, in virtual time. Other boards, also ones already in
// FES mode, are never touched.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include "flash_rig.hpp"

namespace kaldur {
namespace {

using namespace std::chrono_literals;
namespace emu = q880::emu;
namespace tsup = q880::testsupport;
using test::FlashRig;
using test::RigTransport;
using Kind = FlashError::Kind;

struct TransportCase {
    const char* name;
    RigTransport transport;
    friend void PrintTo(const TransportCase& t, std::ostream* os) { *os << t.name; }
};

class Reconnect : public ::testing::TestWithParam<TransportCase> {
  protected:
    // The bus and port the transport lists the device at bus `bus`, port `port` by, as a
    // user picks it from a scan.
    static FlashOptions chosen(std::uint8_t bus, std::uint8_t port) {
        FlashOptions o;
        auto list = dev_find_located();
        EXPECT_TRUE(list) << list.error();
        if (!list) return o;
        for (const FoundDevice& d : *list) {
            if (d.location == BusPort{bus, port}) {
                o.bus = d.at.bus;
                o.port = d.at.port;
            }
        }
        EXPECT_TRUE(o.bus) << "nothing listed at bus " << int(bus) << ", port " << int(port);
        return o;
    }

    static emu::DeviceConfig fel(std::chrono::milliseconds back_after) {
        emu::DeviceConfig c;
        c.storage_blank = 0;
        c.uboot_reenumeration_delay = back_after;
        return c;
    }

    static bool has_line(const std::vector<std::string>& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    // Never opened, nothing written, nothing asked of it.
    static void expect_untouched(const emu::EmulatedDevice& d, emu::DeviceState state) {
        EXPECT_TRUE(d.transcript().empty()) << d.transcript().size() << " transfers";
        EXPECT_EQ(d.storage_bytes_written(), 0u);
        EXPECT_TRUE(d.tool_modes().empty());
        EXPECT_EQ(d.state(), state);
    }

    FlashRig rig{GetParam().transport};
    const tsup::TypicalPackage pkg = tsup::typical_package();
};

// A board already in FES mode elsewhere, listed before or after the chosen one: the chosen
// board takes 3 s to come back and is the one written.
TEST_P(Reconnect, TheChosenBoardIsWrittenNotOneAlreadyInFesMode) {
    for (const bool other_first : {true, false}) {
        SCOPED_TRACE(other_first ? "the other board listed first" : "the chosen board first");
        FlashRig r(GetParam().transport);
        std::shared_ptr<emu::EmulatedDevice> board, other;
        if (other_first) other = r.plug(test::fes_config(0), 1, 5);
        board = r.plug(fel(3000ms), 1, 3);
        if (!other_first) other = r.plug(test::fes_config(0), 1, 5);
        const auto built = pkg.write(r.dir() / "fw.img");
        auto result = r.run(built.path, chosen(1, 3), true);
        ASSERT_TRUE(result) << result.error().message();

        EXPECT_GT(board->storage_bytes_written(), 0u);
        const std::vector<emu::ToolModeRecord> reboot = {{1, 2}};
        EXPECT_EQ(board->tool_modes(), reboot);
        expect_untouched(*other, emu::DeviceState::Fes);
        const auto lines = r.lines();
        EXPECT_TRUE(has_line(lines, "[DEBG] Reconnect attempt 1 (FES device not ready)"));
        if (GetParam().transport == RigTransport::Libusb) {
            EXPECT_TRUE(has_line(lines, "[DEBG] Device found at bus 1, port 3"));
        }
        EXPECT_EQ(r.open_handles(), 0u);
    }
}

// The chosen board never comes back: the run times out; the board in FES mode on the next
// port is not taken in its stead.
TEST_P(Reconnect, ABoardThatDoesNotComeBackIsNotReplacedByAnother) {
    auto board = rig.plug(fel(100s), 1, 3);
    auto other = rig.plug(test::fes_config(0), 1, 4);
    const auto built = pkg.write(rig.dir() / "fw.img");
    const auto start = rig.clock().now();
    auto result = rig.run(built.path, chosen(1, 3), true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), FlashError::uboot_startup_timeout(45));
    EXPECT_EQ(rig.clock().now() - start, 1s + 45s);  // one DRAM poll, then the whole wait
    expect_untouched(*other, emu::DeviceState::Fes);
    EXPECT_EQ(board->storage_bytes_written(), 0u);
    EXPECT_TRUE(has_line(rig.lines(), "[DEBG] Reconnect attempt 43 (FES device not ready)"));
    EXPECT_EQ(rig.open_handles(), 0u);
}

// A board whose location the transport cannot tell (no hub port) cannot be followed
// through U-Boot's start: the run stops before it writes anything to it. One already in
// FES mode needs no following and is flashed.
TEST_P(Reconnect, ABoardWithoutALocationIsNotBroughtUpFromFelMode) {
    {
        auto board = rig.plug(fel(100ms), 1, 0);
        const auto built = pkg.write(rig.dir() / "fw.img");
        auto result = rig.run(built.path, FlashOptions{}, false);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), Kind::UnclearDevice);
        EXPECT_TRUE(result.error().message().starts_with(
            "Cannot tell which device to flash: the USB transport does not tell where the device "
            "at bus "))
            << result.error().message();
        EXPECT_TRUE(board->memory_extents().empty());
        EXPECT_TRUE(board->execs().empty());
        EXPECT_EQ(board->state(), emu::DeviceState::Fel);
        EXPECT_EQ(rig.lines(), std::vector<std::string>{"[INFO] Device mode: Fel"});
        EXPECT_EQ(rig.open_handles(), 0u);
    }
    FlashRig r(GetParam().transport);
    auto board = r.plug(test::fes_config(0), 1, 0);
    const auto built = pkg.write(r.dir() / "fw.img");
    auto result = r.run(built.path, FlashOptions{}, false);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_GT(board->storage_bytes_written(), 0u);
}

const TransportCase kTransports[] = {{"Libusb", RigTransport::Libusb},
                                     {"DeviceInterface", RigTransport::DeviceInterface}};

INSTANTIATE_TEST_SUITE_P(Transports, Reconnect, ::testing::ValuesIn(kTransports),
                         [](const auto& p) { return std::string(p.param.name); });

// Where every controller reports the same bus number, port 4 of two buses is one location
// for the device-interface transport: the run cannot tell two boards apart there and
// refuses, whether the second board is there from the start or turns up during the wait
// (here still in FEL mode, so that it is not the one in FES mode that comes back).
TEST(ReconnectCrowded, TwoBoardsAtTheLocationOfTheChosenOneAreRefused) {
    const tsup::TypicalPackage pkg = tsup::typical_package();
    const std::string crowded =
        "Cannot tell which device to flash: 2 devices at bus 0, port 4; unplug all but one";
    {
        FlashRig rig(RigTransport::DeviceInterface);
        rig.devif()->report_bus_number(0);
        emu::DeviceConfig cfg;
        auto board = rig.plug(cfg, 1, 4);
        auto other = rig.plug(cfg, 2, 4);
        FlashOptions o;
        o.bus = 0;
        o.port = 1;  // the first listed
        auto result = rig.run(pkg.write(rig.dir() / "fw.img").path, o);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), crowded);
        EXPECT_TRUE(board->memory_extents().empty());
        EXPECT_TRUE(other->transcript().empty());
    }
    {
        FlashRig rig(RigTransport::DeviceInterface);
        rig.devif()->report_bus_number(0);
        emu::DeviceConfig cfg;
        cfg.uboot_reenumeration_delay = 3s;
        auto board = rig.plug(cfg, 1, 4);
        std::shared_ptr<emu::EmulatedDevice> other;
        FlashOptions o;
        o.bus = 0;
        o.port = 1;
        FlashContext ctx = rig.context(pkg.write(rig.dir() / "fw.img").path, o, true);
        // The other board is plugged in while U-Boot starts.
        ctx.clock.sleep = [&](FlashDuration d) {
            if (!other && board->state() != emu::DeviceState::Fel)
                other = rig.plug(emu::DeviceConfig{}, 2, 4);
            rig.clock().advance(d);
        };
        auto result = run_flash(ctx);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), crowded);
        ASSERT_TRUE(other);
        EXPECT_TRUE(other->memory_extents().empty());
        EXPECT_EQ(board->storage_bytes_written(), 0u);
        const auto lines = rig.lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            "[DEBG] Reconnect attempt 1 (FES device not ready)"),
                  lines.end());
        EXPECT_EQ(rig.open_handles(), 0u);
    }
}

}  // namespace
}  // namespace kaldur
