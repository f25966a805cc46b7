// The device model driven by hand, frame by frame, as a host would.
#include <gtest/gtest.h>

#include <numeric>

#include "q880/emu/emulated_device.h"
#include "q880/emu/wire_frames.h"

namespace q880::emu {
namespace {

namespace f = frames;
using Bytes = std::vector<std::uint8_t>;

// The i * 7 term repeats every 256 bytes, so i >> 9 adds one per 512-byte sector. Byte 0 is 1 and
// byte 512 is 2, which makes a sector stored at the wrong place show up in a comparison.
Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 9));
    }
    return b;
}

// Plays the host side of the protocol over a device it only references, so the device must outlive
// it. Helpers build on send, recv and status, and each one has to run its phases to the end,
// because the device tracks the sequence and fails a container that comes out of turn.
class Host {
  public:
    explicit Host(EmulatedDevice& d) : dev(d) {}

    // ASSERT leaves only this function, so a caller carries on after a failed send and may report
    // follow-up failures.
    void send(const Bytes& b) {
        const auto r = dev.bulk_out(b);
        ASSERT_EQ(r.status, TransferStatus::Ok);
        ASSERT_EQ(r.bytes, b.size());
    }
    // Collects up to n bytes over as many transfers as the device needs. An error or a zero-length
    // transfer ends the loop, which would otherwise spin forever, and the result is then shorter
    // than n.
    Bytes recv(std::size_t n) {
        Bytes b(n);
        std::size_t got = 0;
        while (got < n) {
            const auto r = dev.bulk_in(std::span<std::uint8_t>(b).subspan(got));
            EXPECT_EQ(r.status, TransferStatus::Ok);
            if (r.status != TransferStatus::Ok || r.bytes == 0) {
                break;
            }
            got += r.bytes;
        }
        b.resize(got);
        return b;
    }
    void status(std::uint8_t expected = 0) { EXPECT_EQ(recv(13), f::awus(expected)); }

    // One container is a command announcing the size, the data, and a 13-byte status. The size
    // comes from the data, so the two cannot disagree here.
    void write_container(const Bytes& data) {
        send(f::awuc(f::kWrite, static_cast<std::uint32_t>(data.size())));
        send(data);
        status();
    }
    Bytes read_container(std::uint32_t n) {
        send(f::awuc(f::kRead, n));
        Bytes b = recv(n);
        status();
        return b;
    }
    // A FEL command takes several containers: the 16-byte request, the 32-byte reply, and a
    // closing 8-byte read. The closing read must be done even though its content is dropped, or
    // the next request arrives out of sequence.
    Bytes fel_verify() {
        write_container(f::fel_request(0x0001, 0, 0));
        Bytes reply = read_container(32);
        read_container(8);
        return reply;
    }
    void fel_write(std::uint32_t addr, const Bytes& data) {
        write_container(f::fel_request(0x0101, addr, static_cast<std::uint32_t>(data.size())));
        write_container(data);
        read_container(8);
    }
    Bytes fel_read(std::uint32_t addr, std::uint32_t n) {
        write_container(f::fel_request(0x0103, addr, n));
        Bytes b = read_container(n);
        read_container(8);
        return b;
    }
    // Execute has no data container, so the closing read follows the request directly.
    void fel_exec(std::uint32_t addr) {
        write_container(f::fel_request(0x0102, addr, 0));
        read_container(8);
    }
    // FES blocks go out bare, without the container command that FEL traffic needs. The flags
    // decide whether addr counts sectors in storage or bytes under a tag.
    void fes_download(std::uint32_t addr, const Bytes& chunk, std::uint32_t flags) {
        send(f::fes_block(0x206, addr, static_cast<std::uint32_t>(chunk.size()), flags));
        send(chunk);
        status();
    }
    // The command is already inside the block, so cmd has no effect and some callers pass 0.
    Bytes fes_query(std::uint16_t cmd, const Bytes& block, std::size_t n) {
        (void)cmd;
        send(block);
        Bytes b = recv(n);
        status();
        return b;
    }

    EmulatedDevice& dev;
};

