// Test package builder: writes Allwinner IMAGEWTY firmware packages (header
// versions 0x100, 0x200, 0x300), sunxi MBRs, sys_partition texts and Android sparse
// images from a description, with knobs to damage any field. Tests never download
// packages; they build them with this.
//
// Quick start
//
//   using namespace q880::testsupport;
//   TypicalPackage pkg = typical_package();          // flashable: fes, uboot, dtb,
//   auto built = pkg.write(dir / "fw.img");          // sys_config, boot0/boot1, MBR,
//   const TypicalPartition* rootfs = pkg.partition("rootfs");  // raw and sparse parts
//   // rootfs->expanded is what the device must hold at rootfs->start_sector.
//
//   PackageSpec spec;                                // or describe one by hand
//   spec.header_version = 0x300;
//   spec.items.push_back(PackageItem::text("COMMON", "SYS_CONFIG000000",
//                                          "sys_partition.fex", sys_partition_text(...)));
//   spec.items.push_back(PackageItem::generated("RFSFAT16", "ROOTFS_FEX000000", "rootfs.fex",
//                                               256 << 20, pattern_generator(7)));
//   write_package(spec, path);                       // streams generated items
//
// Damage knobs: PackageSpec::magic / file_count / image_size / header_words /
// patch_header / patch_file_header / patches / truncate_to; PackageItem's
// *_override and raw_* fields; MbrSpec's magic / count_override / corrupt_crc /
// size_override; SparseSpec's header overrides and SparseChunk's overrides.
//
// Failures to write a file throw std::runtime_error (this is test support only).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace q880::testsupport {

using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------
// Deterministic content

// Fills `out` with the bytes of a content stream starting at byte `offset`.
using ContentGenerator = std::function<void(std::uint64_t offset, std::span<std::uint8_t> out)>;

// Pseudo-random but reproducible bytes: the same seed and offset always give
// the same byte, so a slice can be checked without building the whole stream.
void fill_pattern(std::uint64_t seed, std::uint64_t offset, std::span<std::uint8_t> out);
Bytes pattern_bytes(std::uint64_t seed, std::size_t length);
ContentGenerator pattern_generator(std::uint64_t seed);

Bytes to_bytes(std::string_view text);

// ---------------------------------------------------------------------------
// IMAGEWTY packages

struct PackageItem {
    std::string main_type{};  // written into 8 bytes, NUL padded (longer is cut)
    std::string sub_type{};   // 16 bytes
    std::string filename{};   // 256 bytes

    Bytes data{};                  // the content, unless `generator` is set
    ContentGenerator generator{};  // streamed content of `generated_length` bytes
    std::uint64_t generated_length = 0;

    // Damage knobs: values written into the file header instead of the true ones.
    std::optional<std::uint64_t> offset_override{};
    std::optional<std::uint64_t> length_override{};
    std::optional<std::uint64_t> stored_length_override{};
    // Exact field bytes (8 / 16 / 256 at most), e.g. a sub type with trailing
    // spaces, leading spaces or invalid UTF-8.
    std::optional<Bytes> raw_main_type{};
    std::optional<Bytes> raw_sub_type{};
    std::optional<Bytes> raw_filename{};

    std::uint64_t size() const { return generator ? generated_length : data.size(); }

    static PackageItem bytes(std::string main_type, std::string sub_type, std::string filename,
                             Bytes data);
    static PackageItem text(std::string main_type, std::string sub_type, std::string filename,
                            std::string_view text);
    static PackageItem generated(std::string main_type, std::string sub_type, std::string filename,
                                 std::uint64_t length, ContentGenerator generator);
};

struct PackageSpec {
    std::uint32_t header_version = 0x100;  // 0x100, 0x200, 0x300 (anything else for damage)
    std::uint32_t header_size = 0x60;
    std::uint32_t attr = 0x04D00000;
    std::uint32_t version = 0x00100234;
    std::vector<PackageItem> items{};
    std::uint32_t data_alignment = 1024;  // each item's data starts on such a boundary

    // Damage and detail knobs.
    std::optional<std::array<std::uint8_t, 8>> magic{};   // default "IMAGEWTY"
    std::optional<std::uint32_t> file_count{};            // written where the version keeps it
    std::optional<std::uint64_t> image_size{};            // default: the package length
    std::map<std::size_t, std::uint32_t> header_words{};  // any u32 of the header by offset
    std::function<void(std::span<std::uint8_t, 1024> header)> patch_header{};
    std::function<void(std::size_t index, std::span<std::uint8_t, 1024> record)>
        patch_file_header{};
    struct Patch {
        std::uint64_t offset = 0;
        Bytes bytes{};
    };
    std::vector<Patch> patches{};                // raw bytes over the finished package
    std::optional<std::uint64_t> truncate_to{};  // cut (or extend with zeros) the finished package
};

