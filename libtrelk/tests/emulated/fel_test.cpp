// FEL requests end to end: the frames on the wire and their effect on the device.
#include "emulated_fixture.h"

namespace trelk_emulated {
namespace {

namespace f = frames;

// Builds the list of transfers a FEL operation should cause and compares it with what the emulated
// device recorded. A test plugs a device and opens it, which already sends the verify request, so
// tests that compare one operation clear the transcript just before it. fel_frames() then produces
// the expected frames, expect_frames() checks them one by one, and the device's memory or exec
// records show the effect. Other tests cover chunk sizes, a non-zero status, requests refused in
// the wrong mode and the polling of a flag in memory.
struct Frame {
    Direction dir;
    Bytes bytes;
    bool fel_status = false;  // 8-byte FEL status: only its length and byte 4 are defined
};

// The frames of one FEL read, write or execute, chunk by chunk, as the protocol lays them out.
std::vector<Frame> fel_frames(std::uint16_t cmd, std::uint32_t addr, const Bytes& data) {
    // Each chunk gives nine frames: three for the request, three for the data, three for the
    // status. So 100000 bytes make two chunks, 65536 and 34464, and 18 frames; an execute has no
    // data container and makes six.
    std::vector<Frame> out;
    auto add = [&](Direction d, Bytes b) { out.push_back({d, std::move(b)}); };
    auto status_container = [&] {
        add(Direction::Out, f::awuc(f::kRead, 8));
        // Pushed directly because add() leaves fel_status false; the eight zero bytes only supply
        // the length.
        out.push_back({Direction::In, Bytes(8), true});
        add(Direction::In, f::awus());
    };
    // Execute carries no data, so the loop below would run zero times and yield no frames at all.
    if (cmd == 0x0102) {
        add(Direction::Out, f::awuc(f::kWrite, 16));
        add(Direction::Out, f::fel_request(cmd, addr, 0));
        add(Direction::In, f::awus());
        status_container();
        return out;
    }
    for (std::size_t off = 0; off < data.size(); off += 65536) {
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(65536, data.size() - off));
        const Bytes piece(data.begin() + static_cast<std::ptrdiff_t>(off),
                          data.begin() + static_cast<std::ptrdiff_t>(off + n));
        add(Direction::Out, f::awuc(f::kWrite, 16));
        // Each chunk is a full request with its own address: for 0x40000000 the second one goes to
        // 0x40010000.
        add(Direction::Out, f::fel_request(cmd, addr + static_cast<std::uint32_t>(off), n));
        add(Direction::In, f::awus());
        // A write sends its data container out; a read asks for the same length and takes the
        // piece in.
        add(Direction::Out, f::awuc(cmd == 0x0101 ? f::kWrite : f::kRead, n));
        add(cmd == 0x0101 ? Direction::Out : Direction::In, piece);
        add(Direction::In, f::awus());
        status_container();
    }
    return out;
}

void expect_frames(const std::vector<TranscriptEntry>& t, const std::vector<Frame>& expected) {
    // Fatal, since the loop indexes both lists by the same i. It leaves only this helper, so the
    // calling test goes on.
    ASSERT_EQ(t.size(), expected.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
        SCOPED_TRACE("transfer " + std::to_string(i));
        EXPECT_EQ(t[i].status, TransferStatus::Ok);
        EXPECT_EQ(t[i].direction, expected[i].dir);
        ASSERT_EQ(t[i].actual, expected[i].bytes.size());
        ASSERT_FALSE(t[i].truncated);
        if (expected[i].fel_status) {
            // Index 4 is in range because the length was just checked to be 8 and the record is
            // not truncated.
            EXPECT_EQ(t[i].bytes[4], 0);
        } else {
            EXPECT_TRUE(t[i].bytes == expected[i].bytes);
        }
    }
}

using Fel = Emulated;

TEST_P(Fel, WriteReadBackAndExecuteOf100000BytesAreTheProtocolsFrames) {
    DeviceConfig cfg;
    cfg.transcript = TranscriptMode::full();
    auto dev = plug(cfg);
    auto d = open(dev);
    ASSERT_TRUE(d) << d.error().message();
    const std::uint32_t a = 0x40000000;
    const Bytes data = pattern(100000);

    dev->clear_transcript();
    ASSERT_TRUE(trelk::fel_write(**d, a, data));
    expect_frames(dev->transcript(), fel_frames(0x0101, a, data));
    EXPECT_EQ(dev->read_memory(a, data.size()), data);

    dev->clear_transcript();
    Bytes back(data.size());
    ASSERT_TRUE(trelk::fel_read(**d, a, back));
    EXPECT_EQ(back, data);
    // The expected frames use the written data, so this also checks the bytes that came back over
    // the wire.
    expect_frames(dev->transcript(), fel_frames(0x0103, a, data));

    dev->clear_transcript();
    ASSERT_TRUE(trelk::fel_exec(**d, a));
    expect_frames(dev->transcript(), fel_frames(0x0102, a, {}));
    ASSERT_EQ(dev->execs().size(), 1u);
    EXPECT_EQ(dev->execs()[0].address, a);
    EXPECT_TRUE(dev->protocol_errors().empty());
}

TEST_P(Fel, VerifyIsThreeContainers) {
    DeviceConfig cfg;
    cfg.transcript = TranscriptMode::full();
    auto dev = plug(cfg);
    auto d = open(dev);
    ASSERT_TRUE(d);
    const auto t = dev->transcript();
    // Opening alone makes these transfers: 0 to 2 are the request, 3 to 5 the 32-byte reply, 6 to
    // 8 the status.
    ASSERT_EQ(t.size(), 9u);
    EXPECT_EQ(t[0].bytes, f::awuc(f::kWrite, 16));
    EXPECT_EQ(t[1].bytes, f::fel_request(0x0001, 0, 0));
    EXPECT_EQ(t[3].bytes, f::awuc(f::kRead, 32));
    EXPECT_EQ(t[4].actual, 32u);
    EXPECT_TRUE(std::equal(t[4].bytes.begin(), t[4].bytes.end(), (*d)->ctx.verify_reply));
    EXPECT_EQ(t[6].bytes, f::awuc(f::kRead, 8));
}

TEST_P(Fel, ChunksAreAtMost64KiB) {
    struct Case {
        std::size_t length;
        std::vector<std::uint32_t> chunks;
    };
    const Case cases[] = {
        {1, {1}},         {0x1234, {0x1234}},  // the AWUC of the data carries 0x34 in byte 15
        {65536, {65536}}, {65537, {65536, 1}}, {2 * 65536 + 5, {65536, 65536, 5}},
    };
    DeviceConfig cfg;
    cfg.transcript = TranscriptMode::full();
    auto dev = plug(cfg);
    auto d = open(dev);
    ASSERT_TRUE(d);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        // The seed is the low byte of the length, so neighbouring cases write different bytes to
        // the same address and old contents cannot pass for new.
        const Bytes data = pattern(c.length, static_cast<std::uint8_t>(c.length));
        dev->clear_transcript();
        const std::uint64_t before = dev->next_request();
        ASSERT_TRUE(trelk::fel_write(**d, 0x1000, data));
        // Three requests per chunk: 65537 bytes make two chunks and so six requests.
        EXPECT_EQ(dev->next_request() - before, 3 * c.chunks.size());
        expect_frames(dev->transcript(), fel_frames(0x0101, 0x1000, data));
        dev->clear_transcript();
        Bytes back(c.length);
        ASSERT_TRUE(trelk::fel_read(**d, 0x1000, back));
        EXPECT_EQ(back, data);
        expect_frames(dev->transcript(), fel_frames(0x0103, 0x1000, data));
    }
}

