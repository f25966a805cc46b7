// FES requests in the core and in the binding, on the scripted device interface.
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes.hpp"
#include "trelk/trelk.hpp"

namespace {

using fake::ControlAnswer;
using fake::le16;
using fake::le32;

// A FES request as decoded from the wire: the command at byte 0, then three little-endian words at
// bytes 4, 8 and 12. Their meaning depends on the command, so they stay unnamed here; raw keeps
// all 20 bytes for the layout test.
struct Block {
    std::uint16_t command;
    std::uint32_t p0, p1, p2;
    std::vector<std::uint8_t> raw;
};

// FES blocks are 20 bytes with the magic at the end, where a FEL container has 32 bytes and the
// magic in front. Both the size and the trailer are checked, so ordinary payload chunks don't get
// counted.
std::vector<Block> blocks(const fake::Devif& d) {
    std::vector<Block> out;
    for (const auto& s : d.sends())
        if (s.out.size() == 20 && std::string(s.out.begin() + 16, s.out.end()) == "AWUC")
            out.push_back({le16(s.out, 0), le32(s.out, 4), le32(s.out, 8), le32(s.out, 12), s.out});
    return out;
}

class Fes : public fake::DevifFixture {
  protected:
    // Built together with the fixture, before SetUp resets the fake. That order does no harm, as
    // the context holds only a token address and its own mode bytes.
    TrelkContext ctx = fake::claimed_context(TRELK_MODE_SRV);
    // The binding works on its own device type, so the claimed SRV context is placed in one
    // without going through discovery or opening.
    trelk::TrelkDevice srv_device() {
        trelk::TrelkDevice d;
        d.ctx = fake::claimed_context(TRELK_MODE_SRV);
        return d;
    }
};

TEST_F(Fes, CommandBlockLayout) {
    const std::uint8_t params[3] = {0xAA, 0xBB, 0xCC};
    // The command 0x20A becomes 0x0A, 0x02. The three parameter bytes start at byte 4 and the rest
    // of the twelve is zero.
    ASSERT_EQ(trelk_fes_command(&ctx, TRELK_FES_DIR_NONE, 0x20A, params, 3, nullptr, 0), 0);
    const auto b = blocks(dev());
    ASSERT_EQ(b.size(), 1u);
    std::vector<std::uint8_t> want = {0x0A, 0x02, 0, 0, 0xAA, 0xBB, 0xCC, 0,   0,   0,
                                      0,    0,    0, 0, 0,    0,    'A',  'W', 'U', 'C'};
    EXPECT_EQ(b[0].raw, want);
    // A parameter block of 13 bytes (or none) leaves the twelve bytes zero.
    const std::uint8_t big[13] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    ASSERT_EQ(trelk_fes_command(&ctx, TRELK_FES_DIR_NONE, 0x20B, big, 13, nullptr, 0), 0);
    EXPECT_EQ(blocks(dev())[1].p0 | blocks(dev())[1].p1 | blocks(dev())[1].p2, 0u);
    // block, status: nothing else went out or came in
    EXPECT_EQ(dev().calls.size(), 4u);
}

TEST_F(Fes, StatusAndModeChecks) {
    dev().status_byte = 3;
    EXPECT_EQ(trelk_fes_flash_set(&ctx, 1), TRELK_E_PROTOCOL);
    dev().status_byte = 0;
    // Same length as a good status and a zero status byte, so only the wrong first letter can
    // cause the refusal.
    dev().recv_script = {ControlAnswer{true, -1, {'X', 'W', 'U', 'S', 0, 0, 0, 0, 0, 0, 0, 0, 0}}};
    EXPECT_EQ(trelk_fes_flash_set(&ctx, 0), TRELK_E_INVALID_RESPONSE);
    // The two calls above did reach the wire; without this the check for an empty list below would
    // fail.
    dev().calls.clear();

    std::uint8_t data[16] = {};
    std::uint32_t value = 0;
    FesVerifyReply reply{};
    // FEL mode (1) is refused like the others. The error is TRELK_E_INVALID_PARAM, while FEL
    // functions answer a wrong mode with TRELK_E_NOT_FEL_MODE.
    for (std::uint16_t mode : {0, 1, 3}) {
        TrelkContext c = fake::claimed_context(mode);
        EXPECT_EQ(trelk_fes_download(&c, data, 16, 0, 0x7F04), TRELK_E_INVALID_PARAM);
        EXPECT_EQ(trelk_fes_flash_set(&c, 1), TRELK_E_INVALID_PARAM);
        EXPECT_EQ(trelk_fes_query_storage(&c, &value), TRELK_E_INVALID_PARAM);
        EXPECT_EQ(trelk_fes_verify_status(&c, 0x7F01, &reply), TRELK_E_INVALID_PARAM);
        EXPECT_EQ(trelk_fes_tool_mode(&c, 1, 2), TRELK_E_INVALID_PARAM);
    }
    EXPECT_TRUE(dev().calls.empty());
    EXPECT_EQ(trelk_fes_command(nullptr, 0, 0x206, nullptr, 0, nullptr, 0), TRELK_E_NULL_PTR);
    // A data phase without a buffer is refused before the block goes out.
    EXPECT_EQ(trelk_fes_command(&ctx, TRELK_FES_DIR_RECV, 0x209, nullptr, 0, nullptr, 4),
              TRELK_E_NULL_PTR);
    EXPECT_TRUE(dev().calls.empty());
}

// A download is cut into chunks of at most 65536 bytes, each with its own block. For
// sector-addressed types the address grows by 128 per full chunk, as 65536 / 512 = 128, so a start
// of 100 gives 100, 228, 356. For byte-addressed types it grows by 65536. The last chunk has
// 0x10000 added to its type: 0x8000 becomes 0x18000, also when it is the only chunk.
TEST_F(Fes, DownloadChunksFlagsAndAddresses) {
    const struct {
        const char* what;
        std::int64_t length;
        std::uint32_t address, type;
        std::vector<std::uint32_t> addresses, lengths, flags;
    } cases[] = {
        {"exactly one chunk", 65536, 0, 0x8000, {0}, {65536}, {0x18000}},
        {"one byte over", 65537, 0, 0x8000, {0, 128}, {65536, 1}, {0x8000, 0x18000}},
        {"partition at 0x8000",
         200000,
         0x8000,
         0x8000,
         {0x8000, 0x8080, 0x8100, 0x8180},
         {65536, 65536, 65536, 3392},
         {0x8000, 0x8000, 0x8000, 0x18000}},
        {"sectors from 100",
         140000,
         100,
         0x8000,
         {100, 228, 356},
         {65536, 65536, 8928},
         {0x8000, 0x8000, 0x18000}},
        {"bytes for boot1",
         140000,
         0,
         0x7F02,
         {0, 65536, 131072},
         {65536, 65536, 8928},
         {0x7F02, 0x7F02, 0x17F02}},
        {"erase flag", 16, 0, 0x7F04, {0}, {16}, {0x17F04}},
    };
    for (const auto& c : cases) {
        dev().calls.clear();
        std::vector<std::uint8_t> data(static_cast<size_t>(c.length));
        // A step of 13 gives neighbouring bytes different values, so shifted data would show up in
        // the comparison.
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13);
        ASSERT_EQ(trelk_fes_download(&ctx, data.data(), c.length, c.address, c.type), 0) << c.what;
        const auto b = blocks(dev());
        ASSERT_EQ(b.size(), c.addresses.size()) << c.what;
        for (size_t i = 0; i < b.size(); ++i) {
            EXPECT_EQ(b[i].command, 0x206) << c.what;
            EXPECT_EQ(b[i].p0, c.addresses[i]) << c.what << " chunk " << i;
            EXPECT_EQ(b[i].p1, c.lengths[i]) << c.what << " chunk " << i;
            EXPECT_EQ(b[i].p2, c.flags[i]) << c.what << " chunk " << i;
        }
        std::vector<std::uint8_t> sent;
        // Whatever isn't a block must be payload, so this collects the data of all chunks without
        // knowing their sizes.
        for (const auto& s : dev().sends())
            if (!(s.out.size() == 20 && std::string(s.out.begin() + 16, s.out.end()) == "AWUC"))
                sent.insert(sent.end(), s.out.begin(), s.out.end());
        EXPECT_EQ(sent, data) << c.what;
    }
}

