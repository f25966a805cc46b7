/*
 * Extracts a firmware package into two subfolders, one for the embedded files and one for the
 * images of its MBR partitions. run_unpack checks the input, makes the folders, loads the package
 * and plans every destination before the first item is written, so a clash with the package itself
 * stops the run early. Items are then copied one by one through a temporary file, and a failed
 * item is reported while the rest go on. The file steps point into the loaded summary's entries,
 * which must outlive them.
 */
#include "commands/unpack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <set>
#include <system_error>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "commands/console_out.hpp"
#include "commands/inspect.hpp"
#include "config/partition.hpp"
#include "convert/output_file.hpp"
#include "firmware/input_file.hpp"
#include "firmware/sunxi_mbr.hpp"
#include "firmware/text.hpp"
#include "utils/interrupt_cleanup.hpp"

namespace kaldur {

using term::Colour;

namespace {

// Text counts as valid when the lossy decoding gives it back unchanged; a replaced byte would make
// the two differ.
bool valid_utf8(std::string_view s) {
    return decode_utf8_lossy(s) == s;
}

// U8_NEXT itself moves i past what it read, so the loop has no increment. It yields a negative
// value for malformed input, which is stored as U+FFFD.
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
        // U8_APPEND sets the flag when a code point cannot be encoded; that code point is left out
        // and the rest are kept.
        if (error) continue;
        out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
    }
    return out;
}

// Strips both ends only: " ..a.b. " becomes "a.b", with the inner dot kept. When everything is
// stripped, begin meets end and the result is empty.
void trim_dots_and_space(std::vector<UChar32>& cps) {
    auto strip = [](UChar32 c) { return c == '.' || u_isUWhiteSpace(c); };
    std::size_t begin = 0;
    std::size_t end = cps.size();
    while (begin < end && strip(cps[begin])) ++begin;
    while (end > begin && strip(cps[end - 1])) --end;
    cps = std::vector<UChar32>(cps.begin() + static_cast<std::ptrdiff_t>(begin),
                               cps.begin() + static_cast<std::ptrdiff_t>(end));
}

// Covers the space, both slashes, the other characters reserved in Windows file names, and the
// control ranges, including DEL and U+0080 to U+009F.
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

