// Writes a flashable test package for the page's full-stack tests, and what the device must hold
// after it is flashed: one file per partition image, named by its byte offset on the storage.
//   make_test_package <package.img> <expected-dir>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "package_builder.hpp"

namespace tsup = q880::testsupport;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <package.img> <expected-dir>\n", argv[0]);
        return 2;
    }
    try {
        const tsup::TypicalPackage pkg = tsup::typical_package();
        pkg.write(argv[1]);
        const std::filesystem::path dir = argv[2];
        std::filesystem::create_directories(dir);
        for (const tsup::TypicalPartition& p : pkg.partitions) {
            if (!p.has_image) continue;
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
