// AWUC/AWUS containers and FEL requests, on the scripted device interface.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes.hpp"

namespace {

using fake::ControlAnswer;
using fake::le16;
using fake::le32;

// A 13-byte status reply: the magic, eight zero bytes, then the status in the last byte.
std::vector<std::uint8_t> awus(std::uint8_t status) {
    return {'A', 'W', 'U', 'S', 0, 0, 0, 0, 0, 0, 0, 0, status};
}

class Fel : public fake::DevifFixture {};

// One container transfer seen on the wire: the AWUC request and what it announced.
struct Awuc {
    // Little-endian from byte 8 of the request: the size of the data phase that follows.
    std::uint32_t length;
    std::uint8_t request;
};

// Picks out containers by size and leading magic, so payloads and FES blocks, which carry the
// magic at their end, are passed over.
std::vector<Awuc> awucs(const fake::Devif& d) {
    std::vector<Awuc> out;
    for (const auto& s : d.sends())
        if (s.out.size() == 32 && std::string(s.out.begin(), s.out.begin() + 4) == "AWUC")
            out.push_back({le32(s.out, 8), s.out[16]});
    return out;
}

// FEL requests (16-byte data of an AWUC write) in order.
struct FelReq {
    std::uint16_t command;
    std::uint32_t address, length;
};

// A FEL request has no magic of its own. It is recognised as a 16-byte send right after an AWUC
// that announces a 16-byte write (0x12). A 16-byte data payload matches as well, so a test that
// writes exactly 16 bytes can't rely on the number of entries.
std::vector<FelReq> fel_requests(const fake::Devif& d) {
    std::vector<FelReq> out;
    const auto sends = d.sends();
    // Written as i + 1 < size so that an empty list ends the loop at once; size() - 1 would wrap
    // around to a huge value.
    for (size_t i = 0; i + 1 < sends.size(); ++i)
        if (sends[i].out.size() == 32 && sends[i].out[16] == 0x12 && le32(sends[i].out, 8) == 16 &&
            sends[i + 1].out.size() == 16)
            out.push_back(
                {le16(sends[i + 1].out, 0), le32(sends[i + 1].out, 4), le32(sends[i + 1].out, 8)});
    return out;
}

TEST_F(Fel, AwucRequestLayout) {
    TrelkContext ctx = fake::claimed_context(TRELK_MODE_FEL);
    ASSERT_EQ(trelk_send_request(&ctx, 0x11, 0x1234), 0);
    // The container goes out before anything else, so the first recorded call is the whole 32-byte
    // request.
    const auto b = dev().calls.at(0).out;
    ASSERT_EQ(b.size(), 32u);
    std::vector<std::uint8_t> want(32, 0);
    want[0] = 'A', want[1] = 'W', want[2] = 'U', want[3] = 'C';
    // The length 0x1234, low byte first; the bytes the test doesn't set must be zero on the wire.
    want[8] = 0x34, want[9] = 0x12;
    want[15] = 0x34;  // a copy of the length's low byte
    want[16] = 0x11;
    EXPECT_EQ(b, want);
}

// Each reply goes through two paths. trelk_read_status hands back the status byte itself, while
// trelk_usb_write turns a non-zero status into TRELK_E_PROTOCOL: a status of 3 gives 3 from the
// first and the error code from the second. A wrong or cut magic gives the same error from both.
TEST_F(Fel, StatusReplies) {
    TrelkContext ctx = fake::claimed_context(TRELK_MODE_FEL);
    const struct {
        std::vector<std::uint8_t> reply;
        int status;      // trelk_read_status
        int write_code;  // trelk_usb_write with that status
    } cases[] = {
        {awus(0), 0, 0},
        {awus(3), 3, TRELK_E_PROTOCOL},
        {awus(255), 255, TRELK_E_PROTOCOL},
        {{'A', 'W', 'U', 'C', 0, 0, 0, 0, 0, 0, 0, 0, 0},
         TRELK_E_INVALID_RESPONSE,
         TRELK_E_INVALID_RESPONSE},
        {{'A', 'W', 'U'},
         TRELK_E_INVALID_RESPONSE,
         TRELK_E_INVALID_RESPONSE},  // short, zero-filled rest
    };
    for (const auto& c : cases) {
        dev().recv_script = {ControlAnswer{true, -1, c.reply}};
        EXPECT_EQ(trelk_read_status(&ctx), c.status);
        // The read above used up the queued reply, so the write needs its own copy.
        dev().recv_script = {ControlAnswer{true, -1, c.reply}};
        std::uint8_t data[4] = {1, 2, 3, 4};
        EXPECT_EQ(trelk_usb_write(&ctx, data, 4), c.write_code);
    }
    // Here the transfer itself fails, which must stay distinct from a reply that arrives with bad
    // contents.
    dev().recv_script = {ControlAnswer{false, -1, {}}};
    EXPECT_EQ(trelk_read_status(&ctx), TRELK_E_USB_TRANSFER);
}

TEST_F(Fel, ContainerChecksArguments) {
    TrelkContext ctx = fake::claimed_context(TRELK_MODE_FEL);
    // Zero-initialised, so its handle is null; the library must refuse it just like a null
    // context.
    TrelkContext closed{};
    std::uint8_t b[4] = {};
    EXPECT_EQ(trelk_usb_read(nullptr, b, 4), TRELK_E_NULL_PTR);
    EXPECT_EQ(trelk_usb_read(&closed, b, 4), TRELK_E_NULL_PTR);
    EXPECT_EQ(trelk_usb_read(&ctx, nullptr, 4), TRELK_E_NULL_PTR);
    EXPECT_EQ(trelk_usb_write(&ctx, nullptr, 4), TRELK_E_NULL_PTR);
    EXPECT_TRUE(dev().calls.empty());
}

// Verify is the step that finds out the mode, so it has to work on a context whose mode is still
// unknown. The FEL reads, writes and execs are refused in that state.
TEST_F(Fel, VerifyFillsModeAndChip) {
    TrelkContext ctx = fake::claimed_context(TRELK_MODE_NULL);
    EXPECT_EQ(trelk_get_mode(&ctx), 0);
    EXPECT_STREQ(trelk_mode_name(&ctx), "DEVICE_MODE_NULL");
    dev().verify_reply.assign(32, 0);
    dev().verify_reply[8] = 0x00, dev().verify_reply[9] = 0x17, dev().verify_reply[10] = 0x18;
    // The low byte of the mode; byte 17 stays zero, so the mode becomes 2.
    dev().verify_reply[16] = 2;
    ASSERT_EQ(trelk_fel_verify(&ctx), 0);
    EXPECT_EQ(trelk_get_mode(&ctx), TRELK_MODE_SRV);
    EXPECT_STREQ(trelk_mode_name(&ctx), "DEVICE_MODE_SRV");
    // The raw reply is kept in the context, not just the mode taken from it.
    EXPECT_EQ(ctx.verify_reply[9], 0x17);
    const auto reqs = fel_requests(dev());
    // Exactly one request goes out, and verify takes no address or length, so both fields stay
    // zero.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].command, 0x0001);
    EXPECT_EQ(reqs[0].address, 0u);
    EXPECT_EQ(reqs[0].length, 0u);
    EXPECT_EQ(trelk_fel_verify(nullptr), TRELK_E_NULL_PTR);
}

// The last case has 1 in its low byte, the value of FEL, but also 1 in the high byte. It must come
// out as unknown, which shows that the name depends on all 16 bits.
TEST_F(Fel, ModeNames) {
    const struct {
        std::uint16_t raw;
        const char* name;
    } cases[] = {{0, "DEVICE_MODE_NULL"},       {1, "DEVICE_MODE_FEL"},
                 {2, "DEVICE_MODE_SRV"},        {3, "DEVICE_MODE_UPDATE_COOL"},
                 {4, "DEVICE_MODE_UPDATE_HOT"}, {5, "UNKNOWN_DEVICE_MODE"},
                 {7, "UNKNOWN_DEVICE_MODE"},    {0x0101, "UNKNOWN_DEVICE_MODE"}};
    for (const auto& c : cases) {
        TrelkContext ctx = fake::claimed_context(c.raw);
        EXPECT_EQ(trelk_get_mode(&ctx), c.raw);
        EXPECT_STREQ(trelk_mode_name(&ctx), c.name);
    }
}

TEST_F(Fel, TransportFailuresBecomeTransferErrors) {
    TrelkContext ctx = fake::claimed_context(TRELK_MODE_FEL);
    // A bad status on the request's own AWUS is still reported as a transfer failure.
    dev().status_byte = 1;
    // Every automatic status reply now carries 1, so the first container of each call fails. The
    // FEL functions report that as a transfer error, not as the protocol error that
    // trelk_usb_write itself would give.
    EXPECT_EQ(trelk_fel_request(&ctx, 0x0101, 0, 4), TRELK_E_USB_TRANSFER);
    EXPECT_EQ(trelk_fel_status(&ctx), TRELK_E_USB_TRANSFER);
    EXPECT_EQ(trelk_fel_verify(&ctx), TRELK_E_USB_TRANSFER);
    std::uint8_t b[16] = {};
    EXPECT_EQ(trelk_fel_read(&ctx, 0, b, 16), TRELK_E_USB_TRANSFER);
    EXPECT_EQ(trelk_fel_exec(&ctx, 0x4A000000), TRELK_E_USB_TRANSFER);
    // The data container itself keeps its own code.
    dev().status_byte = 0;
    // The read receives three times: the status of the request, the data, and the status of the
    // data. The two default entries answer the first two normally, so only the last one carries
    // the bad status 9.
    dev().recv_script = {ControlAnswer{}, ControlAnswer{}, ControlAnswer{true, -1, awus(9)}};
    EXPECT_EQ(trelk_fel_read(&ctx, 0, b, 16), TRELK_E_PROTOCOL);
}

// For 200000 bytes, three full chunks make 196608 and leave 3392. Each chunk is a request of its
// own, with its address moved on by the bytes before it: 0x2000, 0x12000, 0x22000, 0x32000.
TEST_F(Fel, ReadChunksAt64KiB) {
    const struct {
        std::int64_t length;
        std::vector<std::uint32_t> chunks;
    } cases[] = {
        {1, {1}}, {65536, {65536}}, {65537, {65536, 1}}, {200000, {65536, 65536, 65536, 3392}}};
    for (const auto& c : cases) {
        // The fake is reset once per test and not per case, so the requests of the previous length
        // have to go first.
        dev().calls.clear();
        TrelkContext ctx = fake::claimed_context(TRELK_MODE_FEL);
        std::vector<std::uint8_t> buf(static_cast<size_t>(c.length));
        ASSERT_EQ(trelk_fel_read(&ctx, 0x2000, buf.data(), c.length), 0);
        const auto reqs = fel_requests(dev());
        ASSERT_EQ(reqs.size(), c.chunks.size());
        std::uint32_t addr = 0x2000;
        for (size_t i = 0; i < reqs.size(); ++i) {
            EXPECT_EQ(reqs[i].command, 0x0103);
            EXPECT_EQ(reqs[i].address, addr);
            EXPECT_EQ(reqs[i].length, c.chunks[i]);
            addr += c.chunks[i];
        }
    }
}

// The 100000 bytes split into 65536 and 34464. Each chunk needs its request, its data and a status
// read before the next one starts, so the containers come in two groups of three.
TEST_F(Fel, WriteOnTheWire) {
    TrelkContext ctx = fake::claimed_context(TRELK_MODE_FEL);
    std::vector<std::uint8_t> data(100000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    ASSERT_EQ(trelk_fel_write(&ctx, 0x40000000, data.data(), 100000), 0);
    const auto a = awucs(dev());
    // per chunk: request write, data write, status read
    const std::vector<std::pair<std::uint32_t, std::uint8_t>> want = {
        {16, 0x12}, {65536, 0x12}, {8, 0x11}, {16, 0x12}, {34464, 0x12}, {8, 0x11}};
    ASSERT_EQ(a.size(), want.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].length, want[i].first) << i;
        EXPECT_EQ(a[i].request, want[i].second) << i;
    }
    const auto reqs = fel_requests(dev());
    ASSERT_EQ(reqs.size(), 2u);
    // The second chunk starts 0x10000 bytes after the first.
    EXPECT_EQ(reqs[1].address, 0x40010000u);
    std::vector<std::uint8_t> sent;
    // The two chunk sizes differ from those of containers and requests, so size alone separates
    // the payload. Joined in order, the chunks must equal the input, which catches lost, repeated
    // or swapped pieces.
    for (const auto& s : dev().sends())
        if (s.out.size() == 65536 || s.out.size() == 34464)
            sent.insert(sent.end(), s.out.begin(), s.out.end());
    EXPECT_EQ(sent, data);
}

