// The streaming sparse expander on its own: what each chunk kind writes, every
// refusal with its text, and the bound on the output set by the header.
#include <gtest/gtest.h>

#include "convert/output_file.hpp"
#include "convert/package_source.hpp"
#include "convert/sparse_expand.hpp"
#include "convert_support.hpp"

namespace kaldur::test {
namespace {

// The tests share the file name out.bin, which contents() reads back by path. Those that read it
// close the OutputFile first, and so check that closing succeeds too.
class SparseExpand : public ::testing::Test {
  protected:
    OutputFile open_output() {
        auto f = OutputFile::create(dir_ / "out.bin");
        // ASSERT macros need a function that returns void, so a failure is thrown instead, which
        // gtest reports as a failed test.
        if (!f) throw std::runtime_error(f.error().message());
        return std::move(*f);
    }
    Bytes contents() { return read_file(dir_ / "out.bin"); }
    TempDir dir_;
};

TEST_F(SparseExpand, ChunkKindsMatchSimg2img) {
    tsup::SparseSpec spec;
    spec.block_size = 1024;
    // 336 blocks or 344064 bytes in all: 3 raw, 200 filled, 3 skipped, none for the CRC chunk, 128
    // raw and 2 skipped.
    spec.chunks = {tsup::SparseChunk::raw_data(tsup::pattern_bytes(1, 3 * 1024)),
                   tsup::SparseChunk::fill(0x04030201, 200),  // more than one fill slice
                   tsup::SparseChunk::dont_care(3),
                   tsup::SparseChunk::crc32(0xDEADBEEF),  // wrong on purpose: not compared
                   tsup::SparseChunk::raw_data(
                       tsup::pattern_bytes(2, 128 * 1024)),  // past the read-ahead window
                   tsup::SparseChunk::dont_care(2)};
    const Bytes sparse = tsup::build_sparse_image(spec);
    // simg2img gives an independent reference for both the length and the content.
    const Bytes reference = simg2img(sparse, dir_.path());

    // The prefill of 600 KiB is longer than the 4 KiB offset plus 336 KiB of output, so 0xEE bytes
    // remain on both sides and show that nothing is written outside the range.
    OutputFile out = open_output();
    // Earlier data under the DONT_CARE ranges must be overwritten with zeros.
    ASSERT_TRUE(out.write_at(0, Bytes(600 * 1024, 0xEE)));
    auto n = expand_sparse_into(out, 4096, MemorySource(sparse));
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, reference.size());
    ASSERT_TRUE(out.close());
    const Bytes image = contents();
    EXPECT_TRUE(all_equal(slice(image, 0, 4096), 0xEE));
    EXPECT_TRUE(std::ranges::equal(slice(image, 4096, reference.size()), reference));
    EXPECT_TRUE(all_equal(
        slice(image, 4096 + reference.size(), image.size() - 4096 - reference.size()), 0xEE));
}

// No data follows the skipped blocks, so the file reaches its full length only if the expander
// extends it: 512 of offset, 512 raw and 8 * 512 skipped make 5120 bytes.
TEST_F(SparseExpand, TrailingDontCareExtendsTheFileWithZeros) {
    tsup::SparseSpec spec;
    spec.block_size = 512;
    spec.chunks = {tsup::SparseChunk::raw_data(Bytes(512, 7)), tsup::SparseChunk::dont_care(8)};
    OutputFile out = open_output();
    auto n = expand_sparse_into(out, 512, MemorySource(tsup::build_sparse_image(spec)));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 9u * 512);
    ASSERT_TRUE(out.close());
    const Bytes image = contents();
    ASSERT_EQ(image.size(), 10u * 512);
    EXPECT_TRUE(all_equal(slice(image, 1024, 8 * 512), 0));
}

// 27 bytes is one less than the sparse file header, so such input cannot be sparse. Empty input
// writes nothing: the file stays at 0 bytes instead of growing to the offset of 100.
TEST_F(SparseExpand, NonSparseDataIsWrittenAsIs) {
    for (const Bytes& data :
         {Bytes{}, Bytes{1, 2, 3}, tsup::pattern_bytes(3, 27), tsup::pattern_bytes(4, 3 << 20)}) {
        SCOPED_TRACE(data.size());
        OutputFile out = open_output();
        auto n = expand_sparse_into(out, 100, MemorySource(data));
        ASSERT_TRUE(n);
        EXPECT_EQ(*n, data.size());
        ASSERT_TRUE(out.close());
        const Bytes image = contents();
        ASSERT_EQ(image.size(), data.empty() ? 0 : 100 + data.size());
        if (!data.empty()) {
            EXPECT_TRUE(std::ranges::equal(slice(image, 100, data.size()), data));
        }
    }
}