TEST_F(Fes, DownloadStopsAtTheFirstFailedChunk) {
    // Enough for four chunks, so a download that went on after the failure would send more than
    // the two blocks expected below.
    std::vector<std::uint8_t> data(200000);
    // chunk 1: block, data, status; chunk 2: block, data, then a bad status
    dev().recv_script = {ControlAnswer{},
                         ControlAnswer{true, -1, {'A', 'W', 'U', 'S', 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
    EXPECT_EQ(trelk_fes_download(&ctx, data.data(), 200000, 0, 0x8000), TRELK_E_PROTOCOL);
    EXPECT_EQ(blocks(dev()).size(), 2u);
}

TEST_F(Fes, DownloadArgumentChecks) {
    std::uint8_t data[4] = {};
    EXPECT_EQ(trelk_fes_download(&ctx, nullptr, 4, 0, 0x8000), TRELK_E_NULL_PTR);
    EXPECT_EQ(trelk_fes_download(&ctx, data, 0, 0, 0x8000), TRELK_E_INVALID_PARAM);
    // More than the 32-bit wire length can carry: refused before anything is sent.
    EXPECT_EQ(trelk_fes_download(&ctx, data, 0x100000000ll, 0, 0x8000), TRELK_E_INVALID_PARAM);
    EXPECT_TRUE(dev().calls.empty());
}

// Covers the requests that read a reply. The three queries send no parameters and take back one
// 32-bit word; the two verifies return three words and differ in where their arguments go in the
// block.
TEST_F(Fes, QueriesAndVerifies) {
    const struct {
        const char* what;
        int (*query)(TrelkContext*, std::uint32_t*);
        std::uint16_t command;
    } queries[] = {{"storage", trelk_fes_query_storage, 0x209},
                   {"flash size", trelk_fes_flash_size_probe, 0x20E},
                   {"secure", trelk_fes_query_secure, 0x230}};
    for (const auto& q : queries) {
        dev().calls.clear();
        // Four bytes isn't one of the lengths with a special automatic reply, so the fake answers
        // from here. Read with the low byte first, they make 0x12345678.
        dev().default_reply = {0x78, 0x56, 0x34, 0x12};
        std::uint32_t value = 0;
        ASSERT_EQ(q.query(&ctx, &value), 0) << q.what;
        EXPECT_EQ(value, 0x12345678u) << q.what;
        const auto b = blocks(dev());
        ASSERT_EQ(b.size(), 1u);
        EXPECT_EQ(b[0].command, q.command) << q.what;
        EXPECT_EQ(b[0].p0 | b[0].p1 | b[0].p2, 0u) << q.what;
        EXPECT_EQ(q.query(&ctx, nullptr), TRELK_E_NULL_PTR);
    }

    dev().calls.clear();
    // Three little-endian words: the flag 0x6A617603, then the two checksums 1 and 2. Twelve bytes
    // also fall through to default_reply.
    dev().default_reply = {0x03, 0x76, 0x61, 0x6A, 1, 0, 0, 0, 2, 0, 0, 0};
    FesVerifyReply reply{};
    // The length needs 33 bits, so it shows that the upper half isn't dropped: 0x123456789 is sent
    // as 0x23456789 followed by 1.
    ASSERT_EQ(trelk_fes_verify_value(&ctx, 0x8000, 0x123456789ull, &reply), 0);
    EXPECT_EQ(reply.flag, TRELK_FES_VERIFY_VALID);
    EXPECT_EQ(reply.fes_crc, 1u);
    EXPECT_EQ(reply.media_crc, 2u);
    ASSERT_EQ(trelk_fes_verify_status(&ctx, 0x7F01, &reply), 0);
    const auto b = blocks(dev());
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].command, 0x20C);
    EXPECT_EQ(b[0].p0, 0x8000u);
    EXPECT_EQ(b[0].p1, 0x23456789u);  // length u64, low word
    EXPECT_EQ(b[0].p2, 0x1u);         // high word
    EXPECT_EQ(b[1].command, 0x20D);
    EXPECT_EQ(b[1].p0, 0u);
    EXPECT_EQ(b[1].p1, 0u);
    // The status request puts its type in the third word and leaves the first two zero, unlike the
    // value request, which starts with the address.
    EXPECT_EQ(b[1].p2, 0x7F01u);
}

TEST_F(Fes, FlashSetAndToolModeOnTheWire) {
    // The flag selects between two commands, 0x20A for on and 0x20B for off, and isn't sent as a
    // parameter.
    ASSERT_EQ(trelk_fes_flash_set(&ctx, 1), 0);
    ASSERT_EQ(trelk_fes_flash_set(&ctx, 0), 0);
    auto d = srv_device();
    const struct {
        std::uint8_t tool, next;
        std::uint32_t wire_tool, wire_next;
    } modes[] = {{0, 1, 1, 2}, {0, 2, 1, 3}, {0, 255, 1, 0}};
    for (const auto& m : modes) ASSERT_TRUE(trelk::fes_tool_mode(d, m.tool, m.next));
    const auto b = blocks(dev());
    ASSERT_EQ(b.size(), 5u);
    EXPECT_EQ(b[0].command, 0x20A);
    EXPECT_EQ(b[1].command, 0x20B);
    for (size_t i = 0; i < 3; ++i) {
        // The first two blocks belong to the flash calls, so the tool modes start at index 2.
        EXPECT_EQ(b[2 + i].command, 0x20F);
        EXPECT_EQ(b[2 + i].p0, modes[i].wire_tool);
        EXPECT_EQ(b[2 + i].p1, modes[i].wire_next);
        EXPECT_EQ(b[2 + i].p2, 0u);
    }
    // none of these has a data phase: block out, status in
    EXPECT_EQ(dev().calls.size(), 10u);
}

TEST_F(Fes, BindingDownloadWithProgress) {
    auto d = srv_device();
    std::vector<std::uint8_t> data(200000, 7);
    std::vector<std::uint64_t> seen;
    auto sent =
        trelk::fes_download_with_progress(d, data, 0x8000, trelk::FesDataType::PartitionData,
                                          [&](std::uint64_t n) { seen.push_back(n); });
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(*sent, 200000u);
    // The callback gets the running total after each chunk, not the chunk size: 3 * 65536 =
    // 196608, then 200000 with the last 3392 bytes.
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{65536, 131072, 196608, 200000}));
    const auto b = blocks(dev());
    ASSERT_EQ(b.size(), 4u);
    // Three full chunks of 128 sectors each after 0x8000: 0x8000 + 0x180 = 0x8180.
    EXPECT_EQ(b[3].p0, 0x8180u);
    EXPECT_EQ(b[3].p2, 0x18000u);

    // A failing chunk ends the call with its error and no further callback.
    dev().calls.clear();
    seen.clear();
    // Each chunk sends twice, its block and its data, so the fourth send is the data of the second
    // chunk. Its block has already gone out by then, which is why a second block can be checked
    // below.
    dev().send_script = {ControlAnswer{}, ControlAnswer{}, ControlAnswer{},
                         ControlAnswer{false, 0, {}}};
    sent = trelk::fes_download_with_progress(d, data, 0, trelk::FesDataType::Boot1,
                                             [&](std::uint64_t n) { seen.push_back(n); });
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), trelk::TrelkError::Kind::UsbTransfer);
    // Only the first chunk was completed, so its total is the last one reported.
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{65536}));
    EXPECT_EQ(blocks(dev())[1].p0, 65536u);  // byte-addressed
}

