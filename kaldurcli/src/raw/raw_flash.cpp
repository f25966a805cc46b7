/*
 * Prepares the flash of a plain disk image without running it. run_raw_flash checks both input
 * files, opens the boot package, works out where the image lies in the sector space and returns a
 * plan that owns the package and the finished options. In logic-offset mode the number of MBR
 * copies is taken from the package's own MBR; in command mode it is one. build_raw_mbr then writes
 * the table with its single partition, and the same start sector goes into the external partition,
 * so the two descriptions must stay in step.
 */
#include "raw/raw_flash.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <new>
#include <system_error>

#include <fmt/format.h>
#include <zlib.h>

#include "firmware/input_file.hpp"
#include "firmware/sunxi_mbr.hpp"
#include "utils/le_bytes.hpp"

namespace kaldur {

namespace {

constexpr std::uint64_t kDefaultSdmmcLogicOffset = 40960;  // sectors
constexpr std::uint64_t kDefaultNorLogicOffset = 2106;     // sectors

// The first four bytes hold the checksum itself and are left out, so every other field must be in
// place before this is called.
std::uint32_t block_crc(const std::uint8_t* block) {
    return static_cast<std::uint32_t>(::crc32(0L, block + 4, static_cast<uInt>(kSunxiMbrSize - 4)));
}

std::uint32_t now_stamp() {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    // A clock set before 1970 gives 0; later times keep their low 32 bits.
    return seconds < 0 ? 0 : static_cast<std::uint32_t>(static_cast<std::uint64_t>(seconds));
}

// The copy count of the private package's own MBR, when it is whole and sound.
std::uint32_t package_mbr_copies(const ImageReader& package) {
    // Every check that fails answers 1, so a package without a usable MBR still leads to one copy
    // instead of an error.
    const auto types = lookup_item("mbr");
    if (!types || !package.loaded()) return 1;
    const ImageEntry* entry = find_entry(package, types->main_type, types->sub_type);
    if (entry == nullptr || entry->length < kSunxiMbrSize) return 1;
    // Read as a whole read would be checked, but only the first block is needed.
    auto size = package.current_size();
    // The offset is compared first so that the subtraction cannot wrap; adding offset and length
    // instead could overflow on a damaged entry.
    if (!size || entry->offset > *size || entry->length > *size - entry->offset) return 1;
    auto block = read_range(package, entry->offset, kSunxiMbrSize);
    if (!block) return 1;
    if (block_crc(block->data()) != le32(block->data())) return 1;
    auto mbr = parse_sunxi_mbr(*block);
    if (!mbr) return 1;
    // A stored count of 0 would make build_raw_mbr return an empty table, so it counts as 1.
    return mbr->copy == 0 ? 1 : mbr->copy;
}

}  // namespace

std::string_view to_string(RawMode mode) {
    return mode == RawMode::Command ? "command" : "logic-offset";
}

std::optional<RawMode> parse_raw_mode(std::string_view text) {
    if (text == "command") return RawMode::Command;
    if (text == "logic-offset") return RawMode::LogicOffset;
    return std::nullopt;
}

std::string_view to_string(RawStorage storage) {
    switch (storage) {
        case RawStorage::Sdmmc:
            return "sdmmc";
        case RawStorage::Ufs:
            return "ufs";
        case RawStorage::Nor:
            return "nor";
    }
    return "sdmmc";
}

std::optional<RawStorage> parse_raw_storage(std::string_view text) {
    // Comparing against to_string keeps the names in one place, but a new storage kind must also
    // be added to this list or it will not parse.
    for (auto s : {RawStorage::Sdmmc, RawStorage::Ufs, RawStorage::Nor}) {
        if (to_string(s) == text) return s;
    }
    return std::nullopt;
}

tl::expected<std::vector<std::uint8_t>, std::string> build_raw_mbr(std::uint32_t copies,
                                                                   std::uint64_t start_sector,
                                                                   std::uint64_t length_sectors) {
    // One zero-filled block serves as the template; only the index and the checksum differ between
    // copies. Bytes not written below stay zero, which also ends the two names.
    std::array<std::uint8_t, kSunxiMbrSize> block{};
    put_le32(block.data() + 4, 0x200);
    std::memcpy(block.data() + 8, kSunxiMbrMagic, 8);
    put_le32(block.data() + 16, copies);
    put_le32(block.data() + 24, 1);
    put_le32(block.data() + 28, now_stamp());
    std::uint8_t* entry = block.data() + kSunxiMbrHeaderSize;
    // 64-bit values are stored as two little-endian words, high word first. A start of 4294926336
    // gives 0 and 0xFFFF6000; a start of 2^32 gives 1 and 0.
    put_le32(entry + 0, static_cast<std::uint32_t>(start_sector >> 32));
    put_le32(entry + 4, static_cast<std::uint32_t>(start_sector));
    put_le32(entry + 8, static_cast<std::uint32_t>(length_sectors >> 32));
    put_le32(entry + 12, static_cast<std::uint32_t>(length_sectors));
    std::memcpy(entry + 16, "DISK", 4);
    std::memcpy(entry + 32, "raw", 3);

    // The count comes from the package: refuse what no MBR area holds before
    // reserving anything, instead of being killed for the attempt.
    const std::uint64_t total = static_cast<std::uint64_t>(copies) * kSunxiMbrSize;
    const std::string refused = "Unable to allocate MBR copy data";
    // With 16384-byte blocks, 1024 copies are exactly 16 MiB and pass, while 1025 are refused. The
    // product is formed in 64 bits, so a huge count cannot wrap to a small total.
    if (total > kRawMbrMaxBytes) return tl::unexpected(refused);
    std::vector<std::uint8_t> mbr;
    try {
        // Reserving the full size puts the allocation inside the try block; the inserts below then
        // never need to grow the vector.
        mbr.reserve(static_cast<std::size_t>(total));
    } catch (const std::bad_alloc&) {
        return tl::unexpected(refused);
    }
    for (std::uint32_t i = 0; i < copies; ++i) {
        // The index lies inside the checksummed range, so it must be written before the checksum,
        // and the checksum is renewed for each copy.
        put_le32(block.data() + 20, i);
        put_le32(block.data(), block_crc(block.data()));
        mbr.insert(mbr.end(), block.begin(), block.end());
    }
    return mbr;
}

tl::expected<RawFlashPlan, std::string> run_raw_flash(const RawOptions& options) {
    // The error-code overloads do not throw; a path whose status cannot be read is reported as not
    // found.
    std::error_code ec;
    if (!std::filesystem::exists(options.firmware, ec)) {
        return tl::unexpected(
            fmt::format("Firmware file not found: {}", options.firmware.string()));
    }
    if (!std::filesystem::exists(options.image, ec)) {
        return tl::unexpected(fmt::format("Raw image file not found: {}", options.image.string()));
    }
    // A pipe or a device as the image would hold the flash at its open, with the
    // device already booted.
    if (auto regular = check_input_file(options.image.string()); !regular)
        return tl::unexpected(
            fmt::format("Failed to inspect raw image: {}", regular.error().message()));
    const std::uint64_t image_size = std::filesystem::file_size(options.image, ec);
    if (ec)
        return tl::unexpected(
            fmt::format("Failed to inspect raw image: {}", IoError::from_code(ec).message()));
    if (image_size == 0) return tl::unexpected(std::string("Raw image is empty"));

    RawFlashPlan plan;
    if (auto r = open_image(plan.package, options.firmware.string()); !r) {
        return tl::unexpected(fmt::format("Failed to load firmware: {}", r.error().message()));
    }

    std::uint32_t copies = 1;
    std::uint64_t start_sector = 0;
    if (options.mode == RawMode::LogicOffset) {
        copies = package_mbr_copies(plan.package);
        // The storage kind matters only when no offset is given, and UFS shares the SD/MMC
        // default.
        const std::uint64_t logic = options.logic_offset.value_or(
            options.storage == RawStorage::Nor ? kDefaultNorLogicOffset : kDefaultSdmmcLogicOffset);
        // This bound keeps the subtraction below from wrapping. An offset equal to the whole space
        // is allowed and gives start sector 0.
        if (logic > kRawSectorSpace) {
            return tl::unexpected(
                fmt::format("Logic offset must be between 0 and {} sectors", kRawSectorSpace));
        }
        // Adding the offset back gives exactly 2^32, which is 0 in 32-bit arithmetic. The default
        // 40960 yields 4294926336, and the NOR default 2106 yields 4294965190.
        start_sector = kRawSectorSpace - logic;
    }
    // A partly filled last sector counts as a whole one: 1025 bytes give 2 + 1 = 3 sectors.
    const std::uint64_t length_sectors = image_size / 512 + (image_size % 512 != 0 ? 1 : 0);

    auto mbr = build_raw_mbr(copies, start_sector, length_sectors);
    if (!mbr) return tl::unexpected(mbr.error());

    ExternalPartition partition;
    // The name and start sector repeat those in the MBR entry; the size here is in bytes, while
    // the MBR holds sectors.
    partition.name = "raw";
    partition.path = options.image;
    partition.start_sector = start_sector;
    partition.size = image_size;
    partition.wrap = options.mode == RawMode::LogicOffset;

    plan.options.partitions = std::nullopt;
    plan.options.custom_mbr = CustomMbr{std::move(*mbr), {std::move(partition)}};
    plan.options.bus = options.bus;
    plan.options.port = options.port;
    // Verification, post action and mode are fixed for raw images; RawOptions has no fields for
    // them.
    plan.options.verify = false;
    plan.options.post_action = PostAction::Reboot;
    plan.options.mode = FlashMode::FullErase;
    return plan;
}

}  // namespace kaldur
