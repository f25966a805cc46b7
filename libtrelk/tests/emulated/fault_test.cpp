// Injected faults: each one ends in its error code and message, and nothing that failed
// on the wire is reported as success.
#include "emulated_fixture.h"

namespace trelk_emulated {
namespace {

using namespace std::chrono_literals;
using Faults = Emulated;

struct FaultCase {
    const char* name;
    Fault::Kind kind;
    std::uint64_t request;  // relative to the operation's first request
    Phase phase;
    std::uint32_t value = 0;
    unsigned times = 1;
    std::optional<K> libusb_error;  // nullopt: the operation succeeds (and its data is intact)
    std::optional<K> devif_error;
    bool devif_waits = false;  // the device-interface transport runs into the time-out
};

// A FEL write of 100 bytes is three requests: 0 the FEL request, 1 the data, 2 the FEL status.
const FaultCase kFelWriteCases[] = {
    {"timeout on the data container's AWUC", Fault::Kind::Timeout, 1, Phase::Command, 0, 1,
     K::UsbTimeout, K::UsbTransfer},
    {"timeout in the data phase", Fault::Kind::Timeout, 1, Phase::DataOut, 0, 1, K::UsbTimeout,
     K::UsbTransfer},
    {"timeout on the data container's status", Fault::Kind::Timeout, 1, Phase::Status, 0, 1,
     K::UsbTimeout, K::UsbTransfer},
    {"timeout inside the FEL request", Fault::Kind::Timeout, 0, Phase::DataOut, 0, 1,
     K::UsbTransfer, K::UsbTransfer},
    {"timeout on the FEL status", Fault::Kind::Timeout, 2, Phase::DataIn, 0, 1, K::UsbTransfer,
     K::UsbTransfer},
    {"stall", Fault::Kind::Error, 1, Phase::Command, 0, 1, K::UsbTransfer, K::UsbTransfer},
    {"bad AWUS magic", Fault::Kind::BadStatusMagic, 1, Phase::Status, 0, 1, K::InvalidResponse,
     K::InvalidResponse},
    {"bad AWUS magic after the FEL request", Fault::Kind::BadStatusMagic, 0, Phase::Status, 0, 1,
     K::UsbTransfer, K::UsbTransfer},
    {"failed AWUS status", Fault::Kind::BadStatusByte, 1, Phase::Status, 3, 1, K::Protocol,
     K::Protocol},
    {"failed AWUS status of the FEL status", Fault::Kind::BadStatusByte, 2, Phase::Status, 3, 1,
     K::UsbTransfer, K::UsbTransfer},
    {"zero-byte OUT", Fault::Kind::ZeroLength, 1, Phase::DataOut, 0, 1, K::UsbTransfer,
     K::UsbTransfer},
    {"zero-byte IN", Fault::Kind::ZeroLength, 1, Phase::Status, 0, 1, K::UsbTransfer,
     K::UsbTransfer},
    {"disconnect in the data phase", Fault::Kind::Disconnect, 1, Phase::DataOut, 0, 1,
     K::UsbTransfer, K::UsbTransfer},
    {"short OUT pieces", Fault::Kind::Short, 1, Phase::DataOut, 10, 3, std::nullopt, std::nullopt},
    // A device-interface receive takes a short answer as complete, so the rest of the FEL
    // status is read as the AWUS and fails its magic.
    {"short IN pieces", Fault::Kind::Short, 2, Phase::DataIn, 3, 1, std::nullopt, K::UsbTransfer},
    // ... and a split AWUS leaves its rest in the pipe, which blocks the next request
    // until its time-out.
    {"short AWUS", Fault::Kind::Short, 1, Phase::Status, 5, 1, std::nullopt, K::UsbTransfer, true},
};

TEST_P(Faults, EachFaultOfAFelWriteGivesItsError) {
    for (const auto& c : kFelWriteCases) {
        SCOPED_TRACE(c.name);
        auto dev = plug();
        auto d = open(dev);
        ASSERT_TRUE(d);
        Fault fault =
            Fault::make(c.kind, dev->next_request() + c.request, c.phase, c.value, c.times);
        dev->inject(fault);
        const auto before = clock->now();
        const Bytes data = pattern(100);
        const auto r = trelk::fel_write(**d, 0x3000, data);
        const auto expected = libusb() ? c.libusb_error : c.devif_error;
        if (expected) {
            ASSERT_FALSE(r) << "reported as success";
            EXPECT_EQ(r.error(), *expected) << r.error().debug();
            EXPECT_EQ(r.error().message(), TrelkError(*expected).message());
        } else {
            ASSERT_TRUE(r) << r.error().debug();
            EXPECT_EQ(dev->read_memory(0x3000, 100), data);
        }
        const bool timed_out = c.kind == Fault::Kind::Timeout || (!libusb() && c.devif_waits);
        EXPECT_EQ(clock->now() - before, timed_out ? 60s : 0s) << "a time-out waits 60 s";
    }
}

TEST_P(Faults, ASplitFailedStatusAtTheEndIsNotASuccess) {
    auto dev = plug();
    auto d = open(dev);
    ASSERT_TRUE(d);
    const std::uint64_t last = dev->next_request() + 2;
    dev->inject(Fault::bad_status_byte(last, 1));
    dev->inject(Fault::short_transfer(last, Phase::Status, 5));
    const auto r = trelk::fel_write(**d, 0x3000, pattern(100));
    if (libusb()) {
        ASSERT_FALSE(r) << "the device reported a failure";
        EXPECT_EQ(r.error(), K::UsbTransfer);
        return;
    }
    // A device-interface receive takes a short answer as complete, so the failed status may
    // go unseen; then at least the next request must fail on the bytes left in the pipe.
    if (r) {
        const auto next = trelk::fel_write(**d, 0x3000, pattern(100));
        ASSERT_FALSE(next) << "a desynchronised pipe reported as success";
        EXPECT_EQ(next.error(), K::UsbTransfer);
    }
}

// Requests of a whole session and the direction of each one's data phase.
struct Step {
    const char* name;
    std::vector<Phase> data;  // one entry per request
};

TEST_P(Faults, DisconnectAtAnyRequestFailsThatStepWithUsbTransfer) {
    const Bytes data = pattern(100000);
    const std::vector<Step> steps = {
        {"open", {Phase::DataOut, Phase::DataIn, Phase::DataIn}},
        {"write",
         {Phase::DataOut, Phase::DataOut, Phase::DataIn, Phase::DataOut, Phase::DataOut,
          Phase::DataIn}},
        {"read",
         {Phase::DataOut, Phase::DataIn, Phase::DataIn, Phase::DataOut, Phase::DataIn,
          Phase::DataIn}},
        {"exec", {Phase::DataOut, Phase::DataIn}},
    };
    std::uint64_t n = 0;
    for (std::size_t s = 0; s < steps.size(); ++s) {
        for (Phase data_phase : steps[s].data) {
            for (Phase ph : {Phase::Command, data_phase, Phase::Status}) {
                SCOPED_TRACE(fmt::format("request {} ({}), phase {}", n, steps[s].name,
                                         static_cast<int>(ph)));
                auto dev = plug();
                dev->inject(Fault::disconnect(n, ph));
                // Every step from the one that met the disconnect on fails the same way.
                std::vector<trelk::Result<void>> results;
                auto d = open(dev);
                if (!d) {
                    results.push_back(tl::unexpected(d.error()));
                } else {
                    Bytes back(data.size());
                    results.push_back({});
                    results.push_back(trelk::fel_write(**d, 0x10000, data));
                    results.push_back(trelk::fel_read(**d, 0x10000, back));
                    results.push_back(trelk::fel_exec(**d, 0x10000));
                }
                for (std::size_t i = 0; i < results.size(); ++i) {
                    if (i < s) {
                        EXPECT_TRUE(results[i]) << "step " << i;
                    } else {
                        ASSERT_FALSE(results[i]) << "step " << i << " reported as success";
                        EXPECT_EQ(results[i].error(), K::UsbTransfer);
                        EXPECT_EQ(results[i].error().message(), "USB transfer failed");
                    }
                }
                EXPECT_FALSE(bus->find_device(*dev));
                const auto list = trelk::scan_devices();
                ASSERT_FALSE(list);
                EXPECT_EQ(list.error(), K::UsbDeviceNotFound);
            }
            ++n;
        }
    }
}

DeviceConfig fes_device() {
    DeviceConfig cfg;
    cfg.start = DeviceState::Fes;
    return cfg;
}

TEST_P(Faults, FesFaultsEndTheRequestWithTheirCode) {
    struct Case {
        const char* name;
        Fault::Kind kind;
        Phase phase;
        std::uint32_t value;
        std::optional<K> libusb_error;
        std::optional<K> devif_error;
    };
    const Case cases[] = {
        {"bad AWUS magic", Fault::Kind::BadStatusMagic, Phase::Status, 0, K::InvalidResponse,
         K::InvalidResponse},
        {"failed AWUS status", Fault::Kind::BadStatusByte, Phase::Status, 2, K::Protocol,
         K::Protocol},
        {"timeout on the block", Fault::Kind::Timeout, Phase::Command, 0, K::UsbTimeout,
         K::UsbTransfer},
        {"timeout on the status", Fault::Kind::Timeout, Phase::Status, 0, K::UsbTimeout,
         K::UsbTransfer},
        {"stall", Fault::Kind::Error, Phase::Command, 0, K::UsbTransfer, K::UsbTransfer},
        {"zero-byte IN", Fault::Kind::ZeroLength, Phase::Status, 0, K::UsbTransfer, K::UsbTransfer},
        {"disconnect", Fault::Kind::Disconnect, Phase::Command, 0, K::UsbTransfer, K::UsbTransfer},
    };
    // Each operation's fault hits its own (first) request; downloads are hit in their second chunk.
    using Op = std::function<trelk::Result<void>(TrelkDevice&)>;
    struct Operation {
        const char* name;
        std::uint64_t request;
        Op run;
    };
    const Bytes data = pattern(200000);
    const Operation ops[] = {
        {"download", 1,
         [&](TrelkDevice& d) {
             return trelk::fes_download(d, data, 0x8000, trelk::FesDataType::PartitionData);
         }},
        {"query", 0,
         [](TrelkDevice& d) { return trelk::fes_query_storage(d).map([](std::uint32_t) {}); }},
        {"verify", 0,
         [](TrelkDevice& d) {
             return trelk::fes_verify_value(d, 0, 512).map([](FesVerifyReply) {});
         }},
        {"flash on", 0, [](TrelkDevice& d) { return trelk::fes_flash_set(d, true); }},
        {"tool mode", 0, [](TrelkDevice& d) { return trelk::fes_tool_mode(d, 0, 1); }},
    };
    for (const auto& op : ops) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{}: {}", op.name, c.name));
            auto dev = plug(fes_device());
            auto d = open(dev);
            ASSERT_TRUE(d);
            dev->inject(Fault::make(c.kind, dev->next_request() + op.request, c.phase, c.value));
            const auto r = op.run(**d);
            const auto expected = libusb() ? c.libusb_error : c.devif_error;
            ASSERT_FALSE(r) << "reported as success";
            EXPECT_EQ(r.error(), *expected) << r.error().debug();
            if (std::string(op.name) == "download") {
                // The first chunk stays written; the third never went out.
                EXPECT_EQ(dev->read_sectors(0x8000, 65536),
                          Bytes(data.begin(), data.begin() + 65536));
                EXPECT_LE(dev->chunks().size(), 2u);
                EXPECT_FALSE(dev->downloads().at(0).complete);
            }
        }
    }
}

TEST_P(Faults, DisconnectAtEveryRequestOfAFesDownload) {
    const Bytes data = pattern(200000);
    for (std::uint64_t n = 0; n < 4; ++n) {
        for (Phase ph : {Phase::Command, Phase::DataOut, Phase::Status}) {
            SCOPED_TRACE(fmt::format("chunk {}, phase {}", n, static_cast<int>(ph)));
            auto dev = plug(fes_device());
            auto d = open(dev);
            ASSERT_TRUE(d);
            dev->inject(Fault::disconnect(dev->next_request() + n, ph));
            const auto r = trelk::fes_download_with_progress(**d, data, 0,
                                                             trelk::FesDataType::PartitionData, {});
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), K::UsbTransfer);
            // A chunk whose status was lost had arrived whole all the same.
            EXPECT_EQ(dev->chunks().size(), n + (ph == Phase::Status ? 1 : 0));
        }
    }
}

TRELK_EMULATED_BACKENDS(Faults);

}  // namespace
}  // namespace trelk_emulated
