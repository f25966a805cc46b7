/*
 * Checks the 32-bit word sum and the sparse memory that the device model stores its data in, each
 * against values worked out by hand.
 */
#include <gtest/gtest.h>

#include "q880/emu/sparse_memory.h"

namespace q880::emu {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(AddSum32, WordsLittleEndianWithZeroPaddedTail) {
    EXPECT_EQ(add_sum32({}), 0u);
    EXPECT_EQ(add_sum32({}, 77), 77u);
    EXPECT_EQ(add_sum32(Bytes{1, 2, 3, 4, 5}), 0x04030201u + 5u);
    EXPECT_EQ(add_sum32(Bytes{1, 2, 3, 4, 5, 6}), 0x04030201u + 0x0605u);
    EXPECT_EQ(add_sum32(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0}), 1u) << "wraps";
}

TEST(AddSum32, StreamingInAnySplitEqualsWhole) {
    Bytes data(1001);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i * 31 + 7);
    }
    const std::uint32_t whole = add_sum32(data);
    // Steps that are not multiples of 4 split words between updates, so the sum must carry partial
    // words over. The 1001 bytes also leave a one-byte tail for finish to pad.
    for (std::size_t step : {1u, 2u, 3u, 5u, 64u, 999u}) {
        AddSum32 s;
        for (std::size_t i = 0; i < data.size(); i += step) {
            s.update(std::span(data).subspan(i, std::min(step, data.size() - i)));
        }
        EXPECT_EQ(s.finish(), whole) << step;
    }
}

TEST(SparseMemory, ReadsBlankWhereNothingWasWrittenAndMergesExtents) {
    SparseMemory m(0xFF);
    EXPECT_EQ(m.read(1000, 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    m.write(SparseMemory::kPageSize - 2, Bytes{1, 2, 3, 4});  // spans two pages
    // Starts exactly where the first range ends, so the two join into one extent that ends at
    // kPageSize + 3.
    m.write(SparseMemory::kPageSize + 2, Bytes{5});           // touches the first range
    m.write(1u << 30, Bytes{9});
    EXPECT_EQ(m.read(SparseMemory::kPageSize - 3, 6), (Bytes{0xFF, 1, 2, 3, 4, 5}));
    EXPECT_EQ(m.extents(),
              (std::vector<Extent>{{SparseMemory::kPageSize - 2, SparseMemory::kPageSize + 3},
                                   {1u << 30, (1u << 30) + 1}}));
    EXPECT_EQ(m.bytes_written(), 6u);
    // Two neighbouring pages plus one at 1 GiB; the gap costs no pages.
    EXPECT_EQ(m.page_count(), 3u);
    EXPECT_EQ(m.sum32(SparseMemory::kPageSize - 2, 5), 0x04030201u + 5u);
    // Two blank words of 0xFFFFFFFF add up to 0xFFFFFFFE modulo 2^32.
    EXPECT_EQ(m.sum32(0, 8), 0xFFFFFFFEu) << "blank words count";
}

}  // namespace
}  // namespace q880::emu
