// The package's sys_partition text: the partitions with their sizes and the names
// of the files that hold their images.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "firmware/image_reader.hpp"

namespace kaldur {

// A real sys_partition text is a few KiB; a longer item is refused unread.
inline constexpr std::uint64_t kMaxSysPartitionSize = 1 << 20;

struct PartitionConfig {
    std::string name;
    std::string downloadfile;
    std::uint64_t size = 0;  // as written in the text (sectors in vendor files)
    std::uint32_t user_type = 0;
    bool keydata = false;
    bool encrypt = false;
    bool verify = false;
    bool ro = false;
    friend bool operator==(const PartitionConfig&, const PartitionConfig&) = default;
};

// Never fails: unknown keys, malformed numbers and stray lines are ignored, and
// unnamed sections are dropped. Partitions come back in the order of the text.
std::vector<PartitionConfig> parse_partition_config(std::span<const std::uint8_t> text);
std::vector<PartitionConfig> parse_partition_config(std::string_view text);

// The package's sys_partition item, parsed. The reader's errors as they come
// (FileNotFound when the package has none); an item longer than
// kMaxSysPartitionSize is a ParseError and is not read.
tl::expected<std::vector<PartitionConfig>, PackerError> read_partition_config(
    const ImageReader& package);

}  // namespace kaldur
