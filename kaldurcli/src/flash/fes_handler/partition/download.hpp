// Writing one chosen partition in stage 7: the sparse probe, the raw download in
// large pieces with its running checksum, and the verification.
#pragma once

#include <cstdint>

#include <tl/expected.hpp>

#include "firmware/image_reader.hpp"
#include "flash/fes_handler/partition/partition_sink.hpp"
#include "flash/fes_handler/partition/progress.hpp"
#include "flash/fes_handler/partition/selection.hpp"
#include "flash/flash_error.hpp"
#include "process/progress_reporter.hpp"

namespace kaldur {

// A raw partition goes out as one download per piece of these sizes; the bytes
// of a piece are read as its chunks are sent, so no piece is held whole.
inline constexpr std::uint64_t kRawPieceSize = 0x10000000;        // package partitions
inline constexpr std::uint64_t kExternalRawPieceSize = 0xA00000;  // external files
inline constexpr std::uint64_t kSparseProbeSize = 28;

// What every partition download of one stage 7 shares.
struct PartitionDownloadContext {
    const ProgressReporter& reporter;
    const ImageReader& package;
    PartitionSink& sink;
    PartitionProgress& progress;
    bool verify = true;
};

// A checksum the device does not confirm fails the partition like a failed
// transfer: its warning, then VerificationFailed naming it.
tl::expected<void, FlashError> download_partition(PartitionDownloadContext& ctx,
                                                  const FlashPartition& partition);

// The start as a 32-bit sector address (2^32 becomes 0 for a wrapping external partition).
tl::expected<std::uint32_t, FlashError> check_start_sector(const FlashPartition& partition);
// First sector of the piece at byte `offset`. Also refuses a piece whose last
// sector would run past 0xFFFFFFFF (and so wrap to sector 0 inside the download)
// unless the partition may wrap.
tl::expected<std::uint32_t, FlashError> piece_sector(const FlashPartition& partition,
                                                     std::uint32_t start, std::uint64_t offset,
                                                     std::uint64_t length);

}  // namespace kaldur