TEST(DeviceModelFel, VerifyReplyCarriesChipIdAndMode) {
    struct Case {
        DeviceState start;
        std::optional<std::uint16_t> reported;
        std::uint16_t mode;
    };
    // The mode follows the start state, 1 for Fel and 2 for Fes, unless reported_mode overrides
    // it, as the 7 does in the last case.
    for (const Case c :
         {Case{DeviceState::Fel, std::nullopt, 1}, Case{DeviceState::Fes, std::nullopt, 2},
          Case{DeviceState::Fel, std::uint16_t{7}, 7}}) {
        DeviceConfig cfg;
        cfg.start = c.start;
        cfg.chip_id = 0x00185900;
        cfg.reported_mode = c.reported;
        EmulatedDevice dev(cfg);
        Host h(dev);
        const Bytes reply = h.fel_verify();
        ASSERT_EQ(reply.size(), 32u);
        EXPECT_EQ(f::get32(reply.data() + 8), 0x00185900u);
        // The mode is a 16-bit field with its low byte first.
        EXPECT_EQ(reply[16] | (reply[17] << 8), c.mode);
        EXPECT_TRUE(dev.protocol_errors().empty());
    }
}

TEST(DeviceModelFel, WriteReadRoundTripAcrossTheTopOfTheAddressSpace) {
    EmulatedDevice dev;
    Host h(dev);
    const Bytes data = pattern(300);
    h.fel_write(0xFFFFFF00u, data);  // 256 bytes at the top, 44 wrap to 0
    EXPECT_EQ(h.fel_read(0xFFFFFF00u, 300), data);
    EXPECT_EQ(dev.read_memory(0, 44), Bytes(data.begin() + 256, data.end()));
    EXPECT_TRUE(dev.protocol_errors().empty());
}

TEST(DeviceModelFel, CommandBytesMayArriveInAnySplit) {
    EmulatedDevice dev;
    const Bytes data = pattern(100);
    Bytes stream;
    // The command announces 16 bytes and the request supplies them, so the device must find the
    // boundary between the two by counting, not by transfer.
    for (const Bytes& part : {f::awuc(f::kWrite, 16), f::fel_request(0x0101, 0x2000, 100)}) {
        stream.insert(stream.end(), part.begin(), part.end());
    }
    for (std::uint8_t b : stream) {  // one byte per transfer
        ASSERT_EQ(dev.bulk_out(std::span<const std::uint8_t>(&b, 1)).bytes, 1u);
    }
    Host h(dev);
    // The single-byte stream covered only the request container, so its status, the data container
    // and the closing read are still due.
    h.status();
    h.write_container(data);
    h.read_container(8);
    EXPECT_EQ(dev.read_memory(0x2000, 100), data);
}

TEST(DeviceModelFel, MalformedContainersAreStalledAndRecorded) {
    struct Case {
        const char* what;
        std::size_t byte;
        std::uint8_t value;
    };
    // Each case spoils one byte of an otherwise valid command, so the error can only come from the
    // check on that field.
    for (const Case c : {Case{"magic", 3, 'X'}, Case{"length copy", 15, 0x99},
                         Case{"request byte", 16, 0x13}, Case{"reserved", 20, 1}}) {
        SCOPED_TRACE(c.what);
        EmulatedDevice dev;
        Bytes bad = f::awuc(f::kWrite, 16);
        bad[c.byte] = c.value;
        EXPECT_EQ(dev.bulk_out(bad).status, TransferStatus::Error);
        EXPECT_EQ(dev.protocol_errors().size(), 1u);
        Host h(dev);  // the next well-formed request works
        EXPECT_EQ(h.fel_verify().size(), 32u);
    }
}

TEST(DeviceModelFel, OutOfSequenceContainersFailTheirStatus) {
    EmulatedDevice dev;
    Host h(dev);
    // A data container where a FEL request is expected (wrong size).
    h.send(f::awuc(f::kWrite, 8));
    // The transfer itself succeeds; the refusal shows only in the status byte.
    h.send(Bytes(8, 0));
    h.status(1);
    // A read where nothing was asked: zeros, failed status.
    h.send(f::awuc(f::kRead, 4));
    EXPECT_EQ(h.recv(4), Bytes(4, 0));
    h.status(1);
    EXPECT_EQ(dev.protocol_errors().size(), 2u);
    // An IN while the device expects a command is a NAK.
    Bytes buf(13);
    EXPECT_EQ(dev.bulk_in(buf).status, TransferStatus::Timeout);
}

// Builds a 64-byte program with the return area address at offset 28 and the run address at offset
// 32. The other bytes are filler.
Bytes fes_program(std::uint32_t run_addr, std::uint32_t ret_addr) {
    Bytes b = pattern(64);
    f::put32(b, 28, ret_addr);
    f::put32(b, 32, run_addr);
    return b;
}

