// One fault, one time-out: where a single fault makes a request run into the
// transfer time-out, the run ends with that error instead of making another
// request that can wait as long, on either transport. Virtual time: the minute
// of a time-out costs nothing here.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "flash_rig.hpp"

namespace kaldur {
namespace {

using namespace std::chrono_literals;
namespace emu = q880::emu;
namespace tsup = q880::testsupport;
using test::FlashRig;
using test::RigTransport;
using Transcript = std::vector<emu::TranscriptEntry>;

std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 |
           static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// The command of a FES block (the 20-byte command phase in FES mode), else 0.
std::uint16_t fes_command(const emu::TranscriptEntry& t) {
    if (t.state != emu::DeviceState::Fes || t.phase != emu::Phase::Command ||
        t.direction != emu::Direction::Out || t.bytes.size() != 20)
        return 0;
    return static_cast<std::uint16_t>(t.bytes[0] | t.bytes[1] << 8);
}

// The data type of a FES download block (its flags without the last-chunk bit).
std::uint32_t download_type(const emu::TranscriptEntry& t) {
    return le32(t.bytes, 12) & ~emu::kLastChunkFlag;
}

// The request numbers of the transfers that match, in order, once each.
std::vector<std::uint64_t> requests_where(
    const Transcript& transcript, const std::function<bool(const emu::TranscriptEntry&)>& match) {
    std::vector<std::uint64_t> out;
    for (const emu::TranscriptEntry& t : transcript) {
        if (match(t) && (out.empty() || out.back() != t.request)) out.push_back(t.request);
    }
    return out;
}

std::function<bool(const emu::TranscriptEntry&)> fes(std::uint16_t command,
                                                     std::uint32_t type = 0) {
    return [=](const emu::TranscriptEntry& t) {
        return fes_command(t) == command && (type == 0 || download_type(t) == type);
    };
}

struct FaultPoint {
    const char* name;
    // Picks the request from the transcript of the same run without the fault.
    std::function<std::uint64_t(const Transcript&)> request;
    emu::Fault::Kind kind;
    emu::Phase phase;
    std::uint32_t value = 0;
    bool dram_never = false;          // the FES program never reports DRAM ready
    bool harmless_on_libusb = false;  // libusb reads the rest of a short reply
    friend void PrintTo(const FaultPoint& p, std::ostream* os) { *os << p.name; }
};

std::uint64_t first(const std::vector<std::uint64_t>& requests) {
    if (requests.empty()) throw std::runtime_error("no such request");
    return requests.front();
}
std::uint64_t last(const std::vector<std::uint64_t>& requests) {
    if (requests.empty()) throw std::runtime_error("no such request");
    return requests.back();
}

const FaultPoint kPoints[] = {
    // The 58th read of the DRAM parameter area: its answer never comes, near the end of
    // the 60 s window (it used to add a whole transfer time-out after it).
    {"LateDramPoll",
     [](const Transcript& t) {
         const auto polls = requests_where(t, [](const emu::TranscriptEntry& e) {
             return e.state == emu::DeviceState::Fel && e.phase == emu::Phase::DataIn &&
                    e.requested == 136;
         });
         return polls.at(57);
     },
     emu::Fault::Kind::Timeout, emu::Phase::DataIn, 0, true},
    {"UbootDownload",
     [](const Transcript& t) {
         return first(requests_where(t, [](const emu::TranscriptEntry& e) {
             return e.state == emu::DeviceState::Fel && e.phase == emu::Phase::DataOut &&
                    e.requested == 65536;
         }));
     },
     emu::Fault::Kind::Timeout, emu::Phase::DataOut},
    // Opening the device back in FES mode: its FEL verify request.
    {"FirstRequestToTheFesDevice",
     [](const Transcript& t) {
         return first(requests_where(
             t, [](const emu::TranscriptEntry& e) { return e.state == emu::DeviceState::Fes; }));
     },
     emu::Fault::Kind::Timeout, emu::Phase::Command},
    {"PartitionChunk",
     [](const Transcript& t) { return first(requests_where(t, fes(0x206, 0x8000))); },
     emu::Fault::Kind::Timeout, emu::Phase::DataOut},
    {"PartitionVerify", [](const Transcript& t) { return first(requests_where(t, fes(0x20C))); },
     emu::Fault::Kind::Timeout, emu::Phase::Status},
    {"FlashAccessOff", [](const Transcript& t) { return first(requests_where(t, fes(0x20B))); },
     emu::Fault::Kind::Timeout, emu::Phase::Status},
    // Six of the 13 status bytes of the last partition's verification: the device-interface
    // transport takes the short reply, and the device still owes the rest when flash access
    // is turned off.
    {"ShortStatusAfterTheLastVerify",
     [](const Transcript& t) { return last(requests_where(t, fes(0x20C))); },
     emu::Fault::Kind::Short, emu::Phase::Status, 6, false, true},
    {"Boot1Download",
     [](const Transcript& t) { return first(requests_where(t, fes(0x206, 0x7F02))); },
     emu::Fault::Kind::Timeout, emu::Phase::DataOut},
    {"PostAction", [](const Transcript& t) { return first(requests_where(t, fes(0x20F))); },
     emu::Fault::Kind::Timeout, emu::Phase::Command},
};

struct TransportCase {
    const char* name;
    RigTransport transport;
    friend void PrintTo(const TransportCase& t, std::ostream* os) { *os << t.name; }
};

const TransportCase kTransports[] = {{"Libusb", RigTransport::Libusb},
                                     {"DeviceInterface", RigTransport::DeviceInterface}};

class OneFaultOneTimeout : public ::testing::TestWithParam<std::tuple<TransportCase, FaultPoint>> {
};

emu::DeviceConfig fel_device(bool dram_never) {
    emu::DeviceConfig cfg;
    cfg.storage_blank = 0;
    cfg.uboot_reenumeration_delay = 500ms;
    if (dram_never) cfg.dram.polls = std::nullopt;
    return cfg;
}

tsup::TypicalPackage small_package() {
    tsup::TypicalPackageOptions o;
    o.partitions = {o.partitions[1], o.partitions[3]};  // env (raw) and rootfs (sparse)
    return tsup::typical_package(o);
}

TEST_P(OneFaultOneTimeout, TheRunFailsWithinNinetySeconds) {
    const auto& [transport, point] = GetParam();
    const tsup::TypicalPackage pkg = small_package();

    Transcript clean;
    {
        FlashRig rig(transport.transport);
        auto dev = rig.plug(fel_device(point.dram_never));
        dev->set_transcript_mode(emu::TranscriptMode::capped(20));
        (void)rig.run(pkg.write(rig.dir() / "fw.img").path, {});
        clean = dev->transcript();
    }
    const std::uint64_t request = point.request(clean);

    FlashRig rig(transport.transport);
    auto dev = rig.plug(fel_device(point.dram_never));
    dev->inject(emu::Fault::make(point.kind, request, point.phase, point.value));
    const auto start = rig.clock().now();
    auto r = rig.run(pkg.write(rig.dir() / "fw.img").path, {});
    const auto took = rig.clock().now() - start;
    SCOPED_TRACE(testing::Message() << "request " << request << ", "
                                    << std::chrono::duration<double>(took).count() << " s");
    EXPECT_LE(took, 90s);
    EXPECT_EQ(rig.open_handles(), 0u);
    if (point.harmless_on_libusb && transport.transport == RigTransport::Libusb) {
        EXPECT_TRUE(r) << r.error().message();
        return;
    }
    EXPECT_FALSE(r) << "a fault was swallowed";
}

INSTANTIATE_TEST_SUITE_P(Points, OneFaultOneTimeout,
                         ::testing::Combine(::testing::ValuesIn(kTransports),
                                            ::testing::ValuesIn(kPoints)),
                         [](const auto& p) {
                             return std::string(std::get<0>(p.param).name) + "_" +
                                    std::get<1>(p.param).name;
                         });

}  // namespace
}  // namespace kaldur
