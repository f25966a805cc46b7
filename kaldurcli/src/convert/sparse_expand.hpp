// Writes a source into the output, expanding it on the way when it is an
// Android sparse image. Chunks are read and written one slice at a time.
#pragma once

#include <cstdint>
#include <string>

#include <tl/expected.hpp>

#include "convert/output_file.hpp"
#include "convert/package_source.hpp"

namespace kaldur {

// Writes `data` at byte `offset` of `out` and returns the number of bytes
// written: the source's length, or for a sparse image the expanded length,
// which never passes blk_sz x total_blks of its header.
tl::expected<std::uint64_t, std::string> expand_sparse_into(OutputFile& out, std::uint64_t offset,
                                                            const ByteSource& data);

}  // namespace kaldur