TEST_F(Fes, BindingRefusesOversizedDownloads) {
    auto d = srv_device();
    std::uint8_t byte = 0;
    // Never read: the size alone is refused.
    const std::span<const std::uint8_t> huge(&byte, std::size_t{0x100000000ull});
    auto plain = trelk::fes_download(d, huge, 0, trelk::FesDataType::PartitionData);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), trelk::TrelkError::Kind::InvalidParam);
    bool called = false;
    auto progress = trelk::fes_download_with_progress(d, huge, 0, trelk::FesDataType::PartitionData,
                                                      [&](std::uint64_t) { called = true; });
    ASSERT_FALSE(progress);
    EXPECT_EQ(progress.error(), trelk::TrelkError::Kind::InvalidParam);
    // The size has to be checked before the first chunk, so no progress may be reported either.
    EXPECT_FALSE(called);
    EXPECT_TRUE(dev().calls.empty());
}

// Every FES call of the binding must pass on the core's refusal as InvalidParam instead of
// returning a value. One call has a null callback, which must not change the result.
TEST_F(Fes, BindingFesOnFelDeviceIsInvalidParam) {
    trelk::TrelkDevice d;
    d.ctx = fake::claimed_context(TRELK_MODE_FEL);
    std::vector<std::uint8_t> data(16);
    EXPECT_EQ(trelk::fes_download(d, data, 0, trelk::FesDataType::EraseFlag).error(),
              trelk::TrelkError::Kind::InvalidParam);
    EXPECT_EQ(trelk::fes_download_with_progress(d, data, 0, trelk::FesDataType::EraseFlag, nullptr)
                  .error(),
              trelk::TrelkError::Kind::InvalidParam);
    EXPECT_EQ(trelk::fes_verify_status(d, 0x7F04).error(), trelk::TrelkError::Kind::InvalidParam);
    EXPECT_EQ(trelk::fes_verify_value(d, 0, 16).error(), trelk::TrelkError::Kind::InvalidParam);
    EXPECT_EQ(trelk::fes_flash_set(d, true).error(), trelk::TrelkError::Kind::InvalidParam);
    EXPECT_EQ(trelk::fes_query_secure(d).error(), trelk::TrelkError::Kind::InvalidParam);
    EXPECT_EQ(trelk::fes_query_storage(d).error(), trelk::TrelkError::Kind::InvalidParam);
    EXPECT_EQ(trelk::fes_flash_size_probe(d).error(), trelk::TrelkError::Kind::InvalidParam);
    EXPECT_EQ(trelk::fes_tool_mode(d, 0, 1).error(), trelk::TrelkError::Kind::InvalidParam);
    EXPECT_TRUE(dev().calls.empty());
}

