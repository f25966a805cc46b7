// Shared pieces of the conversion tests: captured log records, file helpers,
// the Debian tools the outputs are checked against, an independent CRC-32.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "package_builder.hpp"
#include "process/logging.hpp"
#include "temp_dir.hpp"

namespace kaldur::test {

namespace tsup = q880::testsupport;
using tsup::TempDir;
using Bytes = std::vector<std::uint8_t>;

struct LogRecord {
    logging::Level level;
    std::string target;
    std::string message;
};

// Records every facade record of the process from the first use on.
class CapturedLog {
  public:
    static CapturedLog& instance();
    void clear();
    std::vector<LogRecord> records() const;
    // Messages at `level`, in order.
    std::vector<std::string> messages(logging::Level level) const;
    bool has(logging::Level level, std::string_view message) const;
    bool has_target(std::string_view target, std::string_view message) const;

    void add(LogRecord record);

  private:
    CapturedLog();
    mutable std::mutex mutex_;
    std::vector<LogRecord> records_;
};

Bytes read_file(const std::filesystem::path& path);
Bytes read_file_range(const std::filesystem::path& path, std::uint64_t offset, std::size_t length);
void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
std::span<const std::uint8_t> slice(const Bytes& bytes, std::uint64_t offset, std::size_t length);
bool all_equal(std::span<const std::uint8_t> bytes, std::uint8_t value);

// Runs a shell command, returning its exit code and what it printed (stdout and stderr).
struct CommandResult {
    int code = -1;
    std::string output;
};
CommandResult run_command(const std::string& command);

// What simg2img makes of a sparse image.
Bytes simg2img(std::span<const std::uint8_t> sparse, const std::filesystem::path& work);

// Bitwise CRC-32 (IEEE 802.3, reflected 0xEDB88320), independent of zlib.
std::uint32_t reference_crc32(std::span<const std::uint8_t> bytes);

std::uint32_t le32(std::span<const std::uint8_t> bytes, std::size_t offset);
std::uint64_t le64(std::span<const std::uint8_t> bytes, std::size_t offset);

// The first `table_bytes` bytes of a disk that sgdisk partitioned: protective MBR,
// header and entries, for a disk of `disk_bytes` with `entries` entry slots.
struct GptPartitionSpec {
    std::string name;
    std::uint64_t first_sector = 0;
    std::uint64_t sectors = 0;
};
Bytes sgdisk_gpt(const std::filesystem::path& work, std::uint64_t disk_bytes, std::uint32_t entries,
                 const std::vector<GptPartitionSpec>& partitions, std::size_t table_bytes);

// Protective MBR, a GPT header made for a disk of `disk_sectors` (valid CRC) and
// an empty entry area.
Bytes hand_made_gpt(std::uint64_t disk_sectors, std::uint32_t entries = 128,
                    std::uint32_t entry_size = 128);

// A device tree with /soc/sunxi_flashmap and the given children; each child is
// its node name and its u32 properties (name, value); `wide` properties are 8 bytes.
struct DtChild {
    std::string name;
    std::vector<std::pair<std::string, std::uint32_t>> props;
    bool wide = false;
};
Bytes flashmap_dtb(const std::vector<DtChild>& children, bool with_node = true);
// The same blob with a big-endian u32 of its header replaced (20: version,
// 24: last compatible version, 8/12/16: block offsets, 32/36: block sizes).
Bytes with_header_word(Bytes dtb, std::size_t offset, std::uint32_t value);

// Adds or replaces a package item.
void set_item(tsup::PackageSpec& spec, std::string_view main_type, std::string_view sub_type,
              std::string filename, Bytes data);

}  // namespace kaldur::test