TEST_F(Fel, RequestsOutsideFelModeSendNothing) {
    std::uint8_t b[16] = {};
    // FEL itself (1) is left out, and 7 stands for a mode without a name. The check has to come
    // before the first send, hence the empty call list at the end.
    for (std::uint16_t mode : {0, 2, 3, 7}) {
        TrelkContext ctx = fake::claimed_context(mode);
        EXPECT_EQ(trelk_fel_write(&ctx, 0, b, 16), TRELK_E_NOT_FEL_MODE);
        EXPECT_EQ(trelk_fel_read(&ctx, 0, b, 16), TRELK_E_NOT_FEL_MODE);
        EXPECT_EQ(trelk_fel_exec(&ctx, 0), TRELK_E_NOT_FEL_MODE);
    }
    EXPECT_TRUE(dev().calls.empty());
}

TEST_F(Fel, ArgumentChecks) {
    TrelkContext ctx = fake::claimed_context(TRELK_MODE_FEL);
    std::uint8_t b[16] = {};
    EXPECT_EQ(trelk_fel_read(nullptr, 0, b, 16), TRELK_E_NULL_PTR);
    EXPECT_EQ(trelk_fel_read(&ctx, 0, nullptr, 16), TRELK_E_NULL_PTR);
    // The length is signed, so a negative value must be caught before it turns into a huge
    // unsigned count.
    EXPECT_EQ(trelk_fel_write(&ctx, 0, b, 0), TRELK_E_INVALID_PARAM);
    EXPECT_EQ(trelk_fel_read(&ctx, 0, b, -5), TRELK_E_INVALID_PARAM);
    EXPECT_TRUE(dev().calls.empty());
}

