#include "commands/unpack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "commands/console_out.hpp"
#include "commands/inspect.hpp"
#include "config/partition.hpp"
#include "firmware/sunxi_mbr.hpp"
#include "firmware/text.hpp"

namespace kaldur {

using term::Colour;

namespace {

bool valid_utf8(std::string_view s) {
    return decode_utf8_lossy(s) == s;
}

std::vector<UChar32> code_points(std::string_view utf8) {
    std::vector<UChar32> out;
    const auto* s = reinterpret_cast<const std::uint8_t*>(utf8.data());
    const auto n = static_cast<std::int32_t>(utf8.size());
    for (std::int32_t i = 0; i < n;) {
        UChar32 c = 0;
        U8_NEXT(s, i, n, c);
        out.push_back(c < 0 ? 0xFFFD : c);
    }
    return out;
}

std::string to_utf8(const std::vector<UChar32>& cps) {
    std::string out;
    for (UChar32 c : cps) {
        std::uint8_t buf[U8_MAX_LENGTH];
        std::int32_t len = 0;
        UBool error = false;
        U8_APPEND(buf, len, U8_MAX_LENGTH, c, error);
        if (error) continue;
        out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
    }
    return out;
}

void trim_dots_and_space(std::vector<UChar32>& cps) {
    auto strip = [](UChar32 c) { return c == '.' || u_isUWhiteSpace(c); };
    std::size_t begin = 0;
    std::size_t end = cps.size();
    while (begin < end && strip(cps[begin])) ++begin;
    while (end > begin && strip(cps[end - 1])) --end;
    cps = std::vector<UChar32>(cps.begin() + static_cast<std::ptrdiff_t>(begin),
                               cps.begin() + static_cast<std::ptrdiff_t>(end));
}

bool unsafe_in_name(UChar32 c) {
    switch (c) {
        case ' ':
        case '"':
        case '*':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '\\':
        case '|':
            return true;
        default:
            return (c >= 0x00 && c <= 0x1F) || (c >= 0x7F && c <= 0x9F);
    }
}

std::string errno_text(int err) {
    return IoError::from_errno(err).message();
}

// Fills one piece of the output, `done` bytes into the data.
using PieceReader =
    std::function<tl::expected<void, PackerError>(std::uint64_t done, std::span<std::uint8_t>)>;

bool write_all(int fd, const std::uint8_t* data, std::size_t size, int& err) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

tl::expected<std::uint64_t, std::string> extract_with(const PieceReader& read, std::uint64_t length,
                                                      const std::filesystem::path& destination) {
    const std::filesystem::path folder =
        destination.has_parent_path() ? destination.parent_path() : std::filesystem::path(".");
    std::string temp = (folder / ".kaldurcli-unpack-XXXXXX").string();
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return tl::unexpected(errno_text(errno));
    // mkostemp creates 0600; extracted files get the usual permissions.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    (void)::fchmod(fd, 0666 & ~mask);

    auto fail = [&](std::string message) -> tl::expected<std::uint64_t, std::string> {
        ::close(fd);
        ::unlink(temp.c_str());
        return tl::unexpected(std::move(message));
    };

    std::vector<std::uint8_t> buffer;
    std::uint64_t done = 0;
    while (done < length) {
        const std::uint64_t piece = std::min(kExtractPieceSize, length - done);
        if (buffer.size() != piece) {
            try {
                buffer.resize(static_cast<std::size_t>(piece));
            } catch (const std::bad_alloc&) {
                return fail(IoError::out_of_memory().message());
            }
        }
        if (auto r = read(done, buffer); !r) return fail(r.error().message());
        int err = 0;
        if (!write_all(fd, buffer.data(), buffer.size(), err)) return fail(errno_text(err));
        done += piece;
    }
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return tl::unexpected(errno_text(err));
    }
    // rename replaces a link at the destination itself, never what it points to.
    if (::rename(temp.c_str(), destination.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return tl::unexpected(errno_text(err));
    }
    return done;
}

}  // namespace

std::filesystem::path default_unpack_dir(const std::filesystem::path& firmware) {
    std::string text = firmware.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const std::filesystem::path p(text);
    const std::filesystem::path name = p.filename();
    std::string stem = "firmware";
    if (!name.empty() && name != "." && name != "..") {
        const std::string s = p.stem().string();
        if (!s.empty() && valid_utf8(s)) stem = s;
    }
    return std::filesystem::path(stem + "_unpacked");
}

std::string sanitize_file_name(std::string_view name) {
    std::vector<UChar32> cps = code_points(name);
    trim_dots_and_space(cps);
    for (UChar32& c : cps) {
        if (unsafe_in_name(c)) c = '_';
    }
    trim_dots_and_space(cps);
    return to_utf8(cps);
}

tl::expected<std::uint64_t, std::string> extract_entry(const ImageReader& image,
                                                       std::string_view main_type,
                                                       std::string_view sub_type,
                                                       std::uint64_t length,
                                                       const std::filesystem::path& destination) {
    return extract_with(
        [&](std::uint64_t done, std::span<std::uint8_t> out) {
            return read_entry_range_into(image, main_type, sub_type, done, out);
        },
        length, destination);
}

tl::expected<std::uint64_t, std::string> extract_record(const ImageReader& image,
                                                        const ImageEntryInfo& entry,
                                                        const std::filesystem::path& destination) {
    return extract_with(
        [&](std::uint64_t done, std::span<std::uint8_t> out) -> tl::expected<void, PackerError> {
            if (entry.offset > UINT64_MAX - done) {
                return tl::unexpected(PackerError::InvalidRange{done, out.size(), entry.length});
            }
            return read_range_into(image, entry.offset + done, out);
        },
        entry.length, destination);
}

std::optional<std::pair<std::string, std::uint64_t>> find_partition_image(
    const ImageReader& image, std::string_view sub_type) {
    for (const std::string_view main : {kPartitionMainType, kPartitionMainTypeAlt}) {
        if (auto at = entry_location(image, main, sub_type))
            return std::make_pair(std::string(main), at->length);
    }
    return std::nullopt;
}

namespace {

void unpack_partitions(const ImageReader& image, const std::filesystem::path& folder,
                       std::uint64_t& extracted) {
    std::vector<PartitionConfig> config;
    if (auto text = read_item(image, "sys_partition")) config = parse_partition_config(*text);

    auto data = read_item(image, "mbr");
    if (!data) {
        report::err("  " +
                    report::paint_err(fmt::format("No MBR in firmware: {}", data.error().message()),
                                      Colour::Yellow));
        return;
    }
    auto mbr = parse_sunxi_mbr(*data);
    if (!mbr) {
        report::err("  " + report::paint_err(fmt::format("Failed to parse MBR: {}", mbr.error()),
                                             Colour::Yellow));
        return;
    }
    const std::string skip = report::paint_err("skip", Colour::Red);
    for (const SunxiMbrPartition& p : mbr->partitions) {
        const PartitionConfig* cfg = nullptr;
        for (const PartitionConfig& c : config) {
            if (c.name == p.name) {
                cfg = &c;
                break;
            }
        }
        if (cfg == nullptr || cfg->downloadfile.empty()) {
            report::err(
                fmt::format("  {} {} (no download file)", skip, report::display_text(p.name)));
            continue;
        }
        const std::string sub_type = download_file_subtype(cfg->downloadfile);
        const auto found = find_partition_image(image, sub_type);
        if (!found) {
            report::err(
                fmt::format("  {} {} (image not found)", skip, report::display_text(p.name)));
            continue;
        }
        const auto& [main_type, length] = *found;
        const auto written =
            extract_entry(image, main_type, sub_type, length,
                          folder / fmt::format("{}.img", sanitize_file_name(p.name)));
        if (!written) {
            report::err(fmt::format("  {} {} ({})", report::paint_err("fail", Colour::Red),
                                    report::display_text(p.name), written.error()));
            continue;
        }
        const std::string mark = is_sparse_entry(image, main_type, sub_type)
                                     ? report::paint_out(" [sparse]", Colour::Yellow)
                                     : std::string();
        report::out(fmt::format(
            "  {} {} {} ({} bytes){}", report::paint_out("+", Colour::Green),
            report::pad_right(truncate_with_ellipsis(report::display_text(p.name), 16), 16),
            format_size(*written), *written, mark));
        ++extracted;
    }
}

}  // namespace

CommandResult run_unpack(const std::filesystem::path& firmware,
                         const std::optional<std::filesystem::path>& output) {
    if (!firmware_exists(firmware)) return tl::unexpected(firmware_not_found(firmware));

    const std::filesystem::path folder = output ? *output : default_unpack_dir(firmware);
    const std::filesystem::path files = folder / "files";
    const std::filesystem::path partitions = folder / "partitions";
    for (const auto& dir : {files, partitions}) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) return tl::unexpected(program_error(IoError::from_code(ec)));
    }

    report::out(fmt::format("{} {} -> {}", report::paint_out("Unpacking firmware:", Colour::Cyan),
                            firmware.string(), folder.string()));
    auto summary = load_firmware_summary(firmware);
    if (!summary) return tl::unexpected(program_error(summary.error()));
    const ImageReader& image = summary->image;

    report::out("");
    report::out(fmt::format("{} ({} entries)", report::paint_out("Embedded files", Colour::Cyan),
                            summary->header.entries.size()));
    std::uint64_t files_extracted = 0;
    for (const ImageEntryInfo& e : summary->header.entries) {
        std::string name = sanitize_file_name(e.filename);
        if (name.empty()) name = "unnamed.bin";
        const auto written = extract_record(image, e, files / name);
        if (!written) {
            report::err(fmt::format("  {} {} ({})", report::paint_err("skip", Colour::Red),
                                    report::display_text(e.filename), written.error()));
            continue;
        }
        const std::string mark =
            is_sparse_at(image, e) ? report::paint_out(" [sparse]", Colour::Yellow) : std::string();
        report::out(fmt::format(
            "  {} {} {} ({} bytes){}", report::paint_out("+", Colour::Green),
            report::pad_right(truncate_with_ellipsis(report::display_text(e.filename), 34), 34),
            format_size(*written), *written, mark));
        ++files_extracted;
    }

    report::out("");
    report::out(report::paint_out("Partitions", Colour::Cyan));
    std::uint64_t partitions_extracted = 0;
    unpack_partitions(image, partitions, partitions_extracted);

    report::out("");
    report::out(fmt::format("{} extracted {} file(s), {} partition(s) -> {}",
                            report::paint_out("Done:", Colour::Green), files_extracted,
                            partitions_extracted, folder.string()));
    return {};
}

}  // namespace kaldur
