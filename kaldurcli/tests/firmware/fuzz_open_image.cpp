// Fuzz: open a package, summarise it and read what the front ends read.
#include <algorithm>

#include "config/partition.hpp"
#include "firmware/image_reader.hpp"
#include "firmware/sparse_format.hpp"
#include "firmware/sunxi_mbr.hpp"
#include "fuzz_input.hpp"

// Drives the package reader with arbitrary bytes through the same steps the front ends take: open,
// summarise, read named items, then look up and read every listed entry. Results are dropped,
// because a crash or a sanitizer report is the signal. The MBR and partition text found inside go
// on to their own parsers, so those also see data that came through the reader.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kaldur;
    q880::testsupport::MemFile file(data, size);
    if (!file.ok()) return 0;
    ImageReader reader;
    auto opened = open_image(reader, file.path());
    // Taken before the result is checked, because a summary must also work on a reader whose open
    // failed.
    const ImageHeader header = summarize_header(reader);
    if (!opened) return 0;

    for (const char* item :
         {"fes", "uboot", "mbr", "dtb", "sys_config_bin", "board_config", "sys_partition"}) {
        auto bytes = read_item(reader, item);
        if (!bytes) continue;
        if (std::string_view(item) == "mbr") (void)parse_sunxi_mbr(*bytes);
        if (std::string_view(item) == "sys_partition") {
            for (const PartitionConfig& p : parse_partition_config(*bytes)) {
                const std::string sub = download_file_subtype(p.downloadfile);
                (void)entry_location(reader, "RFSFAT16", sub);
                (void)entry_location_by_filename(reader, p.downloadfile);
            }
        }
    }
    (void)read_item_head(reader, "mbr", kSunxiMbrSize);
    (void)read_partition_config(reader);
    std::uint8_t slice[4096];
    for (const ImageEntryInfo& e : header.entries) {
        (void)find_entry_by_subtype(reader, e.sub_type);
        (void)find_entry_by_filename(reader, e.filename);
        // Whole reads are bounded by the file size, slices by the entry length.
        if (auto whole = read_entry(reader, e.main_type, e.sub_type)) (void)is_sparse_image(*whole);
        // The cap at the entry's length keeps e.length - n from wrapping below zero. An entry of
        // 100 bytes gives n = 100 and start 0, one of 5000 bytes gives n = 4096 and start 904.
        const std::uint64_t n = std::min<std::uint64_t>(e.length, sizeof slice);
        (void)read_entry_range_into(reader, e.main_type, e.sub_type, e.length - n,
                                    {slice, static_cast<std::size_t>(n)});
        (void)read_entry_range(reader, e.main_type, e.sub_type, e.length / 2,
                               e.length - e.length / 2);
        (void)read_entry_range(reader, e.main_type, e.sub_type, e.offset, e.stored_length);
    }
    return 0;
}
