// Fuzz: the sunxi MBR parser.
#include "firmware/sunxi_mbr.hpp"

// Parses arbitrary bytes as a sunxi MBR and traps when an accepted table's partitions and count
// disagree.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kaldur;
    auto mbr = parse_sunxi_mbr(std::span<const std::uint8_t>(data, size));
    if (mbr && mbr->partitions.size() != mbr->count) __builtin_trap();
    return 0;
}
