// Android sparse header probe and parse, the add-sum, and the builder's sparse
// images checked against Debian's simg2img / img2simg.
#include <fstream>

#include <gtest/gtest.h>

#include "firmware/sparse_format.hpp"
#include "package_builder.hpp"
#include "temp_dir.hpp"

namespace kaldur {
namespace {

namespace tb = q880::testsupport;

// Checks the sparse header parser, the probe, the chunk header reader and the add-sum on images
// that build_sparse_image makes in memory from a SparseSpec. header_with starts from a spec with
// one DONT_CARE chunk and applies the caller's edit, so a rejected case has just the faults its
// lambda puts in. The cross-check tests write images into a temporary folder, run simg2img or
// img2simg through the shell and compare the results byte for byte with the builder's own
// expansion. They skip themselves when the tool is not installed.
tb::Bytes header_with(auto edit) {
    tb::SparseSpec s;
    s.chunks.push_back(tb::SparseChunk::dont_care(1));
    edit(s);
    return tb::build_sparse_image(s);
}

TEST(SparseHeader, ChecksInOrderWithExactTexts) {
    // The first four bytes 53 EF 00 00, read as a little-endian word, give the 0x0000ef53 in the
    // expected text.
    tb::Bytes ext4(4096, 0);
    ext4[0] = 0x53;  // a plain image starts with anything but the magic
    ext4[1] = 0xEF;
    struct Case {
        const char* what;
        tb::Bytes bytes;
        std::string text;  // empty: accepted
    };
    // 27 bytes is one short of the 28-byte header, so the length has to be checked before the
    // fields are read. Block size 0 has its own row because 0 is a multiple of any number and
    // would pass a plain alignment test.
    const Case cases[] = {
        {"27 bytes", header_with([](tb::SparseSpec& s) { s.truncate_to = 27; }),
         "Failed to parse sparse header: insufficient data"},
        {"plain image", ext4, "Invalid sparse magic: expected 0xed26ff3a, got 0x0000ef53"},
        {"version 2", header_with([](tb::SparseSpec& s) { s.major_version = 2; }),
         "Unsupported sparse version: 2"},
        {"file header 32", header_with([](tb::SparseSpec& s) { s.file_hdr_sz = 32; }),
         "Invalid file header size: expected 28, got 32"},
        {"chunk header 16", header_with([](tb::SparseSpec& s) { s.chunk_hdr_sz = 16; }),
         "Invalid chunk header size: expected 12, got 16"},
        {"block 1000", header_with([](tb::SparseSpec& s) { s.block_size = 1000; }),
         "Invalid sparse block size: 1000"},
        {"block 0", header_with([](tb::SparseSpec& s) { s.block_size = 0; }),
         "Invalid sparse block size: 0"},
        {"block 4096", header_with([](tb::SparseSpec& s) { s.block_size = 4096; }), ""},
        {"block 512", header_with([](tb::SparseSpec& s) { s.block_size = 512; }), ""},
        {"minor 5", header_with([](tb::SparseSpec& s) { s.minor_version = 5; }), ""},
        // Several faults: the first in check order is named.
        {"version and block", header_with([](tb::SparseSpec& s) {
             // Both values are refused on their own; the text names the version, which shows that
             // it is checked before the block size.
             s.major_version = 0;
             s.block_size = 3;
         }),
         "Unsupported sparse version: 0"},
    };
    for (const Case& c : cases) {
        auto h = parse_sparse_header(c.bytes);
        // The probe has to agree with the full parser: true for the accepted rows, false for each
        // row with an error text.
        EXPECT_EQ(is_sparse_image(c.bytes), c.text.empty()) << c.what;
        if (c.text.empty()) {
            EXPECT_TRUE(h) << c.what;
        } else {
            // Stops the test before h.error() is read, since a successful result holds no error.
            ASSERT_FALSE(h) << c.what;
            EXPECT_EQ(h.error(), c.text) << c.what;
        }
    }
}

// Builds one chunk of each kind, then walks the chunk headers by their own total_sz, so a wrong
// size also throws off the chunks after it.
TEST(SparseHeader, FieldsAndChunkHeaders) {
    tb::SparseSpec s;
    s.block_size = 4096;
    s.minor_version = 5;
    s.image_checksum = 0xDEADBEEF;
    s.chunks = {tb::SparseChunk::raw_data(tb::pattern_bytes(1, 8192)),
                tb::SparseChunk::fill(0xFF, 3), tb::SparseChunk::dont_care(4),
                tb::SparseChunk::crc32(0x12345678)};
    const tb::Bytes img = tb::build_sparse_image(s);
    auto h = parse_sparse_header(img);
    ASSERT_TRUE(h);
    // The builder derived the two counts: 2 RAW + 3 FILL + 4 DONT_CARE + 0 CRC32 blocks make 9, in
    // 4 chunks.
    EXPECT_EQ(*h, (SparseHeader{kSparseMagic, 1, 5, 28, 12, 4096, 9, 4, 0xDEADBEEF}));

    std::size_t pos = kSparseHeaderSize;
    const std::uint16_t types[] = {0xCAC1, 0xCAC2, 0xCAC3, 0xCAC4};
    const std::uint32_t sizes[] = {2, 3, 4, 0};
    // total_sz includes the 12-byte chunk header: FILL and CRC32 carry a 4-byte body (16),
    // DONT_CARE carries none (12).
    const std::uint32_t totals[] = {12 + 8192, 16, 12, 16};
    for (int i = 0; i < 4; ++i) {
        auto c = read_sparse_chunk_header(std::span(img).subspan(pos));
        ASSERT_TRUE(c);
        EXPECT_EQ(c->chunk_type, types[i]);
        EXPECT_EQ(c->chunk_sz, sizes[i]);
        EXPECT_EQ(c->total_sz, totals[i]);
        pos += c->total_sz;
    }
    // 28 + 8204 + 16 + 12 + 16 = 8276, so the walk must end exactly at the end of the image.
    EXPECT_EQ(pos, img.size());
    // 11 bytes is one short of a chunk header.
    EXPECT_FALSE(read_sparse_chunk_header(std::span(img).first(11)));
    EXPECT_EQ(static_cast<std::uint16_t>(SparseChunkType::Fill), 0xCAC2);
}

// The sum adds little-endian 32-bit words modulo 2^32, starting from the second argument; a tail
// of 1 to 3 bytes counts as a word padded with zeros.
TEST(SparseAddSum, WordsTailAndWrap) {
    const std::uint8_t five[] = {1, 2, 3, 4, 5};
    // Empty input hands the starting value back unchanged.
    EXPECT_EQ(sparse_add_sum({}, 0x1234u), 0x1234u);
    EXPECT_EQ(sparse_add_sum(five, 0), 0x04030201u + 5u);
    const std::uint8_t six[] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(sparse_add_sum(six, 0), 0x04030201u + 0x0605u);
    // The words are 0xFFFFFFFF and 2: their sum 0x100000001 wraps to 1, and a starting value of
    // 0xFFFFFFFF brings it to 0.
    const std::uint8_t ff[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x00, 0x00};
    EXPECT_EQ(sparse_add_sum(ff, 0), 1u);  // wraps past 2^32 - 1
    EXPECT_EQ(sparse_add_sum(ff, 0xFFFFFFFFu), 0u);
    // Chaining over pieces that are multiples of 4 equals the sum over the whole.
    const tb::Bytes data = tb::pattern_bytes(5, 10003);
    std::uint32_t chained = 0;
    // 10003 bytes split into 4096, 4096 and 1811, so only the last piece has a tail (3 bytes). A
    // cut inside a word would pad it too early and change the sum.
    for (std::size_t at = 0; at < data.size(); at += 4096) {
        chained = sparse_add_sum(
            std::span(data).subspan(at, std::min<std::size_t>(4096, data.size() - at)), chained);
    }
    EXPECT_EQ(chained, sparse_add_sum(data, 0));
}

// ---------------------------------------------------------------------------

bool tool_present(const char* name) {
    // "command -v" is built into the shell and exits with 0 when the name is found, so the tool
    // itself is not run.
    const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Stream buffer iterators keep whitespace bytes. A file that does not open reads as empty, so a
// missing output shows up as a failed comparison in the caller.
tb::Bytes read_all(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return tb::Bytes(std::istreambuf_iterator<char>(f), {});
}

// The stream is flushed and closed on return, before the caller starts a tool that reads the file.
void write_all(const std::filesystem::path& p, const tb::Bytes& b) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Compares three expansions of each spec: the simg2img output, expand_sparse working from the
// spec, and expand_sparse_bytes working from the built image.
TEST(SparseCrossCheck, Simg2imgExpandsBuilderImagesLikeTheBuilder) {
    if (!tool_present("simg2img"))
        GTEST_SKIP() << "simg2img not installed (android-sdk-libsparse-utils)";
    tb::TempDir dir;
    std::vector<tb::SparseSpec> specs;
    {
        tb::SparseSpec s;  // every chunk kind, a CRC32 chunk with the true CRC
        s.chunks = {tb::SparseChunk::raw_data(tb::pattern_bytes(1, 3 * 4096)),
                    tb::SparseChunk::fill(0xA5A55A5A, 5),
                    tb::SparseChunk::dont_care(7),
                    tb::SparseChunk::crc32(),
                    tb::SparseChunk::raw_data(tb::pattern_bytes(2, 4096)),
                    tb::SparseChunk::fill(0, 1)};
        specs.push_back(s);
    }
    {
        // 3 + 9 + 2 blocks of 512 bytes expand to 7168 bytes. The last 1024 come from DONT_CARE,
        // so the tool has to extend its output without data to write there.
        tb::SparseSpec s;  // small blocks, ending in DONT_CARE
        s.block_size = 512;
        s.chunks = {tb::SparseChunk::fill(0xFF, 3),
                    tb::SparseChunk::raw_data(tb::pattern_bytes(3, 512 * 9)),
                    tb::SparseChunk::dont_care(2)};
        specs.push_back(s);
    }
    // Relies on the fourth default plan having a sparse spec; reordering those plans would break
    // this line.
    specs.push_back(*tb::TypicalPackageOptions::default_partition_plans()[3].sparse);
    for (std::size_t i = 0; i < specs.size(); ++i) {
        const auto in = dir / ("s" + std::to_string(i) + ".simg");
        const auto out = dir / ("s" + std::to_string(i) + ".raw");
        write_all(in, tb::build_sparse_image(specs[i]));
        const std::string cmd =
            "simg2img '" + in.string() + "' '" + out.string() + "' >/dev/null 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << "case " << i;
        const tb::Bytes expanded = tb::expand_sparse(specs[i]);
        EXPECT_EQ(read_all(out), expanded) << "case " << i;
        EXPECT_EQ(expanded.size(), specs[i].expanded_size());
        EXPECT_EQ(tb::expand_sparse_bytes(tb::build_sparse_image(specs[i])), expanded)
            << "case " << i;
    }
}

// Runs the other way round, from a raw file to a sparse image written by the tool, so the parser
// is tried on a header that the builder did not make.
TEST(SparseCrossCheck, Img2simgOutputPassesTheProbe) {
    if (!tool_present("img2simg"))
        GTEST_SKIP() << "img2simg not installed (android-sdk-libsparse-utils)";
    tb::TempDir dir;
    tb::Bytes raw(256 * 1024, 0);
    const tb::Bytes noise = tb::pattern_bytes(4, 40000);
    std::copy(noise.begin(), noise.end(), raw.begin() + 8192);
    // The 0x77 range starts and ends inside 4096-byte blocks, so the image has blocks of one
    // repeated byte as well as mixed blocks at the borders, besides the noise and the zeros.
    std::fill(raw.begin() + 100000, raw.begin() + 140000, std::uint8_t{0x77});
    write_all(dir / "in.raw", raw);
    const std::string cmd = "img2simg '" + (dir / "in.raw").string() + "' '" +
                            (dir / "out.simg").string() + "' 4096 >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const tb::Bytes simg = read_all(dir / "out.simg");
    EXPECT_TRUE(is_sparse_image(simg));
    auto h = parse_sparse_header(simg);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->blk_sz, 4096u);
    // Widened to 64 bits before multiplying; 64 blocks * 4096 = 262144 bytes.
    EXPECT_EQ(std::uint64_t{h->total_blks} * h->blk_sz, raw.size());
    // How the tool cuts the data into chunks is left open; the image just has to expand back to
    // the same bytes.
    EXPECT_EQ(tb::expand_sparse_bytes(simg), raw);
}

}  // namespace
}  // namespace kaldur
