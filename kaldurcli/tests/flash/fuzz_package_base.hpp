// The package that the package-check fuzz target patches, shared with its seed generator so that
// seeds can aim at the package's own structures.
#pragma once

#include <algorithm>

#include "package_builder.hpp"

namespace kaldur::fuzz {

// A small flashable package (a few dozen KiB), so that every run is quick: three raw partitions
// and a sparse one, one copy of the partition table.
inline const q880::testsupport::Bytes& base_package() {
    namespace tsup = q880::testsupport;
    static const tsup::Bytes bytes = [] {
        tsup::TypicalPackageOptions o;
        o.fes_size = 64;
        o.uboot_size = 2048;
        o.include_boot0 = false;
        o.include_bootpkg = false;
        for (tsup::PartitionPlan& p : o.partitions) {
            if (p.raw) p.raw->resize(std::min<std::size_t>(p.raw->size(), 1024));
            if (p.sparse) {
                p.sparse->chunks = {tsup::SparseChunk::raw_data(tsup::pattern_bytes(1, 4096)),
                                    tsup::SparseChunk::fill(7, 2), tsup::SparseChunk::dont_care(3)};
            }
        }
        tsup::TypicalPackage pkg = tsup::typical_package(o);
        pkg.item(tsup::items::kMbr[0], tsup::items::kMbr[1])->data.resize(16384);
        return tsup::build_package_bytes(pkg.spec);
    }();
    return bytes;
}

}  // namespace kaldur::fuzz
