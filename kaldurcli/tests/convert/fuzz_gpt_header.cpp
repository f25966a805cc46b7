// GPT header reader and rewriter on arbitrary bytes: the first 8 bytes are the
// target size, the rest the table. A refusal must leave the buffer unchanged; a
// success must leave a header whose CRC matches.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <zlib.h>

#include "convert/gpt.hpp"

namespace {

bool crc_matches(const std::vector<std::uint8_t>& b) {
    std::uint8_t header[92];
    std::memcpy(header, b.data() + 512, 92);
    std::uint32_t stored = 0;
    std::memcpy(&stored, header + 16, 4);
    std::memset(header + 16, 0, 4);
    return static_cast<std::uint32_t>(crc32(0L, header, 92)) == stored;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    std::uint64_t target = 0;
    std::memcpy(&target, data, 8);
    const std::vector<std::uint8_t> original(data + 8, data + size);

    std::vector<std::uint8_t> primary = original;
    auto last = kaldur::adjust_primary_gpt(primary, target);
    if (!last && primary != original) std::abort();
    if (last && primary != original && !crc_matches(primary)) std::abort();

    std::vector<std::uint8_t> backup = original;
    auto made = kaldur::make_backup_gpt(backup, target);
    if (!made && backup != original) std::abort();
    if (made && !crc_matches(backup)) std::abort();
    if (made.has_value() != last.has_value()) std::abort();  // both read and lay out the same way
    return 0;
}
