// The checks a flash run makes before it touches a device, on packages that are
// a typical flashable package with bytes overwritten anywhere (file headers,
// partition table, sparse headers, sys_partition text): they must refuse or pass
// without crashing, without reading more than they may and without touching a
// device.
//
// Input: one byte of options (mode, a partition list, a custom MBR), then
// patches of four bytes each: a 24-bit position in the package and the byte to
// put there.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "firmware/partition_image.hpp"
#include "flash/package_check.hpp"
#include "fuzz_package_base.hpp"

namespace tsup = q880::testsupport;
using kaldur::fuzz::base_package;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const tsup::Bytes& base = base_package();
    // One in-memory file for every run, holding the base package: only the bytes
    // the last run changed are put back, which keeps each run cheap.
    static const int fd = [&] {
        const int f = ::memfd_create("package", MFD_CLOEXEC);
        if (f >= 0 && ::pwrite(f, base.data(), base.size(), 0) != static_cast<ssize_t>(base.size()))
            std::abort();
        return f;
    }();
    static std::vector<std::size_t> changed;
    if (fd < 0) return 0;
    for (const std::size_t at : changed) {
        if (::pwrite(fd, &base[at], 1, static_cast<off_t>(at)) != 1) std::abort();
    }
    changed.clear();
    for (std::size_t i = 1; i + 4 <= size; i += 4) {
        const std::size_t at = (static_cast<std::size_t>(data[i]) << 16 |
                                static_cast<std::size_t>(data[i + 1]) << 8 | data[i + 2]) %
                               base.size();
        if (::pwrite(fd, &data[i + 3], 1, static_cast<off_t>(at)) != 1) std::abort();
        changed.push_back(at);
    }
    kaldur::ImageReader reader;
    if (!kaldur::open_image(reader, "/proc/self/fd/" + std::to_string(fd))) return 0;

    kaldur::FlashOptions options;
    options.mode = static_cast<kaldur::FlashMode>(data[0] & 3);
    if (data[0] & 4) options.partitions = std::vector<std::string>{"boot", "rootfs", ""};
    if (data[0] & 8) {
        // The package's own table as a custom MBR, with one external partition.
        if (auto mbr = kaldur::read_item_head(reader, "mbr", 1 << 20)) {
            options.custom_mbr = kaldur::CustomMbr{*mbr, {}};
            options.custom_mbr->external_partitions.push_back(
                kaldur::ExternalPartition{"boot", "/dev/null", 33800, 4096, (data[0] & 16) != 0});
        }
    }
    (void)kaldur::check_flash_package(reader, options);
    for (const kaldur::ImageEntry& e : reader.entries())
        (void)kaldur::partition_data_size(reader, e.offset, e.length);
    return 0;
}
