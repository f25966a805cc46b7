// `inspect`: the report of one IMAGEWTY package, and the firmware summary and
// table-cell helpers that `flash` and `unpack` share with it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "commands/program_error.hpp"
#include "firmware/firmware_summary.hpp"
#include "firmware/image_reader.hpp"
#include "firmware/sunxi_mbr.hpp"

namespace kaldur {

// "512 B", "1.5 KB", "3.00 MB", "1.00 GB" (base 1024).
std::string format_size(std::uint64_t bytes);

// More than `width` characters become the first width - 1 and "…".
std::string truncate_with_ellipsis(std::string_view text, std::size_t width);

// The embedded file of these types starts with a valid Android sparse header;
// a read failure counts as not sparse.
bool is_sparse_entry(const ImageReader& image, std::string_view main_type,
                     std::string_view sub_type);
// The same for the data of one particular file-table record.
bool is_sparse_at(const ImageReader& image, const ImageEntryInfo& entry);

// True when something exists at `path` (a dangling link counts as nothing).
bool firmware_exists(const std::filesystem::path& path);
// The red "Firmware file not found: {}" on standard error and the program error.
ProgramError firmware_not_found(const std::filesystem::path& path);

CommandResult run_inspect(const std::filesystem::path& firmware);

}  // namespace kaldur