TEST(DeviceModelFel, FesProgramSetsTheDramFlagAfterTheConfiguredPolls) {
    struct Case {
        std::optional<unsigned> polls;
        bool fail;
        std::vector<std::uint32_t> seen;  // init_flag per poll
    };
    // Polls of 0 and 1 both show the flag on the first read, and 3 gives 0, 0, 2. A failed init
    // ends in 1 instead of 2, and without a poll count the flag stays 0.
    const std::vector<Case> cases = {
        {0, false, {2, 2}},
        {1, false, {2}},
        {3, false, {0, 0, 2}},
        {2, true, {0, 1}},
        {std::nullopt, false, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        DeviceConfig cfg;
        cfg.dram.polls = c.polls;
        cfg.dram.fail = c.fail;
        cfg.dram.update_flag = 5;
        EmulatedDevice dev(cfg);
        Host h(dev);
        // The area is cleared before the program runs, so a flag of 0 means that init has not
        // finished.
        h.fel_write(0x7E00, Bytes(136, 0));
        h.fel_write(0x2000, fes_program(0x2000, 0x7E00));
        h.fel_exec(0x2000);
        ASSERT_EQ(dev.execs().size(), 1u);
        EXPECT_EQ(dev.execs()[0].kind, ExecRecord::Kind::DramInit);
        for (std::size_t i = 0; i < c.seen.size(); ++i) {
            const Bytes area = h.fel_read(0x7E00, 136);
            EXPECT_EQ(f::get32(area.data()), c.seen[i]) << "poll " << i + 1;
            if (c.seen[i] != 0) {
                EXPECT_EQ(f::get32(area.data() + 4), 5u);
            }
        }
        // Each read of the return area counts as one poll, so nothing else in the loop may read
        // it.
        EXPECT_EQ(dev.dram_polls(), c.seen.size());
        // Unlike a U-Boot start, DRAM init leaves the device on the bus.
        EXPECT_FALSE(dev.take_bus_request());
    }
}

TEST(DeviceModelFel, UbootStartLeavesTheBusAfterTheExecuteStatus) {
    DeviceConfig cfg;
    cfg.uboot_reenumeration_delay = std::chrono::seconds(4);
    EmulatedDevice dev(cfg);
    Host h(dev);
    Bytes uboot = pattern(2048);
    // The word at offset 44 repeats the address the image is written to and executed at.
    f::put32(uboot, 44, 0x4A000000);
    h.fel_write(0x4A000000, uboot);
    // This is fel_exec written out, so that the bus can be checked between the last data bytes and
    // their status.
    h.write_container(f::fel_request(0x0102, 0x4A000000, 0));
    h.send(f::awuc(f::kRead, 8));
    h.recv(8);
    EXPECT_FALSE(dev.take_bus_request()) << "still there until the status went out";
    h.status();
    const auto req = dev.take_bus_request();
    ASSERT_TRUE(req);
    EXPECT_EQ(req->reappear_after, std::chrono::seconds(4));
    EXPECT_EQ(req->reappear_as, DeviceState::Fes);
    EXPECT_EQ(dev.state(), DeviceState::Off);
    Bytes buf(13);
    // A device that has left answers NoDevice, where an idle one that expects a command answers
    // Timeout.
    EXPECT_EQ(dev.bulk_in(buf).status, TransferStatus::NoDevice);
}

class FesDevice : public ::testing::Test {
  protected:
    static DeviceConfig fes_config() {
        DeviceConfig cfg;
        cfg.start = DeviceState::Fes;
        return cfg;
    }
    // Must stay declared before h, which binds a reference to it.
    EmulatedDevice dev{fes_config()};
    Host h{dev};
};

TEST_F(FesDevice, SectorDownloadsLandInStorageAndVerifyByValue) {
    const Bytes data = pattern(65536 + 3392);
    h.fes_download(0x8000, Bytes(data.begin(), data.begin() + 65536), 0x8000);
    // The first chunk fills 65536 / 512 = 128 sectors, so this one starts at 0x8000 + 0x80. Its
    // flags add 0x10000 to mark the last chunk, and both chunks end up in one completed record.
    // The 3392 bytes are not a whole number of sectors, so lengths have to be kept in bytes.
    h.fes_download(0x8080, Bytes(data.begin() + 65536, data.end()), 0x18000);
    EXPECT_EQ(dev.read_sectors(0x8000, data.size()), data);
    const auto downloads = dev.downloads();
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads[0].address, 0x8000u);
    EXPECT_EQ(downloads[0].bytes, data.size());
    EXPECT_EQ(downloads[0].chunks, 2u);
    EXPECT_TRUE(downloads[0].complete);
    EXPECT_FALSE(downloads[0].byte_addressed);

    // A value verify names a start sector and a byte length. The reply holds the valid flag at
    // offset 0 and the sum at offset 8.
    const Bytes reply = h.fes_query(0x20C, f::fes_verify_value(0x8000, data.size()), 12);
    EXPECT_EQ(f::get32(reply.data()), kVerifyValidFlag);
    EXPECT_EQ(f::get32(reply.data() + 8), add_sum32(data));
    // One byte short of the end: a different sum over a different range.
    const Bytes shorter = h.fes_query(0x20C, f::fes_verify_value(0x8000, data.size() - 1), 12);
    EXPECT_EQ(f::get32(shorter.data() + 8), add_sum32(std::span(data).first(data.size() - 1)));
    EXPECT_TRUE(dev.protocol_errors().empty());
}

