// What a caller asks of one flash run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "flash/cancel.hpp"
#include "value_types.hpp"

namespace kaldur {

// A partition whose contents come from a file outside the package (raw subcommand).
struct ExternalPartition {
    std::string name;
    std::filesystem::path path;
    std::uint64_t start_sector = 0;  // 512-byte sectors
    std::uint64_t size = 0;          // bytes
    // The 32-bit sector address may wrap past 0xFFFFFFFF back to 0.
    bool wrap = false;
};

// A partition table written instead of the package's own, with the partitions
// whose contents come from files.
struct CustomMbr {
    std::vector<std::uint8_t> mbr;
    std::vector<ExternalPartition> external_partitions;
};

struct FlashOptions {
    std::optional<std::vector<std::string>> partitions;
    std::optional<CustomMbr> custom_mbr;
    std::optional<std::uint8_t> bus;
    std::optional<std::uint8_t> port;
    bool verify = true;
    FlashMode mode = FlashMode::FullErase;
    PostAction post_action = PostAction::Reboot;
    // Set by the caller to stop the run at the next point between device requests.
    CancelFlag cancel;
};

}  // namespace kaldur