TEST_P(Fel, NonZeroFelStatusStillSucceeds) {
    DeviceConfig cfg;
    cfg.fel_status = 5;
    auto dev = plug(cfg);
    auto d = open(dev);
    ASSERT_TRUE(d);
    EXPECT_TRUE(trelk::fel_write(**d, 0x2000, pattern(10)));
    EXPECT_TRUE(trelk::fel_exec(**d, 0x2000));
}

TEST_P(Fel, FelRequestsOutsideFelModeSendNothing) {
    // Before any verify the mode reads Null; a FES-mode device reports Srv.
    for (DeviceState start : {DeviceState::Fel, DeviceState::Fes}) {
        DeviceConfig cfg;
        cfg.start = start;
        auto dev = plug(cfg);
        OpenDevice d;
        if (start == DeviceState::Fel) {
            // Opened by hand and stopped after the claim, because open() would also run
            // device_init and the mode would no longer be Null.
            TrelkDevice raw = trelk::device_new();
            const auto [b, p] = where(dev);
            ASSERT_TRUE(trelk::device_open(raw, b, p));
            ASSERT_TRUE(trelk::device_claim(raw));
            d = OpenDevice(std::move(raw));
            EXPECT_EQ(trelk::device_mode(*d), trelk::DeviceMode::Kind::Null);
        } else {
            auto opened = open(dev);
            ASSERT_TRUE(opened);
            d = std::move(*opened);
        }
        // Compared by size, not with zero, since opening the FES device may already have left
        // transfers in the transcript.
        const std::size_t before = dev->transcript().size();
        Bytes buf(4);
        const auto w = trelk::fel_write(*d, 0, pattern(4));
        const auto r = trelk::fel_read(*d, 0, buf);
        const auto x = trelk::fel_exec(*d, 0);
        for (const auto& res : {w, r, x}) {
            ASSERT_FALSE(res);
            EXPECT_EQ(res.error(), TrelkError::unknown(-24));
            EXPECT_EQ(res.error().message(), "Unknown error: -24");
        }
        EXPECT_EQ(dev->transcript().size(), before) << "no USB traffic";
    }
}

TEST_P(Fel, DramInitFlagAppearsAtTheConfiguredPoll) {
    DeviceConfig cfg;
    cfg.dram.polls = 3;
    auto dev = plug(cfg);
    auto d = open(dev);
    ASSERT_TRUE(d);
    const std::uint32_t run = 0x2000;
    const std::uint32_t area = 0x7E00;
    Bytes fes = pattern(4096);
    // The payload names its own flag area at offset 28 and its run address at offset 32.
    f::put32(fes, 28, area);
    f::put32(fes, 32, run);
    // The flag area is zeroed first, so a 2 read later must come from the executed payload.
    ASSERT_TRUE(trelk::fel_write(**d, area, Bytes(136, 0)));
    ASSERT_TRUE(trelk::fel_write(**d, run, fes));
    ASSERT_TRUE(trelk::fel_exec(**d, run));
    std::vector<std::uint32_t> flags;
    for (int poll = 0; poll < 4; ++poll) {
        Bytes buf(136);
        ASSERT_TRUE(trelk::fel_read(**d, area, buf));
        flags.push_back(f::get32(buf.data()));
    }
    // With polls = 3 the first two reads still see 0, the third sees 2, and the fourth shows that
    // the flag stays set.
    EXPECT_EQ(flags, (std::vector<std::uint32_t>{0, 0, 2, 2}));
    EXPECT_EQ(dev->execs().at(0).kind, ExecRecord::Kind::DramInit);
}

TRELK_EMULATED_BACKENDS(Fel);

}  // namespace
}  // namespace trelk_emulated