// After a failed item its name must not keep what an earlier run left there,
// possibly another package's complete file: it is removed, or emptied when the
// folder itself cannot be changed. A folder or a link's target stays.
void discard_earlier_file(const std::filesystem::path& destination) {
    // unlink removes a symbolic link itself, not its target. ENOENT means there is nothing to
    // clear, and EISDIR is how Linux refuses a folder, which is left alone.
    if (::unlink(destination.c_str()) == 0 || errno == ENOENT || errno == EISDIR) return;
    // O_NOFOLLOW makes the open fail on a symbolic link, so its target is not emptied. O_NONBLOCK
    // keeps the open from waiting on a FIFO without a reader.
    const int fd =
        ::open(destination.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    // Only a regular file is emptied. The result of ftruncate is ignored because the caller is
    // already returning the error of the copy.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) (void)!::ftruncate(fd, 0);
    ::close(fd);
}

// Copies [offset, offset + length) of the package into `destination` through a
// temporary file beside it that takes the destination's name only when complete.
tl::expected<std::uint64_t, std::string> copy_to_destination(
    const Package& package, std::uint64_t offset, std::uint64_t length,
    const std::filesystem::path& destination) {
    // The whole range is checked first, so a damaged record names its own range.
    auto size = package.reader().current_size();
    if (!size) return tl::unexpected(size.error().message());
    // The first test keeps the sum from wrapping. With offset 2^64 - 8 and length 16, the sum
    // would wrap to 8 and look valid; but UINT64_MAX - 16 is below the offset, so the range is
    // refused before adding.
    if (offset > UINT64_MAX - length || offset + length > *size)
        return tl::unexpected(
            PackerError(PackerError::InvalidRange{offset, length, *size}).message());

    PendingOutput pending;
    auto out = pending.create(destination);
    if (!out) return tl::unexpected(out.error().message());
    std::vector<std::uint8_t> scratch;
    if (auto r = copy_package_range(package, offset, length, *out, 0, scratch); !r) {
        // Each alternative of the error variant has a message(), so one generic visitor covers
        // them all.
        return tl::unexpected(std::visit([](const auto& e) { return e.message(); }, r.error()));
    }
    // Some write errors surface only at close, so it comes before the commit; otherwise an
    // incomplete file could take the final name.
    if (auto r = out->close(); !r) return tl::unexpected(r.error().message());
    // rename replaces a link at the destination itself, never what it points to.
    if (auto r = pending.commit(destination); !r) return tl::unexpected(r.error().message());
    return length;
}

// Both extract_entry and extract_record copy through here, so an earlier file is cleared for
// either of them, even when the range is refused before a temporary file exists.
tl::expected<std::uint64_t, std::string> extract_range(const Package& package, std::uint64_t offset,
                                                       std::uint64_t length,
                                                       const std::filesystem::path& destination) {
    auto written = copy_to_destination(package, offset, length, destination);
    if (!written) discard_earlier_file(destination);
    return written;
}

// A file name not yet taken in this run: the name itself, else with _1, _2, ...
// before its extension, so that names that sanitise alike do not overwrite each other.
std::string unique_name(const std::string& name, std::set<std::string>& taken) {
    if (taken.insert(name).second) return name;
    const std::size_t dot = name.rfind('.');
    // A dot in first place does not start an extension: a second ".env" becomes ".env_1", while a
    // second "boot.fex" becomes "boot_1.fex".
    const bool has_ext = dot != std::string::npos && dot > 0;
    const std::string stem = has_ext ? name.substr(0, dot) : name;
    const std::string ext = has_ext ? name.substr(dot) : std::string();
    // Candidates are checked against the same set as plain names. If "boot.fex" and "boot_1.fex"
    // are both taken, another "boot.fex" becomes "boot_2.fex". The set is finite, so a free number
    // is found.
    for (std::uint64_t n = 1;; ++n) {
        std::string candidate = fmt::format("{}_{}{}", stem, n, ext);
        if (taken.insert(candidate).second) return candidate;
    }
}

// An existing subfolder that is a symbolic link would take the files elsewhere.
tl::expected<void, ProgramError> refuse_link(const std::filesystem::path& dir) {
    std::error_code ec;
    // symlink_status examines the link itself, where status would follow it. A folder that does
    // not exist yet is not a link and passes, so the caller can create it.
    if (std::filesystem::symlink_status(dir, ec).type() != std::filesystem::file_type::symlink)
        return {};
    return tl::unexpected(
        ProgramError(fmt::format("Output subfolder is a symbolic link: {}", dir.string())));
}

}  // namespace

std::filesystem::path default_unpack_dir(const std::filesystem::path& firmware) {
    // A trailing slash would make filename() empty, so "dir/fw.img/" is cut to "dir/fw.img" and
    // gives "fw_unpacked". The size test keeps a lone "/" from being cut to nothing.
    std::string text = firmware.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const std::filesystem::path p(text);
    const std::filesystem::path name = p.filename();
    // This fallback stays when the path has no usable last name, as with "/" or "..", or when its
    // stem is not valid UTF-8.
    std::string stem = "firmware";
    if (!name.empty() && name != "." && name != "..") {
        const std::string s = p.stem().string();
        if (!s.empty() && valid_utf8(s)) stem = s;
    }
    // The result is a relative path, so the folder is made in the current directory and not beside
    // the firmware.
    return std::filesystem::path(stem + "_unpacked");
}

