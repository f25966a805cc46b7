// Which partitions of the partition table get written and where each one's
// contents come from; the UBIFS preparation; the boot file entries that fit the
// device's boot file type and storage type.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>
#include <trelk/trelk.hpp>

#include "firmware/image_reader.hpp"
#include "firmware/sunxi_mbr.hpp"
#include "flash/flash_error.hpp"
#include "flash/flash_options.hpp"
#include "process/progress_reporter.hpp"

namespace kaldur {

// One partition chosen for writing, in write order.
struct FlashPartition {
    std::string name;
    // The sys_partition downloadfile; for an external partition the path's display text.
    std::string download_file;
    // Sub type of the package image; empty for an external partition.
    std::string sub_type;
    std::optional<std::filesystem::path> external_path;
    std::uint64_t start_sector = 0;
    // Where the image lies inside the package; 0 for an external partition.
    std::uint64_t image_offset = 0;
    std::uint64_t size = 0;
    bool wrap = false;
    friend bool operator==(const FlashPartition&, const FlashPartition&) = default;
};

inline constexpr std::uint32_t kUbifsMagic = 0x06101831;  // bytes 31 18 10 06
inline constexpr std::size_t kUbifsConfigSize = 4096;

// Boot file type (query 0x230) and storage type (query 0x209) as the device reports them.
inline constexpr std::uint32_t kStorageSdCard = 1;
inline constexpr std::uint32_t kStorageSpiNor = 3;
inline constexpr std::uint32_t kStorageSd1 = 6;

struct BootItem {
    std::string_view main_type;
    std::string_view sub_type;
    friend bool operator==(const BootItem&, const BootItem&) = default;
};

// Never fails: partitions without a download file or a package image are left
// out with a line saying so.
std::vector<FlashPartition> select_partitions(const ProgressReporter& reporter,
                                              const ImageReader& package,
                                              std::span<const SunxiMbrPartition> mbr_partitions,
                                              const FlashOptions& options);

// Exactly the external partitions, each checked against its custom MBR entry.
tl::expected<std::vector<FlashPartition>, FlashError> check_external_partitions(
    std::span<const SunxiMbrPartition> mbr_partitions, std::span<const ExternalPartition> external);

enum class UbifsOutcome { Skipped, NotFound, Configured };
struct UbifsResult {
    UbifsOutcome outcome = UbifsOutcome::Skipped;
    std::string partition;  // the configured partition
};

tl::expected<UbifsResult, FlashError> configure_ubifs(const ProgressReporter& reporter,
                                                      trelk::TrelkDevice& device,
                                                      const ImageReader& package,
                                                      std::span<const FlashPartition> chosen,
                                                      std::uint32_t storage_type);

// The first four bytes of the partition's image are the UBIFS node magic; any
// read failure counts as not UBIFS.
bool is_ubifs_image(const ImageReader& package, const FlashPartition& partition);
// UDISK, SYSRECOVERY and PRIVATE (any case) are never tested for UBIFS.
bool is_protected_partition(std::string_view name);
// udisk, private and reserve (any case) are kept in keep_data mode.
bool is_user_data_partition(std::string_view name);

std::optional<std::string_view> preboot_subtype(std::uint32_t boot_file_type);
std::optional<BootItem> boot1_item(std::uint32_t boot_file_type, std::uint32_t storage_type);
BootItem boot0_item(std::uint32_t boot_file_type, std::uint32_t storage_type);
// Tried when the first Boot0 entry is missing, only if it differs from it.
std::optional<BootItem> boot0_fallback(std::uint32_t boot_file_type);

std::uint64_t partitions_total_size(std::span<const FlashPartition> chosen);

// `out.size()` bytes from `start` bytes into the partition's package image.
tl::expected<void, PackerError> read_partition_slice(const ImageReader& package,
                                                     const FlashPartition& partition,
                                                     std::uint64_t start,
                                                     std::span<std::uint8_t> out);

}  // namespace kaldur
