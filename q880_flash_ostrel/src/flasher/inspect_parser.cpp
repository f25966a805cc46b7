#include "flasher/inspect_parser.hpp"

#include <array>
#include <limits>

#include "core/text.hpp"
#include "flasher/output_text.hpp"

namespace ostrel::flasher {

namespace {

constexpr std::string_view kBootPackage = "rtos_pkg_nor.fex";
constexpr std::string_view kSparseMark = "[sparse]";

std::string_view value_after(std::string_view line, std::string_view label) {
    std::string_view rest = line.substr(label.size());
    while (!rest.empty() && (rest.front() == ':' || rest.front() == ' ')) rest.remove_prefix(1);
    return rest;
}

// A decimal count with an optional leading '+'; anything else counts as 0.
std::uint64_t count_value(std::string_view v) {
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return 0;
    std::uint64_t n = 0;
    for (const char c : v) {
        if (c < '0' || c > '9') return 0;
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return 0;
        n = n * 10 + d;
    }
    return n;
}

bool is_size_unit(std::string_view word) {
    return word == "B" || word == "KB" || word == "MB" || word == "GB";
}

std::string joined(const std::vector<std::string_view>& words, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
        if (i > from) out += ' ';
        out += words[i];
    }
    return out;
}

// One row of the embedded-files table: name, type, human size, offset, and the flasher's
// " [sparse]" mark for a sparse image, which is no column of its own. None for a line of
// fewer than four words.
std::optional<EmbeddedFileEntry> table_row(std::string_view line) {
    auto words = split_white_space(line);
    if (!words.empty() && strip_ansi(words.back()) == kSparseMark) words.pop_back();
    const std::size_t n = words.size();
    if (n < 4) return std::nullopt;
    EmbeddedFileEntry e;
    e.offset = std::string(words[n - 1]);
    if (n > 5 && is_size_unit(words[n - 2])) {
        // The human size is always a number and a unit: what stands before the type is the
        // file name, blanks and all.
        e.size = joined(words, n - 3, n - 1);
        e.file_type = std::string(words[n - 4]);
        const auto name_end = static_cast<std::size_t>(words[n - 4].data() - line.data());
        e.filename = std::string(trim_unicode(line.substr(0, name_end)));
    } else {
        e.filename = std::string(words[0]);
        e.file_type = std::string(words[1]);
        e.size = joined(words, 2, n - 1);
    }
    return e;
}

}  // namespace

FirmwareInfo parse_inspect_output(std::string path, std::string_view text) {
    FirmwareInfo info;
    info.path = std::move(path);
    info.raw = std::string(text);
    std::uint64_t labelled_count = 0;
    bool table_open = false;

    for (const std::string_view raw : split_lines(text)) {
        const std::string_view line = trim_unicode(raw);
        if (line.empty()) continue;
        if (line.starts_with("Magic")) {
            info.magic = std::string(value_after(line, "Magic"));
        } else if (line.starts_with("Header version")) {
            info.header_version = std::string(value_after(line, "Header version"));
        } else if (line.starts_with("Image size")) {
            info.image_size = std::string(value_after(line, "Image size"));
        } else if (line.starts_with("Embedded files")) {
            labelled_count = count_value(value_after(line, "Embedded files"));
        } else if (line.starts_with("Version")) {
            info.version = std::string(value_after(line, "Version"));
        } else if (line.starts_with("Encrypted")) {
            info.encrypted = ascii_iequals(value_after(line, "Encrypted"), "true");
        } else if (line.starts_with("filename") && contains(line, "offset")) {
            table_open = true;
        } else if (!table_open) {
            continue;  // a "filename" line without "offset" is consumed here too
        } else if (line.starts_with("MBR") || line.starts_with("Partition")) {
            table_open = false;
        } else if (auto entry = table_row(line)) {
            if (entry->filename == kBootPackage) info.bootpkg_size_text = entry->size;
            info.entries.push_back(std::move(*entry));
        }
    }
    info.embedded_count = labelled_count != 0 ? labelled_count : info.entries.size();
    return info;
}

}  // namespace ostrel::flasher
