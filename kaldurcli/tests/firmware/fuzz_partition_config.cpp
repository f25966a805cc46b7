// Fuzz: the sys_partition text parser and the sub type derivation of its names.
#include "config/partition.hpp"
#include "firmware/image_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kaldur;
    for (const PartitionConfig& p :
         parse_partition_config(std::span<const std::uint8_t>(data, size))) {
        if (download_file_subtype(p.downloadfile).size() != 16) __builtin_trap();
        if (p.name.empty()) __builtin_trap();
    }
    return 0;
}