TEST_F(SparseExpand, Refusals) {
    using Chunk = tsup::SparseChunk;
    const auto raw = [](std::size_t blocks) {
        return Chunk::raw_data(tsup::pattern_bytes(9, blocks * 512));
    };
    struct Case {
        const char* name;
        std::function<tsup::SparseSpec()> spec;
        std::string error;
    };
    const auto spec_of = [](std::vector<Chunk> chunks) {
        tsup::SparseSpec s;
        s.block_size = 512;
        s.chunks = std::move(chunks);
        return s;
    };
    // The cases distort a field of a well-formed image or cut it short. The file header takes 28
    // bytes and each chunk header 12; chunk numbers in the messages count from 0.
    const std::vector<Case> cases = {
        {"header cut",
         [&] {
             auto s = spec_of({raw(1)});
             s.truncate_to = 28 + 6;
             return s;
         },
         "Sparse chunk 0 header exceeds input"},
        {"payload cut",
         [&] {
             auto s = spec_of({raw(2)});
             // The chunk promises 1024 payload bytes, of which 600 are left.
             s.truncate_to = 28 + 12 + 600;
             return s;
         },
         "Sparse chunk 0 payload exceeds input"},
        {"total size below header",
         [&] {
             auto c = raw(1);
             // One less than the 12-byte chunk header, which the total size includes.
             c.total_sz_override = 11;
             return spec_of({c});
         },
         "Sparse chunk 0 total size is invalid"},
        {"raw payload size",
         [&] {
             auto c = raw(2);
             // Claims 1 block, 512 bytes, for a payload of 1024.
             c.chunk_sz_override = 1;
             auto s = spec_of({raw(1), c});
             s.total_blks = 3;
             return s;
         },
         "Sparse raw chunk 1 has an invalid payload size"},
        {"fill payload",
         [&] {
             auto c = Chunk::fill(1, 1);
             // Means 8 payload bytes after the header, where a fill chunk needs 12 + 4 = 16.
             c.total_sz_override = 20;
             auto s = spec_of({c, raw(1)});
             return s;
         },
         "Sparse fill chunk 0 must contain four bytes"},
        {"skip payload",
         [&] {
             auto c = raw(1);
             // Turns the chunk into a DONT_CARE chunk that still carries its 512 payload bytes.
             c.type_override = 0xCAC3;
             return spec_of({c});
         },
         "Sparse skip chunk 0 has unexpected payload data"},
        {"crc blocks",
         [&] {
             auto c = Chunk::crc32();
             // A CRC chunk produces no output, so its block count has to be 0.
             c.chunk_sz_override = 1;
             auto s = spec_of({raw(1), c});
             s.total_blks = 1;
             return s;
         },
         "Sparse CRC chunk 1 is invalid"},
        {"unknown type",
         [&] {
             auto c = raw(1);
             c.type_override = 0xCAC9;
             return spec_of({c});
         },
         "Unsupported sparse chunk type: 0xcac9"},
        {"fewer blocks than promised",
         [&] {
             auto s = spec_of({raw(1)});
             s.total_blks = 4;
             return s;
         },
         "Sparse output size mismatch: expected 2048, wrote 512"},
        {"more blocks than promised",
         [&] {
             // The header promises 1024 bytes, but the chunks add up to 512 + 1000000 * 512 =
             // 512000512. The message gives that full sum although the size check below limits the
             // file to 2048 bytes, so the count runs on while the surplus is not written.
             auto s = spec_of({raw(1), Chunk::fill(5, 1000000)});
             s.total_blks = 2;
             return s;
         },
         "Sparse output size mismatch: expected 1024, wrote 512000512"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OutputFile out = open_output();
        auto n = expand_sparse_into(out, 0, MemorySource(tsup::build_sparse_image(c.spec())));
        ASSERT_FALSE(n);
        EXPECT_EQ(n.error(), c.error);
        ASSERT_TRUE(out.close());
        EXPECT_LE(contents().size(), 2048u);  // never more than the promised output
    }
}

// The header's chunk count decides where parsing ends, so the second chunk is neither written nor
// treated as an error, and the single promised block matches the output.
TEST_F(SparseExpand, ChunksAfterTheCountAreIgnored) {
    tsup::SparseSpec spec;
    spec.block_size = 512;
    spec.chunks = {tsup::SparseChunk::raw_data(Bytes(512, 1)),
                   tsup::SparseChunk::raw_data(Bytes(512, 2))};
    spec.total_chunks = 1;
    spec.total_blks = 1;
    OutputFile out = open_output();
    auto n = expand_sparse_into(out, 0, MemorySource(tsup::build_sparse_image(spec)));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 512u);
}

// File offsets are signed 64-bit values, so 2^63 is one past the largest and the seek fails with
// EINVAL (22). The single input byte makes a write necessary.
TEST_F(SparseExpand, OffsetBeyondFileRange) {
    OutputFile out = open_output();
    auto n = expand_sparse_into(out, 1ULL << 63, MemorySource(Bytes{1}));
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(),
              "Failed to seek to offset 9223372036854775808: Invalid argument (os error 22)");
}

}  // namespace
}  // namespace kaldur::test