TEST_F(FesDevice, ByteAddressedDownloadsAreKeptApartFromStorage) {
    Bytes erase(16, 0);
    erase[0] = 0x12;
    h.fes_download(0, erase, 0x7F04 | kLastChunkFlag);
    const Bytes mbr = pattern(16384);
    // Both downloads use address 0 and neither overwrites the other, because the tag in the flags
    // selects the target.
    h.fes_download(0, mbr, 0x7F01 | kLastChunkFlag);
    EXPECT_EQ(dev.special_target(0x7F04), erase);
    EXPECT_EQ(dev.special_target(0x7F01), mbr);
    EXPECT_FALSE(dev.special_target(0x7F03));
    EXPECT_TRUE(dev.storage_extents().empty());

    const Bytes ok = h.fes_query(0x20D, f::fes_block(0x20D, 0, 0, 0x7F01), 12);
    EXPECT_EQ(f::get32(ok.data()), kVerifyValidFlag);
    // A verify by tag returns its sum at offset 4 and zero at offset 8, unlike the verify by
    // value.
    EXPECT_EQ(f::get32(ok.data() + 4), add_sum32(mbr));
    EXPECT_EQ(f::get32(ok.data() + 8), 0u);
    const Bytes none = h.fes_query(0x20D, f::fes_block(0x20D, 0, 0, 0x7F03), 12);
    EXPECT_EQ(f::get32(none.data()), 0u) << "nothing downloaded under that tag";
}

TEST_F(FesDevice, QueriesFlashAccessAndToolMode) {
    // Starts from the current configuration so that only the three queried values change. The
    // device answers from the new values at once.
    DeviceConfig cfg = dev.config();
    cfg.secure = 1;
    cfg.storage_type = 2;
    cfg.flash_size_sectors = 2047;
    dev.set_config(cfg);
    EXPECT_EQ(f::get32(h.fes_query(0, f::fes_block(0x230), 4).data()), 1u);
    EXPECT_EQ(f::get32(h.fes_query(0, f::fes_block(0x209), 4).data()), 2u);
    EXPECT_EQ(f::get32(h.fes_query(0, f::fes_block(0x20E), 4).data()), 2047u);
    // Switching flash access has no data phase, so the status follows the block directly.
    h.send(f::fes_block(0x20A));
    h.status();
    EXPECT_TRUE(dev.flash_access());
    h.send(f::fes_block(0x20B));
    h.status();
    EXPECT_EQ(dev.flash_access_log(), (std::vector<bool>{true, false}));
    h.send(f::fes_block(0x20F, 1, 3));
    EXPECT_FALSE(dev.take_bus_request());
    h.status();
    EXPECT_EQ(dev.tool_modes(), (std::vector<ToolModeRecord>{{1, 3}}));
    const auto req = dev.take_bus_request();
    ASSERT_TRUE(req);
    // The empty delay means that the device does not come back by itself, unlike after a U-Boot
    // start.
    EXPECT_FALSE(req->reappear_after);
    EXPECT_EQ(dev.state(), DeviceState::Off);
}

TEST_F(FesDevice, RefusesOversizedChunksAndUnknownCommands) {
    // One byte above 65536, the chunk size that the sector download test sends successfully.
    h.send(f::fes_block(0x206, 0, 65537, 0x8000));
    // The payload is still taken in full; the refusal comes with the status and nothing reaches
    // storage.
    h.send(Bytes(65537, 0));
    h.status(1);
    h.send(f::fes_block(0x2FF));
    h.status(1);
    EXPECT_EQ(dev.protocol_errors().size(), 2u);
    EXPECT_TRUE(dev.storage_extents().empty());
}