// Trimming comes before replacement, so outer spaces vanish instead of turning into underscores: "
// a b?. " becomes "a_b_". Slashes are replaced too, so "../x" becomes "_x" and stays inside its
// folder. A name made only of dots and spaces comes back empty, and the caller has to supply
// another.
std::string sanitize_file_name(std::string_view name) {
    std::vector<UChar32> cps = code_points(name);
    trim_dots_and_space(cps);
    for (UChar32& c : cps) {
        if (unsafe_in_name(c)) c = '_';
    }
    trim_dots_and_space(cps);
    return to_utf8(cps);
}

tl::expected<std::uint64_t, std::string> extract_entry(const Package& package,
                                                       std::string_view main_type,
                                                       std::string_view sub_type,
                                                       std::uint64_t length,
                                                       const std::filesystem::path& destination) {
    const auto at = entry_location(package.reader(), main_type, sub_type);
    if (!at) {
        return tl::unexpected(
            PackerError(PackerError::FileNotFound{fmt::format("{}/{}", main_type, sub_type)})
                .message());
    }
    // The smaller length wins, so the copy does not run past the record: a requested 4096 bytes
    // from a record of 1000 copies 1000.
    return extract_range(package, at->offset, std::min(length, at->length), destination);
}

// Takes offset and length straight from the given record, with no lookup by type, so records that
// share their types can each be extracted.
tl::expected<std::uint64_t, std::string> extract_record(const Package& package,
                                                        const ImageEntryInfo& entry,
                                                        const std::filesystem::path& destination) {
    return extract_range(package, entry.offset, entry.length, destination);
}

// The main types are tried in order, and the second counts only when the first has no such item.
// The one that matched is returned with the length so that extract_entry can look up the same pair
// later.
std::optional<std::pair<std::string, std::uint64_t>> find_partition_image(
    const ImageReader& image, std::string_view sub_type) {
    for (const std::string_view main : {kPartitionMainType, kPartitionMainTypeAlt}) {
        if (auto at = entry_location(image, main, sub_type))
            return std::make_pair(std::string(main), at->length);
    }
    return std::nullopt;
}

