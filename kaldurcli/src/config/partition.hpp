// The package's sys_partition text: the partitions with their sizes and the names
// of the files that hold their images.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kaldur {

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

}  // namespace kaldur
