/*
 * Runs the kaldurcli binary as a child of the USB emulator and supplies what the tests compare its
 * results with. Both run functions build one argument list, in which "--" separates the emulator's
 * arguments from the command it starts. Expected output is cut from golden files into lines,
 * spliced by the tests and joined again for comparison with stdout. Expected storage starts as
 * pieces at byte offsets, which give the image size and are then checked against the file.
 */
#include "os_usb_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>

namespace kaldur::osusb {

RunResult run_kaldurcli(const Backend& backend, const std::vector<std::string>& emulator_args,
                        const std::vector<std::string>& args, const std::filesystem::path& cwd) {
    // The order matters: the transport's arguments must come after the program path but before the
    // subcommand that `args` starts with.
    std::vector<std::string> all = emulator_args;
    all.emplace_back("--");
    all.push_back(clitest::kaldurcli_path().string());
    all.insert(all.end(), backend.args.begin(), backend.args.end());
    all.insert(all.end(), args.begin(), args.end());
    return clitest::run_program(USB_EMULATOR, all, cwd, std::chrono::seconds(100));
}

RunResult run_script(const Backend& backend, const std::vector<std::string>& emulator_args,
                     const std::string& script, const std::filesystem::path& cwd) {
    std::string kaldurcli = "'" + clitest::kaldurcli_path().string() + "'";
    for (const std::string& a : backend.args) kaldurcli += " " + a;
    std::vector<std::string> all = emulator_args;
    // "$@" passes each argument of `k` on as one word, while the backend arguments are pasted in
    // unquoted and split at spaces.
    all.insert(all.end(), {"--", "sh", "-c", "k() { " + kaldurcli + " \"$@\"; }; " + script});
    return clitest::run_program(USB_EMULATOR, all, cwd, std::chrono::seconds(100));
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // An empty line in the middle is kept: "a\n\nb" gives "a", "", "b". Empty text gives no lines.
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        if (end == std::string::npos) {
            out.push_back(text.substr(start));
            break;
        }
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
}

std::vector<std::string> golden_lines(const std::string& name) {
    const auto path = std::filesystem::path(KALDUR_GOLDEN_DIR) / name;
    EXPECT_TRUE(std::filesystem::exists(path)) << path;
    return lines_of(clitest::read_file(path));
}

std::vector<std::string> slice(const std::vector<std::string>& lines, const std::string& first,
                               const std::string& last) {
    const auto from = std::find(lines.begin(), lines.end(), first);
    // The search for `last` starts at `first` itself, so equal markers give one line. A missing
    // `first` also leaves `to` at the end, so one check covers both.
    const auto to = from == lines.end() ? lines.end() : std::find(from, lines.end(), last);
    if (to == lines.end()) {
        ADD_FAILURE() << "no \"" << first << "\" ... \"" << last << "\" in the golden";
        return {};
    }
    return {from, to + 1};
}

std::vector<Piece> partition_pieces(const tsup::TypicalPackage& pkg) {
    std::vector<Piece> out;
    // A partition without an image adds no piece, so its area counts as a gap that should hold
    // zeros.
    for (const tsup::TypicalPartition& p : pkg.partitions)
        if (p.has_image) out.push_back({p.start_sector * 512, p.expanded});
    return out;
}

std::uint64_t image_end(const std::vector<Piece>& pieces) {
    std::uint64_t end = 0;
    for (const Piece& p : pieces) end = std::max<std::uint64_t>(end, p.offset + p.bytes.size());
    // Rounds up to a whole sector: a single piece of 1500100 bytes at offset 0 gives 2930 * 512 =
    // 1500160. No pieces give 0.
    return (end + 511) / 512 * 512;
}

namespace {

// The first offset at which `got` differs from `want` (both from `at`), or none.
std::optional<std::uint64_t> first_difference(const std::vector<char>& got,
                                              const std::uint8_t* want, std::size_t n,
                                              std::uint64_t at) {
    for (std::size_t i = 0; i < n; ++i)
        if (static_cast<std::uint8_t>(got[i]) != (want ? want[i] : 0)) return at + i;
    return std::nullopt;
}

}  // namespace

void expect_storage(const std::filesystem::path& image, std::uint64_t size,
                    std::vector<Piece> pieces) {
    ASSERT_TRUE(std::filesystem::exists(image)) << image;
    ASSERT_EQ(std::filesystem::file_size(image), size) << "storage image size";
    // The walk below needs ascending offsets, and callers may pass another order: chunks whose
    // sector address wraps to 0 come last in the list but first in the image.
    std::sort(pieces.begin(), pieces.end(),
              [](const Piece& a, const Piece& b) { return a.offset < b.offset; });
    std::ifstream in(image, std::ios::binary);
    constexpr std::uint64_t kDenseGap = 64ull << 20;
    std::vector<char> buf;
    // [at, at + n) of the image against `want` (zeros when null)
    auto check = [&](std::uint64_t at, std::uint64_t n, const std::uint8_t* want) {
        for (std::uint64_t done = 0; done < n;) {
            // Reading at most 1 MiB at a time keeps the buffer small however large the piece or
            // gap is.
            const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, 1 << 20));
            buf.resize(len);
            in.seekg(static_cast<std::streamoff>(at + done));
            in.read(buf.data(), static_cast<std::streamsize>(len));
            if (!in) {
                ADD_FAILURE() << "cannot read the storage image at " << at + done;
                // A stream left in the failed state would make the checks of all later ranges fail
                // too.
                in.clear();
                return;
            }
            if (auto bad = first_difference(buf, want ? want + done : nullptr, len, at + done)) {
                ADD_FAILURE() << (want ? "wrong byte" : "byte that should be zero")
                              << " at storage offset " << *bad << " (sector " << *bad / 512 << ")";
                return;
            }
            done += len;
        }
    };
    std::uint64_t at = 0;
    for (const Piece& p : pieces) {
        // Must hold before the subtraction below, which is unsigned and would wrap to a huge gap.
        ASSERT_GE(p.offset, at) << "overlapping pieces";
        if (p.offset - at < kDenseGap) check(at, p.offset - at, nullptr);
        ASSERT_LE(p.offset + p.bytes.size(), size)
            << "piece at " << p.offset << " beyond the image";
        check(p.offset, p.bytes.size(), p.bytes.data());
        at = p.offset + p.bytes.size();
    }
    // The zeros after the last piece, under the same limit. `at` cannot exceed `size` here, since
    // each piece's end was checked against it.
    if (size - at < kDenseGap) check(at, size - at, nullptr);
}

}  // namespace kaldur::osusb