// A range that would run past 0xFFFFFFFF is refused instead of wrapping to address 0.
TEST_F(Fel, AddressRangeMustNotWrap) {
    TrelkContext ctx = fake::claimed_context(TRELK_MODE_FEL);
    // Large enough for the longest case, although the first two calls must be refused without
    // touching it.
    std::vector<std::uint8_t> b(0x10001);
    // 0xFFFF0000 plus 0x10001 is 0x100000001, so the last byte would lie at 0x100000000, one past
    // the 32-bit range. With a length of 0x10000 the last byte is 0xFFFFFFFF, which is allowed.
    EXPECT_EQ(trelk_fel_write(&ctx, 0xFFFF0000u, b.data(), 0x10001), TRELK_E_INVALID_PARAM);
    EXPECT_EQ(trelk_fel_read(&ctx, 0xFFFFFFFFu, b.data(), 2), TRELK_E_INVALID_PARAM);
    EXPECT_TRUE(dev().calls.empty());
    EXPECT_EQ(trelk_fel_write(&ctx, 0xFFFF0000u, b.data(), 0x10000), 0);  // ends exactly at the top
    EXPECT_EQ(trelk_fel_read(&ctx, 0xFFFFFFFFu, b.data(), 1), 0);
}

TEST_F(Fel, StatusByteNeverFailsAnOperation) {
    TrelkContext ctx = fake::claimed_context(TRELK_MODE_FEL);
    // The status is byte 4 of the 8-byte reply. trelk_fel_status returns it to the caller, while
    // exec and write must succeed whatever it says.
    dev().fel_status = {0, 0, 0, 0, 0x55, 0, 0, 0};
    EXPECT_EQ(trelk_fel_status(&ctx), 0x55);
    EXPECT_EQ(trelk_fel_exec(&ctx, 0x4A000000), 0);
    std::uint8_t b[16] = {};
    EXPECT_EQ(trelk_fel_write(&ctx, 0, b, 16), 0);
    const auto reqs = fel_requests(dev());
    // Only a lower bound, because the 16 data bytes of the write look like another request to
    // fel_requests. The exec came first, so entry 0 is certain.
    ASSERT_GE(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].command, 0x0102);
    EXPECT_EQ(reqs[0].address, 0x4A000000u);
}

}  // namespace
