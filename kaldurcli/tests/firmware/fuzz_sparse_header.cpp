// Fuzz: the sparse probe, header parse, chunk header split and add-sum.
#include "firmware/sparse_format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kaldur;
    const std::span<const std::uint8_t> in(data, size);
    const bool probe = is_sparse_image(in);
    auto header = parse_sparse_header(in);
    // The probe and the parse must agree.
    if (probe != header.has_value()) __builtin_trap();
    if (size >= kSparseHeaderSize) (void)read_sparse_chunk_header(in.subspan(kSparseHeaderSize));
    (void)sparse_add_sum(in, 0);
    return 0;
}