TEST_F(FesDevice, VerifyFaultsHitTheNextVerifiesOnly) {
    const Bytes data = pattern(1024);
    h.fes_download(10, data, 0x18000);
    // Injected verify faults queue up, and each verify uses one. The first reply has a valid flag
    // but a sum one too high, the second has flag 0, and the third is correct.
    dev.inject_verify_faults(1, {VerifyFault::Kind::WrongChecksum, std::nullopt});
    dev.inject_verify_faults(1, {VerifyFault::Kind::InvalidFlag, std::nullopt});
    const std::uint32_t sum = add_sum32(data);
    auto verify = [&] { return h.fes_query(0, f::fes_verify_value(10, 1024), 12); };
    const Bytes wrong = verify();
    EXPECT_EQ(f::get32(wrong.data()), kVerifyValidFlag);
    EXPECT_EQ(f::get32(wrong.data() + 8), sum + 1);
    EXPECT_EQ(f::get32(verify().data()), 0u);
    EXPECT_EQ(f::get32(verify().data() + 8), sum);
}

TEST(DeviceModelFaults, TransferFaultsHitTheirRequestAndPhase) {
    EmulatedDevice dev;
    Host h(dev);
    dev.inject(Fault::timeout(0, Phase::Command));
    EXPECT_EQ(dev.bulk_out(f::awuc(f::kWrite, 16)).status, TransferStatus::Timeout);
    EXPECT_EQ(dev.next_request(), 0u) << "a timed-out command never arrived";
    // Since the timed-out command was not counted, this container is request 0 and the faults
    // below target request 1.
    h.write_container(f::fel_request(0x0001, 0, 0));  // request 0

    dev.inject(Fault::short_transfer(1, Phase::DataIn, 5, 2));
    dev.inject(Fault::zero_length(1, Phase::Status));
    dev.inject(Fault::bad_status_byte(1, 7));
    h.send(f::awuc(f::kRead, 32));
    Bytes buf(32);
    // The fault cuts two transfers to 5 bytes, and the third delivers the remaining 32 - 10 = 22.
    EXPECT_EQ(dev.bulk_in(buf).bytes, 5u);
    EXPECT_EQ(dev.bulk_in(buf).bytes, 5u);
    EXPECT_EQ(dev.bulk_in(buf).bytes, 22u);
    // Read directly because recv would give up on the empty transfer. The status stays pending,
    // and the next read delivers it with the injected byte 7.
    EXPECT_EQ(dev.bulk_in(std::span(buf).first(13)).bytes, 0u);
    h.status(7);

    dev.inject(Fault::bad_status_magic(2));
    h.send(f::awuc(f::kRead, 8));
    // The phases are read singly because read_container would compare the status with the correct
    // magic.
    h.recv(8);
    Bytes st = h.recv(13);
    EXPECT_EQ(std::string(st.begin(), st.begin() + 4), "AWUX");

    dev.inject(Fault::disconnect(3, Phase::Command));
    EXPECT_EQ(dev.bulk_out(f::awuc(f::kWrite, 16)).status, TransferStatus::NoDevice);
    EXPECT_TRUE(dev.take_bus_request());
    EXPECT_EQ(dev.state(), DeviceState::Off);
}

TEST(DeviceModelTranscript, RecordsEveryTransferWithItsRequestAndPhase) {
    DeviceConfig cfg;
    cfg.transcript = TranscriptMode::capped(4);
    EmulatedDevice dev(cfg);
    Host h(dev);
    h.fel_verify();
    const auto t = dev.transcript();
    // Transfers are numbered container by container, so index 4 is the data of request 1 and index
    // 8 the status of request 2.
    ASSERT_EQ(t.size(), 9u);  // 3 containers x (command, data, status)
    EXPECT_EQ(t[0].direction, Direction::Out);
    EXPECT_EQ(t[0].bytes, (Bytes{'A', 'W', 'U', 'C'}));
    // The cap limits only the stored bytes; actual keeps the full transfer length.
    EXPECT_TRUE(t[0].truncated);
    EXPECT_EQ(t[0].actual, 32u);
    EXPECT_EQ(t[4].phase, Phase::DataIn);
    EXPECT_EQ(t[4].request, 1u);
    EXPECT_EQ(t[8].phase, Phase::Status);
    EXPECT_EQ(t[8].request, 2u);
    // Switching recording off keeps the nine entries already there and adds none.
    dev.set_transcript_mode(TranscriptMode::off());
    h.fel_verify();
    EXPECT_EQ(dev.transcript().size(), 9u);
}

}  // namespace
}  // namespace q880::emu
