// `unpack`: every embedded file of a package into `files`, every MBR partition
// that has a download image into `partitions/<name>.img`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "commands/program_error.hpp"
#include "convert/package_source.hpp"
#include "firmware/image_reader.hpp"

namespace kaldur {

// "{stem}_unpacked" in the current folder; the stem is "firmware" when the path
// has no file name or it is not valid UTF-8.
std::filesystem::path default_unpack_dir(const std::filesystem::path& firmware);

// Trims white space and dots, turns characters that are unsafe in a file name
// (separators, wildcards, quotes, control characters) into '_', trims again.
// The result never names a parent or another folder; it may be empty.
std::string sanitize_file_name(std::string_view name);

// Writes `length` bytes of the embedded file of these types to `destination`
// (replacing it), copied in the kernel where the file systems allow and through
// one slice of memory otherwise. The data goes to a hidden temporary file beside
// the destination, which takes the destination's name only once everything is
// written: a failure or an interrupt leaves no partial file behind. A failure
// also removes the file that held the name before (an earlier run's, maybe of
// another package), so the name never looks extracted when it was not.
// Gives the bytes written or the failure's message.
tl::expected<std::uint64_t, std::string> extract_entry(const Package& package,
                                                       std::string_view main_type,
                                                       std::string_view sub_type,
                                                       std::uint64_t length,
                                                       const std::filesystem::path& destination);

// The same for one file-table record, read at its own offset (two records with
// the same types each get their own data).
tl::expected<std::uint64_t, std::string> extract_record(const Package& package,
                                                        const ImageEntryInfo& entry,
                                                        const std::filesystem::path& destination);

// The stored partition image for a sub type: main type "RFSFAT16", else "12345678".
std::optional<std::pair<std::string, std::uint64_t>> find_partition_image(
    const ImageReader& image, std::string_view sub_type);

CommandResult run_unpack(const std::filesystem::path& firmware,
                         const std::optional<std::filesystem::path>& output);

}  // namespace kaldur
