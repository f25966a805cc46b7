// Writes the seed corpora of the firmware fuzz targets into <root>/<target>/.
#include <filesystem>
#include <fstream>
#include <iostream>

#include "package_builder.hpp"

namespace tb = q880::testsupport;

namespace {

// Writes the starting inputs for the firmware fuzz targets, some well formed and some damaged on
// purpose. main turns the specs from small() and a few handmade ones into bytes with the package
// builder and passes them to put, which creates the target's directory and replaces a file of the
// same name. A second run into the same root therefore renews the seeds.
void put(const std::filesystem::path& dir, const std::string& name, const tb::Bytes& bytes) {
    std::filesystem::create_directories(dir);
    std::ofstream f(dir / name, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// A typical package shrunk to fuzz-friendly size.
tb::TypicalPackageOptions small(std::uint32_t version) {
    tb::TypicalPackageOptions o;
    o.header_version = version;
    o.fes_size = 64;
    o.uboot_size = 1296;
    o.include_boot0 = false;
    o.include_bootpkg = false;
    // Starts from an empty list so that the indexes are fixed: boot is 0, rootfs 1 and UDISK 2.
    // main relies on this when it takes the sparse spec from index 1.
    o.partitions = {};
    tb::PartitionPlan boot;
    boot.name = "boot";
    boot.downloadfile = "boot.fex";
    boot.size_sectors = 16;
    boot.raw = tb::pattern_bytes(1, 300);
    o.partitions.push_back(boot);
    tb::PartitionPlan rootfs;
    rootfs.name = "rootfs";
    rootfs.downloadfile = "rootfs.fex";
    rootfs.size_sectors = 64;
    tb::SparseSpec s;
    s.block_size = 512;
    // One raw block, two fill blocks and three skipped blocks of 512 bytes expand to 3072 bytes.
    // With the checksum chunk, four kinds of chunk occur in one small image.
    s.chunks = {tb::SparseChunk::raw_data(tb::pattern_bytes(2, 512)),
                tb::SparseChunk::fill(0xFF, 2), tb::SparseChunk::dont_care(3),
                tb::SparseChunk::crc32()};
    rootfs.sparse = s;
    o.partitions.push_back(rootfs);
    tb::PartitionPlan udisk;
    udisk.name = "UDISK";
    o.partitions.push_back(udisk);
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: kaldur_fuzz_seed_gen <output root>\n";
        return 2;
    }
    const std::filesystem::path root = argv[1];
    // One package per header version feeds two corpora. Shifting by 8 turns 0x100, 0x200 and 0x300
    // into the suffixes v1, v2 and v3.
    for (std::uint32_t v : {0x100u, 0x200u, 0x300u}) {
        const tb::TypicalPackage pkg = tb::typical_package(small(v));
        put(root / "open_image", "typical_v" + std::to_string(v >> 8),
            tb::build_package_bytes(pkg.spec));
        put(root / "partition_config", "typical_v" + std::to_string(v >> 8),
            tb::to_bytes(pkg.sys_partition));
    }
    {
        tb::PackageSpec spec;
        spec.items.push_back(tb::PackageItem::bytes("A", "B", "c", {1, 2, 3}));
        // The entry claims 4294967295 bytes while its data is three bytes long.
        spec.items.back().length_override = 0xFFFFFFFF;
        put(root / "open_image", "bad_length", tb::build_package_bytes(spec));
        put(root / "open_image", "header_only", tb::build_package_bytes(tb::PackageSpec{}));
    }
    put(root / "partition_config", "quirks",
        tb::to_bytes("[mbr]\nsize = 1\n[partition]\nname = a\n[mbr]\nsize = 0x10\n[partition_end]\n"
                     "name = b\n[partition]\n; c\n// d\nname = \"e\"\nro =\nuser_type = +5\n"));
    tb::MbrSpec mbr;
    mbr.copies = 1;
    mbr.entries = tb::mbr_entries_for(
        {{"boot", 16, "boot.fex"}, {"rootfs", 64, "rootfs.fex"}, {"UDISK", 0, ""}});
    put(root / "sunxi_mbr", "three", tb::build_sunxi_mbr(mbr));
    // Reuses the three entries above but declares 121, so the count and the entries disagree.
    mbr.count_override = 121;
    put(root / "sunxi_mbr", "count121", tb::build_sunxi_mbr(mbr));
    const tb::SparseSpec sparse = *small(0x100).partitions[1].sparse;
    put(root / "sparse_header", "image", tb::build_sparse_image(sparse));
    tb::SparseSpec bad = sparse;
    // The raw chunk still carries 512 bytes, which is no longer a whole block.
    bad.block_size = 1000;
    put(root / "sparse_header", "bad_block", tb::build_sparse_image(bad));
    return 0;
}
