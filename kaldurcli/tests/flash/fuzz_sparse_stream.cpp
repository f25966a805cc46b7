// Arbitrary chunk streams behind a well-formed sparse file header, fed in blocks
// whose size comes from the input too: the parser must fail cleanly or write
// only what it was given.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "firmware/sparse_format.hpp"
#include "flash/fes_handler/partition/sparse_stream.hpp"
#include "process/progress_reporter.hpp"

namespace {

class CountingSink final : public kaldur::PartitionSink {
  public:
    kaldur::DevResult<std::uint64_t> write(std::span<const std::uint8_t> data,
                                           std::uint32_t) override {
        // A FILL chunk may ask for terabytes; stop the run instead of writing them all.
        if ((total_ += data.size()) > (64u << 20)) return tl::unexpected(std::string("enough"));
        volatile std::uint8_t touch = data.empty() ? 0 : data[data.size() - 1];
        (void)touch;
        return data.size();
    }
    kaldur::DevResult<std::uint64_t> write_from(std::uint64_t length, std::uint32_t,
                                                const trelk::DownloadSource&) override {
        return length;  // raw partitions only; the sparse parser never streams this way
    }
    kaldur::DevResult<kaldur::VerifyResult> verify(std::uint32_t, std::uint64_t) override {
        return kaldur::VerifyResult{0x6A617603, verify_sum_++ % 2 == 0 ? 0u : 1u};
    }

  private:
    std::uint64_t total_ = 0;
    std::uint32_t verify_sum_ = 0;
};

void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

// Input: piece size (2 bytes), block size selector with the verify (0x80) and
// block-limit (0x40) flags (1), total blocks (4), total chunks (4), then the
// chunk stream.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 11) return 0;
    const std::size_t piece = 1 + (static_cast<std::size_t>(data[0]) << 8 | data[1]) * 5;
    const std::uint32_t block = 512u << (data[2] % 4);
    std::vector<std::uint8_t> image(28, 0);
    put32(image.data(), kaldur::kSparseMagic);
    image[4] = 1;
    image[8] = 28;
    image[10] = 12;
    put32(image.data() + 12, block);
    std::memcpy(image.data() + 16, data + 3, 8);
    image.insert(image.end(), data + 11, data + size);

    auto header = kaldur::parse_sparse_header(image);
    if (!header) __builtin_trap();
    static const kaldur::ProgressReporter reporter = kaldur::reporter_with_callback(
        [](kaldur::ProgressEvent) {}, std::make_shared<kaldur::GlobalProgress>());
    CountingSink sink;
    kaldur::SparseStream stream(header->blk_sz, 0x1000, data[2] & 0x80);
    if (data[2] & 0x40) stream.limit_blocks(header->total_blks);
    std::span<const std::uint8_t> rest(image);
    while (!rest.empty()) {
        const auto blockspan = rest.first(std::min(piece, rest.size()));
        if (!kaldur::download_sparse_partition(stream, sink, reporter, blockspan)) return 0;
        if (stream.pending() >= kaldur::kRawWriteMinInput) __builtin_trap();
        rest = rest.subspan(blockspan.size());
    }
    (void)kaldur::sparse_stream_finish(stream, header->total_chunks, header->total_blks);
    return 0;
}