namespace {

// One embedded file of the package and where it goes.
struct FileStep {
    const ImageEntryInfo* entry = nullptr;
    std::filesystem::path destination;
};

// One MBR partition: skipped for a reason, or its stored image and where it goes.
struct PartitionStep {
    std::string name;
    // A view is enough here because plan_partitions assigns only string literals, which live as
    // long as the program.
    std::string_view skip;  // "no download file", "image not found"; empty: extracted
    // This field and the three after it are filled only when skip is empty.
    std::string main_type;
    std::string sub_type;
    std::uint64_t length = 0;
    std::filesystem::path destination;
};

// The two fields are not filled together: plan_partitions returns as soon as it sets a problem,
// before it adds a step.
struct PartitionPlan {
    std::string problem;  // the missing or unreadable MBR, when there is no table to go through
    std::vector<PartitionStep> steps;
};

// Where every item goes, decided before anything is written.
std::vector<FileStep> plan_files(const std::vector<ImageEntryInfo>& entries,
                                 const std::filesystem::path& folder) {
    std::vector<FileStep> steps;
    // Names have to be unique only within one folder, so plan_partitions keeps a set of its own.
    std::set<std::string> taken;
    for (const ImageEntryInfo& e : entries) {
        std::string name = sanitize_file_name(e.filename);
        // Several nameless entries still get separate files: "unnamed.bin", then "unnamed_1.bin".
        if (name.empty()) name = "unnamed.bin";
        // The loop binds e by reference, so &e is the address of the caller's element; with a copy
        // the step would point at a dead local.
        steps.push_back(FileStep{&e, folder / unique_name(name, taken)});
    }
    return steps;
}

PartitionPlan plan_partitions(const ImageReader& image, const std::filesystem::path& folder) {
    PartitionPlan plan;
    std::vector<PartitionConfig> config;
    // A configuration that cannot be read is not an error here. The list stays empty, and each
    // partition is then planned as "no download file".
    if (auto parsed = read_partition_config(image)) config = std::move(*parsed);

    auto data = read_item_head(image, "mbr", kSunxiMbrSize);
    if (!data) {
        plan.problem = fmt::format("No MBR in firmware: {}", data.error().message());
        return plan;
    }
    auto mbr = parse_sunxi_mbr(*data);
    if (!mbr) {
        plan.problem = fmt::format("Failed to parse MBR: {}", mbr.error());
        return plan;
    }
    std::set<std::string> taken;
    for (const SunxiMbrPartition& p : mbr->partitions) {
        PartitionStep step;
        step.name = p.name;
        const PartitionConfig* cfg = nullptr;
        // The first configuration entry with the partition's name is used, and later ones of that
        // name are not looked at.
        for (const PartitionConfig& c : config) {
            if (c.name == p.name) {
                cfg = &c;
                break;
            }
        }
        if (cfg == nullptr || cfg->downloadfile.empty()) {
            step.skip = "no download file";
        } else if (const auto found =
                       find_partition_image(image, download_file_subtype(cfg->downloadfile))) {
            step.sub_type = download_file_subtype(cfg->downloadfile);
            step.main_type = found->first;
            step.length = found->second;
            // The extension is added before unique_name runs, so a second "boot" becomes
            // "boot_1.img". Skipped partitions do not reach this call and use up no name.
            step.destination =
                folder / unique_name(fmt::format("{}.img", sanitize_file_name(p.name)), taken);
        } else {
            step.skip = "image not found";
        }
        plan.steps.push_back(std::move(step));
    }
    return plan;
}

// The package itself under one of the output names (the same file however
// reached: through links, another form of the path, a second hard link) would
// be replaced by one of its own items.
tl::expected<void, ProgramError> refuse_replacing_package(const ImageReader& image,
                                                          const std::vector<FileStep>& files,
                                                          const PartitionPlan& partitions) {
    // Device and inode number identify a file whatever path leads to it. They come from the
    // reader's open descriptor, so they describe the file actually being read.
    struct stat package {};
    if (::fstat(image.fd(), &package) != 0) return {};
    auto same = [&](const std::filesystem::path& destination) {
        struct stat st {};
        // lstat does not follow a link at the destination itself, because the commit replaces such
        // a link and leaves its target alone. Links earlier in the path are still followed, and a
        // hard link has the same inode, so both of those cases are found. A destination that does
        // not exist yet does not match.
        return ::lstat(destination.c_str(), &st) == 0 && st.st_dev == package.st_dev &&
               st.st_ino == package.st_ino;
    };
    std::vector<std::filesystem::path> destinations;
    for (const FileStep& f : files) destinations.push_back(f.destination);
    for (const PartitionStep& p : partitions.steps) {
        // A skipped partition has an empty destination and writes nothing, so there is nothing to
        // compare.
        if (p.skip.empty()) destinations.push_back(p.destination);
    }
    for (const std::filesystem::path& d : destinations) {
        if (same(d)) {
            return tl::unexpected(ProgramError(fmt::format(
                "Output file would replace the firmware being unpacked: {}", d.string())));
        }
    }
    return {};
}

void unpack_partitions(const Package& package, const PartitionPlan& plan,
                       std::uint64_t& extracted) {
    const ImageReader& image = package.reader();
    // A missing or unreadable table is only a warning: the embedded files already written stay,
    // and the command still ends as a success.
    if (!plan.problem.empty()) {
        report::err("  " + report::paint_err(plan.problem, Colour::Yellow));
        return;
    }
    const std::string skip = report::paint_err("skip", Colour::Red);
    for (const PartitionStep& p : plan.steps) {
        if (!p.skip.empty()) {
            report::err(fmt::format("  {} {} ({})", skip, report::display_text(p.name), p.skip));
            continue;
        }
        const auto written =
            extract_entry(package, p.main_type, p.sub_type, p.length, p.destination);
        if (!written) {
            // "fail" marks a copy that was tried and went wrong, while "skip" above marks a
            // partition already ruled out by the plan.
            report::err(fmt::format("  {} {} ({})", report::paint_err("fail", Colour::Red),
                                    report::display_text(p.name), written.error()));
            continue;
        }
        const std::string mark = is_sparse_entry(image, p.main_type, p.sub_type)
                                     ? report::paint_out(" [sparse]", Colour::Yellow)
                                     : std::string();
        // The name is cut and padded to the same width, so a long name does not push the size
        // column out of line.
        report::out(fmt::format(
            "  {} {} {} ({} bytes){}", report::paint_out("+", Colour::Green),
            report::pad_right(truncate_with_ellipsis(report::display_text(p.name), 16), 16),
            format_size(*written), *written, mark));
        ++extracted;
    }
}

}  // namespace

