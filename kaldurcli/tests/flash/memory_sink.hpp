// A partition sink that keeps written sectors in memory and answers checksum
// requests from them, for tests of the sparse parser without a device.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "firmware/sparse_format.hpp"
#include "flash/fes_handler/partition/partition_sink.hpp"

namespace kaldur::test {

// Plays the device behind the sparse parser: write puts bytes at sector times 512 in one growing
// buffer and verify sums that same buffer, so the sums agree when the parser sent what it counted.
// Both log the call before looking at the fault settings, so failed calls are in the logs too.
// write_from gathers its source's pieces and hands them to write as one call.
class MemorySink final : public PartitionSink {
  public:
    struct Write {
        std::uint32_t sector;
        std::size_t length;
    };
    struct Verify {
        std::uint32_t sector;
        std::uint64_t length;
    };

    DevResult<std::uint64_t> write(std::span<const std::uint8_t> data,
                                   std::uint32_t sector) override {
        writes.push_back({sector, data.size()});
        // With 2 set here, the third write is logged and fails, and stores nothing.
        if (fail_writes_after && writes.size() > *fail_writes_after)
            return tl::unexpected(std::string("USB transfer failed"));
        const std::uint64_t at = static_cast<std::uint64_t>(sector) * 512;
        // Sectors skipped on the way to this one become blank, as untouched space does in verify.
        if (storage.size() < at + data.size()) storage.resize(at + data.size(), blank);
        std::copy(data.begin(), data.end(), storage.begin() + static_cast<std::ptrdiff_t>(at));
        // The data is stored in full and just the reported count is short; short_by must not
        // exceed the data's size, or the unsigned difference wraps.
        return short_by ? data.size() - *short_by : data.size();
    }

    DevResult<std::uint64_t> write_from(std::uint64_t length, std::uint32_t sector,
                                        const trelk::DownloadSource& source) override {
        std::vector<std::uint8_t> data;
        for (std::uint64_t at = 0; at < length; at += 65536) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(65536, length - at));
            const auto chunk = source(at, n);
            if (chunk.size() != n) return tl::unexpected(std::string("Failed to read file"));
            data.insert(data.end(), chunk.begin(), chunk.end());
        }
        return write(data, sector);
    }

    DevResult<VerifyResult> verify(std::uint32_t sector, std::uint64_t length) override {
        verifies.push_back({sector, length});
        const std::uint64_t at = static_cast<std::uint64_t>(sector) * 512;
        std::vector<std::uint8_t> bytes(length, blank);
        // Stops at the end of storage and leaves the rest blank, so a range never written can
        // still be summed.
        for (std::uint64_t i = 0; i < length && at + i < storage.size(); ++i)
            bytes[i] = storage[at + i];
        std::uint32_t sum = sparse_add_sum(bytes, 0);
        if (wrong_checksum_at && verifies.size() == *wrong_checksum_at) sum += 1;
        return VerifyResult{invalid_flag ? 0u : trelk::kFesVerifyValid, sum};
    }

    std::vector<std::uint8_t> storage;
    std::uint8_t blank = 0;
    std::vector<Write> writes;
    std::vector<Verify> verifies;
    std::optional<std::size_t> wrong_checksum_at;  // 1-based verify number that answers wrongly
    std::optional<std::size_t> fail_writes_after;
    std::optional<std::size_t> short_by;
    bool invalid_flag = false;
};

}  // namespace kaldur::test