struct ItemLocation {
    std::string main_type{};
    std::string sub_type{};
    std::string filename{};
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

struct BuiltPackage {
    std::filesystem::path path;  // empty for in-memory builds
    std::uint64_t size = 0;
    std::vector<ItemLocation> items{};  // table order
};

// Streams the package to `path` (replacing it); memory stays small for
// generated items of any size.
BuiltPackage write_package(const PackageSpec& spec, const std::filesystem::path& path);
// The whole package in memory (small packages, fuzz seeds).
Bytes build_package_bytes(const PackageSpec& spec);

// ---------------------------------------------------------------------------
// sys_partition text

struct SysPartitionEntry {
    std::string name{};
    std::uint64_t size_sectors = 0;
    std::string downloadfile{};  // empty: no downloadfile line
    std::uint32_t user_type = 0x8000;
    bool keydata = false;
    bool verify = false;
    bool ro = false;
};

// "[mbr]\nsize = {mbr_kb}\n[partition_start]\n[partition]\nname = ...", as vendor
// tools write it (downloadfile in double quotes, user_type in hex).
std::string sys_partition_text(const std::vector<SysPartitionEntry>& entries,
                               std::uint32_t mbr_kb = 16384);

// ---------------------------------------------------------------------------
// sunxi MBR

struct MbrEntry {
    std::string name{};
    std::string classname = "DISK";
    std::uint64_t address = 0;  // sectors
    std::uint64_t sectors = 0;
    std::uint32_t user_type = 0x8000;
    std::uint32_t keydata = 0;
    std::uint32_t ro = 0;
};

struct MbrSpec {
    std::vector<MbrEntry> entries{};
    std::uint32_t version = 0x00000200;
    std::uint32_t copies = 4;  // 16 KiB blocks written one after another, index 0..copies-1
    std::uint32_t stamp = 0;
    // Damage knobs.
    std::string magic = "softw411";
    std::optional<std::uint32_t> count_override{};
    bool corrupt_crc = false;
    std::optional<std::size_t> size_override{};  // cut or extend the result
};

// Each copy carries its CRC-32 (zlib) over its bytes 4..16383.
Bytes build_sunxi_mbr(const MbrSpec& spec);
std::uint32_t sunxi_mbr_crc(std::span<const std::uint8_t> block16k);
// MBR entries laid out back to back from `first_sector`, sizes from the sys_partition
// entries; a size of 0 (the last, user-data partition) keeps 0 ("rest of the disk").
std::vector<MbrEntry> mbr_entries_for(const std::vector<SysPartitionEntry>& parts,
                                      std::uint64_t first_sector = 32768);

// ---------------------------------------------------------------------------
// Android sparse images

struct SparseChunk {
    enum class Kind { Raw, Fill, DontCare, Crc32 };
    Kind kind = Kind::Raw;
    Bytes raw{};  // Raw: the body, a whole number of blocks
    std::uint32_t fill_value = 0;
    std::uint32_t blocks = 0;                  // Fill, DontCare
    std::optional<std::uint32_t> crc_value{};  // Crc32: default is the true CRC-32 so far
    // Damage knobs.
    std::optional<std::uint16_t> type_override{};
    std::optional<std::uint32_t> chunk_sz_override{};
    std::optional<std::uint32_t> total_sz_override{};

    static SparseChunk raw_data(Bytes body);
    static SparseChunk fill(std::uint32_t value, std::uint32_t blocks);
    static SparseChunk dont_care(std::uint32_t blocks);
    static SparseChunk crc32(std::optional<std::uint32_t> value = std::nullopt);
};

struct SparseSpec {
    std::uint32_t block_size = 4096;
    std::vector<SparseChunk> chunks{};
    // Damage knobs for the 28-byte file header.
    std::optional<std::uint32_t> magic{};
    std::optional<std::uint16_t> major_version{};
    std::uint16_t minor_version = 0;
    std::optional<std::uint16_t> file_hdr_sz{};
    std::optional<std::uint16_t> chunk_hdr_sz{};
    std::optional<std::uint32_t> total_blks{};
    std::optional<std::uint32_t> total_chunks{};
    std::uint32_t image_checksum = 0;
    std::optional<std::size_t> truncate_to{};

