// Writes a flashable test package for the page's full-stack tests, and what the device must hold
// after it is flashed: one file per partition image, named by its byte offset on the storage.
//   make_test_package <package.img> <expected-dir> [<bulk-bytes>]
// With a byte count the package also holds a generated partition "bulk" of that size, which takes
// a while to write (for cancelling in its middle); its content is not written out.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "package_builder.hpp"

namespace tsup = q880::testsupport;

namespace {

tsup::TypicalPackage make_package(std::uint64_t bulk_bytes) {
    return bulk_bytes == 0 ? tsup::typical_package()
                           : tsup::package_with_bulk_partition(bulk_bytes);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s <package.img> <expected-dir> [<bulk-bytes>]\n", argv[0]);
        return 2;
    }
    try {
        const std::uint64_t bulk_bytes = argc == 4 ? std::stoull(argv[3]) : 0;
        const tsup::TypicalPackage pkg = make_package(bulk_bytes);
        pkg.write(argv[1]);
        const std::filesystem::path dir = argv[2];
        std::filesystem::create_directories(dir);
        for (const tsup::TypicalPartition& p : pkg.partitions) {
            if (!p.has_image || p.generator) continue;
            std::ofstream out(dir / (std::to_string(p.start_sector * 512) + ".bin"),
                              std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(p.expanded.data()),
                      static_cast<std::streamsize>(p.expanded.size()));
            if (!out) throw std::runtime_error("cannot write the expected content of " + p.name);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_test_package: %s\n", e.what());
        return 1;
    }
    return 0;
}
