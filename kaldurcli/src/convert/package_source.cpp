/*
 * Carries bytes from an opened package, or from memory, into the output file and turns failures
 * into user-facing text. A MemorySource hands its bytes straight to the output, while an
 * EntrySource checks its whole range once and then goes through copy_package_range, which tries
 * the in-kernel copy and finishes through a buffer. Positions given to a source count from its own
 * start; EntrySource adds the entry's offset to reach the package file. Read and write errors stay
 * apart until the text is built, because they get different prefixes.
 */
#include "convert/package_source.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace kaldur {

namespace {

std::string write_failure(std::string_view prefix, const IoError& error) {
    return fmt::format("{}{}", prefix, error.message());
}

// The whole entry's range against the package's size now, as a whole read would check it.
tl::expected<void, PackerError> check_entry_range(const ImageReader& reader, std::uint64_t offset,
                                                  std::uint64_t length) {
    auto size = reader.current_size();
    if (!size) return tl::unexpected(size.error());
    // The first test must come before the sum: with offset 2^64 - 10 and length 20, offset +
    // length would wrap to 10 and pass as inside the file.
    if (offset > std::numeric_limits<std::uint64_t>::max() - length || offset + length > *size) {
        return tl::unexpected(PackerError::InvalidRange{offset, length, *size});
    }
    return {};
}

}  // namespace

tl::expected<void, std::string> ByteSource::copy_to(OutputFile& out, std::uint64_t at,
                                                    std::uint64_t pos, std::uint64_t length,
                                                    std::string_view write_prefix) const {
    // A short copy gets a buffer of just its own length. A length of 0 gives an empty buffer, and
    // the loop below does not run.
    std::vector<std::uint8_t> buf(
        static_cast<std::size_t>(std::min<std::uint64_t>(length, OutputFile::kSlice)));
    for (std::uint64_t done = 0; done < length;) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(length - done, buf.size()));
        std::span<std::uint8_t> slice(buf.data(), n);
        // The read error is already complete text and passes through as it is; the write error
        // still needs its prefix. Slices written before a failure stay in the output.
        if (auto r = read(pos + done, slice); !r) return r;
        if (auto w = out.write_at(at + done, slice); !w)
            return tl::unexpected(write_failure(write_prefix, w.error()));
        done += n;
    }
    return {};
}

tl::expected<void, std::string> MemorySource::read(std::uint64_t pos,
                                                   std::span<std::uint8_t> out) const {
    // An empty span may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (out.empty()) return {};
    std::memcpy(out.data(), bytes_.data() + pos, out.size());
    return {};
}

tl::expected<void, std::string> MemorySource::copy_to(OutputFile& out, std::uint64_t at,
                                                      std::uint64_t pos, std::uint64_t length,
                                                      std::string_view write_prefix) const {
    // No slicing here, as the bytes are in memory already. subspan does not check its arguments,
    // so pos + length must not exceed the source's size.
    auto w = out.write_at(
        at, bytes_.subspan(static_cast<std::size_t>(pos), static_cast<std::size_t>(length)));
    if (!w) return tl::unexpected(write_failure(write_prefix, w.error()));
    return {};
}

tl::expected<Package, std::string> Package::open(const std::filesystem::path& path) {
    Package p;
    if (auto r = open_image(p.reader_, path.string()); !r) {
        return tl::unexpected(fmt::format("Failed to load firmware: {}", r.error().message()));
    }
    return p;
}

Package Package::adopt(ImageReader reader) {
    Package p;
    p.reader_ = std::move(reader);
    return p;
}

// The package is held by reference and must outlive this source; the entry's offset and length are
// copied, so the entry itself need not.
EntrySource::EntrySource(const Package& package, const ImageEntry& entry, std::string label)
    : package_(package), offset_(entry.offset), length_(entry.length), label_(std::move(label)) {}

std::string EntrySource::failure(const PackerError& error) const {
    return fmt::format("Failed to extract {}: {}", label_, error.message());
}

tl::expected<void, std::string> EntrySource::check() const {
    // Only success is remembered, so a failed check runs again on the next call. The flag and the
    // scratch buffer change inside const methods without a lock, so concurrent calls on one source
    // need locking outside.
    if (checked_) return {};
    if (auto r = check_entry_range(package_.reader(), offset_, length_); !r)
        return tl::unexpected(failure(r.error()));
    checked_ = true;
    return {};
}

tl::expected<void, std::string> EntrySource::read(std::uint64_t pos,
                                                  std::span<std::uint8_t> out) const {
    if (auto r = check(); !r) return r;
    if (auto r = read_range_into(package_.reader(), offset_ + pos, out); !r) {
        return tl::unexpected(failure(r.error()));
    }
    return {};
}

tl::expected<void, std::string> EntrySource::copy_to(OutputFile& out, std::uint64_t at,
                                                     std::uint64_t pos, std::uint64_t length,
                                                     std::string_view write_prefix) const {
    // Comes before the range check, so copying nothing succeeds even for an entry that lies
    // outside the package.
    if (length == 0) return {};
    if (auto r = check(); !r) return r;
    auto copied = copy_package_range(package_, offset_ + pos, length, out, at, scratch_);
    if (copied) return {};
    // The variant tells which side failed: a PackerError came from reading the package, an IoError
    // from writing the output.
    if (const auto* read = std::get_if<PackerError>(&copied.error()))
        return tl::unexpected(failure(*read));
    return tl::unexpected(write_failure(write_prefix, std::get<IoError>(copied.error())));
}

tl::expected<void, CopyError> copy_package_range(const Package& package, std::uint64_t offset,
                                                 std::uint64_t length, OutputFile& out,
                                                 std::uint64_t at,
                                                 std::vector<std::uint8_t>& scratch) {
    // A short count is no error here: the loop below resumes right after the bytes already copied.
    // If 1.5 MiB of 3 MiB were copied, it moves 1 MiB and then 0.5 MiB.
    const std::uint64_t copied = out.copy_from_fd(package.copy_fd(), offset, at, length);
    if (copied == length) return {};
    // Whatever stopped the in-kernel copy, the plain road reports it properly.
    if (scratch.empty()) scratch.resize(OutputFile::kSlice);
    for (std::uint64_t done = copied; done < length;) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(length - done, scratch.size()));
        std::span<std::uint8_t> slice(scratch.data(), n);
        if (auto r = read_range_into(package.reader(), offset + done, slice); !r)
            return tl::unexpected(CopyError(r.error()));
        if (auto w = out.write_at(at + done, slice); !w)
            return tl::unexpected(CopyError(w.error()));
        done += n;
    }
    return {};
}

// Also false when the package's current size cannot be read.
bool entry_in_range(const ImageReader& reader, const ImageEntry& entry) {
    return check_entry_range(reader, entry.offset, entry.length).has_value();
}

}  // namespace kaldur