// Errors are returned only up to the check of the planned destinations. After that, a failed item
// is printed and left out of the count, and the result is a success even when nothing could be
// extracted.
CommandResult run_unpack(const std::filesystem::path& firmware,
                         const std::optional<std::filesystem::path>& output) {
    if (!firmware_exists(firmware)) return tl::unexpected(firmware_not_found(firmware));
    // A pipe or a device is refused before any folder is made for it.
    if (auto regular = check_input_file(firmware.string()); !regular)
        return tl::unexpected(program_error(PackerError(PackerError::Io{regular.error()})));

    const std::filesystem::path folder = output ? *output : default_unpack_dir(firmware);
    const std::filesystem::path files = folder / "files";
    const std::filesystem::path partitions = folder / "partitions";
    for (const auto& dir : {files, partitions}) {
        // This has to come before create_directories, which accepts a link to an existing folder
        // as a folder that is already there.
        if (auto r = refuse_link(dir); !r) return r;
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) return tl::unexpected(program_error(IoError::from_code(ec)));
    }
    // From here an interrupt removes the file being written before the process ends.
    const InterruptCleanup cleanup;

    report::out(fmt::format("{} {} -> {}", report::paint_out("Unpacking firmware:", Colour::Cyan),
                            firmware.string(), folder.string()));
    auto summary = load_firmware_summary(firmware);
    if (!summary) return tl::unexpected(program_error(summary.error()));
    // Only the image is moved out of the summary. Its header stays in place, and the steps planned
    // below keep pointers into the header's entries, so summary must not be changed or moved from
    // again.
    const Package package = Package::adopt(std::move(summary->image));
    const ImageReader& image = package.reader();

    const std::vector<FileStep> file_steps = plan_files(summary->header.entries, files);
    const PartitionPlan partition_plan = plan_partitions(image, partitions);
    // Apart from the folders nothing has been written yet, so stopping here leaves the files of an
    // earlier run as they were.
    if (auto r = refuse_replacing_package(image, file_steps, partition_plan); !r) return r;

    report::out("");
    report::out(fmt::format("{} ({} entries)", report::paint_out("Embedded files", Colour::Cyan),
                            summary->header.entries.size()));
    std::uint64_t files_extracted = 0;
    for (const FileStep& step : file_steps) {
        const ImageEntryInfo& e = *step.entry;
        const auto written = extract_record(package, e, step.destination);
        if (!written) {
            report::err(fmt::format("  {} {} ({})", report::paint_err("skip", Colour::Red),
                                    report::display_text(e.filename), written.error()));
            continue;
        }
        // The mark is determined from the package's record and not from the file just written, and
        // only after the copy has succeeded.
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
    unpack_partitions(package, partition_plan, partitions_extracted);

    report::out("");
    // Both counts hold successes only, so the first can be lower than the number of entries
    // printed in the heading.
    report::out(fmt::format("{} extracted {} file(s), {} partition(s) -> {}",
                            report::paint_out("Done:", Colour::Green), files_extracted,
                            partitions_extracted, folder.string()));
    return {};
}

}  // namespace kaldur