    std::uint64_t expanded_size() const;
};

Bytes build_sparse_image(const SparseSpec& spec);
// What the image stands for: RAW bodies, FILL patterns, zeros for DONT_CARE.
Bytes expand_sparse(const SparseSpec& spec);
// Reference decoder for sparse bytes from anywhere (img2simg, a package): nothing
// when the bytes are not a well-formed sparse image.
std::optional<Bytes> expand_sparse_bytes(std::span<const std::uint8_t> image);

// ---------------------------------------------------------------------------
// A typical complete flashable package

struct PartitionPlan {
    std::string name{};
    std::string downloadfile{};  // empty: listed without an image (like UDISK)
    std::uint64_t size_sectors = 0;
    std::uint32_t user_type = 0x8000;
    bool ro = false;
    // Image content: exactly one of these, or none for a partition without image.
    std::optional<Bytes> raw{};
    std::optional<SparseSpec> sparse{};
    std::uint64_t generated_length = 0;  // with `generator`: a large raw image
    ContentGenerator generator{};
};

struct TypicalPackageOptions {
    std::uint32_t header_version = 0x100;
    std::vector<PartitionPlan> partitions = default_partition_plans();
    bool include_fes = true;
    bool include_uboot = true;
    bool include_dtb = true;
    bool include_sys_config_bin = true;
    bool include_board_config = false;
    bool include_sys_partition = true;
    bool include_mbr = true;
    bool include_boot0 = true;  // nand, card and nor variants
    bool include_bootpkg = true;
    bool uboot_secure = false;  // byte 1286 of U-Boot
    std::uint32_t fes_run_addr = 0x00028000;
    std::uint32_t fes_ret_addr = 0x00027e00;
    std::uint32_t uboot_load_addr = 0x4A000000;
    std::size_t fes_size = 8192;
    std::size_t uboot_size = 65536;
    std::optional<Bytes> dtb{};  // default: an empty device tree
    std::uint64_t first_partition_sector = 32768;
    // Partitions the MBR places at these sectors instead of back to back after the
    // one before (an overlapping layout, for one).
    std::map<std::string, std::uint64_t> start_sectors{};

    // boot-resource (raw), env (raw), boot (raw), rootfs (sparse: RAW, RAW,
    // FILL, DONT_CARE, RAW, CRC32), UDISK (no image).
    static std::vector<PartitionPlan> default_partition_plans();
};

struct TypicalPartition {
    std::string name{};
    std::string downloadfile{};
    std::string sub_type{};  // where the image is stored, under main type RFSFAT16
    std::uint64_t start_sector = 0;
    std::uint64_t size_sectors = 0;
    bool has_image = false;
    bool sparse = false;
    std::uint64_t image_size = 0;  // bytes stored in the package
    Bytes image{};                 // stored bytes (empty for generated images)
    Bytes expanded{};              // what the device holds afterwards (empty for generated)
    ContentGenerator generator{};  // generated images: their content
};

struct TypicalPackage {
    PackageSpec spec;  // items in table order; edit before writing to damage it
    std::vector<TypicalPartition> partitions{};
    std::vector<SysPartitionEntry> sys_partition_entries{};
    std::string sys_partition{};
    Bytes mbr{};
    Bytes fes, uboot, dtb, sys_config_bin, board_config;

    const TypicalPartition* partition(std::string_view name) const;
    PackageItem* item(std::string_view main_type, std::string_view sub_type);
    void remove_item(std::string_view main_type, std::string_view sub_type);
    BuiltPackage write(const std::filesystem::path& path) const {
        return write_package(spec, path);
    }
};

TypicalPackage typical_package(const TypicalPackageOptions& options = {});

// The typical package with a generated partition "bulk" of `bulk_bytes` before UDISK: a write
// that takes a while, for stopping a flash in its middle.
TypicalPackage package_with_bulk_partition(std::uint64_t bulk_bytes);

// Main and sub types of the fixed items, as the reader's item table has them.
namespace items {
inline constexpr std::string_view kFes[2] = {"FES", "FES_1-0000000000"};
inline constexpr std::string_view kUboot[2] = {"12345678", "UBOOT_0000000000"};
inline constexpr std::string_view kMbr[2] = {"12345678", "1234567890___MBR"};
inline constexpr std::string_view kGpt[2] = {"12345678", "1234567890___GPT"};
inline constexpr std::string_view kSysConfig[2] = {"COMMON", "SYS_CONFIG100000"};
inline constexpr std::string_view kSysConfigBin[2] = {"COMMON", "SYS_CONFIG_BIN00"};
inline constexpr std::string_view kSysPartition[2] = {"COMMON", "SYS_CONFIG000000"};
inline constexpr std::string_view kBoardConfig[2] = {"COMMON", "BOARD_CONFIG_BIN"};
inline constexpr std::string_view kDtb[2] = {"COMMON", "DTB_CONFIG000000"};
inline constexpr std::string_view kBoot0Nand[2] = {"BOOT", "BOOT0_0000000000"};
inline constexpr std::string_view kBoot0Card[2] = {"12345678", "1234567890BOOT_0"};
inline constexpr std::string_view kBoot0Nor[2] = {"12345678", "1234567890BNOR_0"};
inline constexpr std::string_view kBootPkg[2] = {"12345678", "BOOTPKG-00000000"};
inline constexpr std::string_view kBootPkgNor[2] = {"12345678", "BOOTPKG-NOR00000"};
inline constexpr std::string_view kPartitionMainType = "RFSFAT16";
}  // namespace items

// The sub type a partition image is stored under (same rule as the reader's,
// restricted to ASCII names, so that the builder does not depend on the reader).
std::string partition_sub_type(std::string_view downloadfile);

}  // namespace q880::testsupport