// Needs no fixture, as these are plain lookups that don't touch a device.
TEST(FesDataTypes, ValuesAndAddressing) {
    // Listed in the order of kFesDataTypes, because the loop pairs the two by index; a new type
    // has to go in at the same place in both.
    const std::uint32_t values[20] = {0x0,    0x7F00, 0x7F01,  0x7F02,  0x7F03,  0x7F04, 0x7F08,
                                      0x7F10, 0x7FF0, 0x8000,  0x8001,  0x8002,  0x8010, 0x8020,
                                      0x8011, 0x8021, 0x10001, 0x10002, 0x10005, 0x10006};
    for (size_t i = 0; i < 20; ++i) {
        EXPECT_EQ(trelk::fes_data_type_value(trelk::kFesDataTypes[i]), values[i]) << i;
        // Only 0x0 at index 0 and 0x8000 at index 9 count in sectors. The other 18 count in bytes,
        // even 0x8001, which is next to a sector type. The binding and the core are both asked, so
        // they can't drift apart.
        const bool sectors = i == 0 || i == 9;
        EXPECT_EQ(trelk::fes_data_type_is_byte_addressed(trelk::kFesDataTypes[i]), !sectors) << i;
        EXPECT_EQ(trelk_fes_data_type_is_byte_addressed(values[i]), sectors ? 0 : 1) << i;
    }
}

}  // namespace
