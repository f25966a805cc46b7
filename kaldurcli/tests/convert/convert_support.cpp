/*
 * Gives the conversion tests a process-wide log recorder, byte-level file helpers and reference
 * data made by external tools, libfdt or hand-written layout code. The first call of
 * CapturedLog::instance() installs a stateless sink that passes records back to that one object,
 * whose mutex guards the shared list. Checks against simg2img and sgdisk go through run_command
 * and scratch files in a folder the caller supplies. Failed opens, tool runs and libfdt calls
 * become exceptions, so a broken setup ends the test instead of yielding wrong reference bytes.
 */
#include "convert_support.hpp"

#include <libfdt.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

namespace kaldur::test {

namespace {

class CaptureSink final : public logging::Sink {
  public:
    bool enabled(const logging::Metadata&) const override { return true; }
    void log(const logging::Record& record) override {
        // Target and message are copied into strings, so a stored record stays valid after the
        // logging call has returned.
        CapturedLog::instance().add({record.metadata.level, std::string(record.metadata.target),
                                     std::string(record.message)});
    }
};

}  // namespace

CapturedLog::CapturedLog() {
    (void)logging::set_logger(std::make_unique<CaptureSink>());
    logging::set_max_level(logging::LevelFilter::Trace);
}

CapturedLog& CapturedLog::instance() {
    // The constructor runs inside this static's initialisation, once per process, and that is what
    // installs the sink. A test must therefore reach instance() before the code whose records it
    // wants.
    static CapturedLog log;
    return log;
}

void CapturedLog::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

std::vector<LogRecord> CapturedLog::records() const {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock. messages, has and has_target walk that copy unlocked, so
    // records may be added meanwhile without disturbing them.
    return records_;
}

std::vector<std::string> CapturedLog::messages(logging::Level level) const {
    std::vector<std::string> out;
    for (const LogRecord& r : records()) {
        if (r.level == level) out.push_back(r.message);
    }
    return out;
}

// Compares the whole message, not a part of it; a changed word in a log text makes this false.
bool CapturedLog::has(logging::Level level, std::string_view message) const {
    for (const LogRecord& r : records()) {
        if (r.level == level && r.message == message) return true;
    }
    return false;
}

bool CapturedLog::has_target(std::string_view target, std::string_view message) const {
    for (const LogRecord& r : records()) {
        if (r.target == target && r.message == message) return true;
    }
    return false;
}

void CapturedLog::add(LogRecord record) {
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
}

// For a missing path file_size throws first, so the error is a filesystem_error and not the
// "cannot read" text below.
Bytes read_file(const std::filesystem::path& path) {
    return read_file_range(path, 0, static_cast<std::size_t>(std::filesystem::file_size(path)));
}

Bytes read_file_range(const std::filesystem::path& path, std::uint64_t offset, std::size_t length) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path.string());
    f.seekg(static_cast<std::streamoff>(offset));
    Bytes out(length);
    f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(length));
    // A read that hits the end of the file is no error: the result shrinks to what was read. From
    // a 100-byte file, offset 90 and length 20 give 10 bytes.
    out.resize(static_cast<std::size_t>(f.gcount()));
    return out;
}

void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
    // A failed open leaves the stream in a failed state and turns the write into a no-op, so this
    // one check covers both.
    if (!f) throw std::runtime_error("cannot write " + path.string());
}

std::span<const std::uint8_t> slice(const Bytes& bytes, std::uint64_t offset, std::size_t length) {
    // Subtracting avoids the wrap that offset + length could have: offset 10 with the largest
    // length would sum to 9 and pass. The first comparison must come first, as it keeps the
    // subtraction from going below zero. The returned span borrows from the vector.
    if (offset > bytes.size() || length > bytes.size() - offset) throw std::out_of_range("slice");
    return std::span(bytes).subspan(static_cast<std::size_t>(offset), length);
}

bool all_equal(std::span<const std::uint8_t> bytes, std::uint8_t value) {
    return std::all_of(bytes.begin(), bytes.end(), [value](std::uint8_t b) { return b == value; });
}

CommandResult run_command(const std::string& command) {
    CommandResult r;
    // The redirection is appended at the end, so in a command list it applies to the last command.
    std::FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return r;
    std::array<char, 4096> buf{};
    std::size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
    // The output has been read to its end by now, so the child cannot be stuck on a full pipe
    // while pclose waits for it.
    const int status = ::pclose(p);
    // A child killed by a signal has no exit code and reports -1, the same as a failed popen. A
    // tool that is not installed shows up as the shell's 127.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// The scratch names are fixed, so two calls must not share a work folder at the same time. After a
// failed run the input stays there.
Bytes simg2img(std::span<const std::uint8_t> sparse, const std::filesystem::path& work) {
    const auto in = work / "simg2img-in.simg";
    const auto out = work / "simg2img-out.raw";
    write_file(in, sparse);
    const auto r = run_command(fmt::format("simg2img '{}' '{}'", in.string(), out.string()));
    if (r.code != 0) throw std::runtime_error("simg2img failed: " + r.output);
    Bytes bytes = read_file(out);
    std::filesystem::remove(in);
    std::filesystem::remove(out);
    return bytes;
}

std::uint32_t reference_crc32(std::span<const std::uint8_t> bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint8_t b : bytes) {
        crc ^= b;
        // The subtraction makes a mask of 32 ones when the low bit is set and zero otherwise,
        // which applies the polynomial without a branch. A crc of 1 becomes 0xEDB88320; a crc of 2
        // just becomes 1.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

std::uint32_t le32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    std::uint32_t v = 0;
    // Goes from the highest byte down: 78 56 34 12 gives 0x12345678. There is no bounds check, so
    // four bytes must exist from offset on.
    for (int i = 3; i >= 0; --i) v = v << 8 | bytes[offset + static_cast<std::size_t>(i)];
    return v;
}

std::uint64_t le64(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::uint64_t>(le32(bytes, offset)) |
           static_cast<std::uint64_t>(le32(bytes, offset + 4)) << 32;
}

Bytes sgdisk_gpt(const std::filesystem::path& work, std::uint64_t disk_bytes, std::uint32_t entries,
                 const std::vector<GptPartitionSpec>& partitions, std::size_t table_bytes) {
    const auto disk = work / "sgdisk-disk.img";
    std::filesystem::remove(disk);
    { std::ofstream(disk, std::ios::binary).flush(); }
    // resize_file needs an existing file, hence the empty one made above. The added range reads as
    // zeros.
    std::filesystem::resize_file(disk, disk_bytes);
    // Alignment 1 keeps sgdisk from moving the start sectors to its default boundary.
    std::string cmd = fmt::format("sgdisk -a 1 -S {}", entries);
    int n = 1;
    for (const GptPartitionSpec& p : partitions) {
        // sgdisk takes an inclusive last sector: a start of 100 with 50 sectors becomes 100:149.
        cmd += fmt::format(" -n {}:{}:{} -c {}:{}", n, p.first_sector,
                           p.first_sector + p.sectors - 1, n, p.name);
        ++n;
    }
    cmd += fmt::format(" '{}'", disk.string());
    const auto r = run_command(cmd);
    if (r.code != 0) throw std::runtime_error("sgdisk failed: " + r.output);
    Bytes table = read_file_range(disk, 0, table_bytes);
    std::filesystem::remove(disk);
    return table;
}

namespace {

void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put64(Bytes& b, std::size_t at, std::uint64_t v) {
    put32(b, at, static_cast<std::uint32_t>(v));
    put32(b, at + 4, static_cast<std::uint32_t>(v >> 32));
}

}  // namespace

Bytes hand_made_gpt(std::uint64_t disk_sectors, std::uint32_t entries, std::uint32_t entry_size) {
    // Rounds the entry area up to whole sectors: 128 entries of 128 bytes are 16384 bytes, so 32
    // sectors.
    const std::uint64_t entry_sectors =
        (static_cast<std::uint64_t>(entries) * entry_size + 511) / 512;
    Bytes b(1024 + entry_sectors * 512, 0);
    b[510] = 0x55;
    b[511] = 0xAA;
    const char sig[] = "EFI PART";
    std::copy(sig, sig + 8, b.begin() + 512);
    put32(b, 512 + 8, 0x00010000);
    put32(b, 512 + 12, 92);
    put64(b, 512 + 24, 1);
    put64(b, 512 + 32, disk_sectors - 1);
    put64(b, 512 + 40, 2 + entry_sectors);
    // The end of the disk is reserved for a backup: its header in the last sector, its entries
    // before that. With 1000 sectors and 32 for entries, the usable range is 34 to 966.
    put64(b, 512 + 48, disk_sectors - 2 - entry_sectors);
    for (int i = 0; i < 16; ++i)
        b[512 + 56 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(0xA0 + i);
    put64(b, 512 + 72, 2);
    put32(b, 512 + 80, entries);
    put32(b, 512 + 84, entry_size);
    // This entry-array checksum is a fixed value, not computed from the entry area.
    put32(b, 512 + 88, 0x12345678);
    // Must follow the other field writes. The checksum covers these 92 bytes with its own field,
    // at offset 16, still zero.
    Bytes header(b.begin() + 512, b.begin() + 604);
    put32(b, 512 + 16, reference_crc32(header));
    return b;
}

// The blob is taken by value, so the caller's stays unchanged; at() throws when the word lies
// outside it.
Bytes with_header_word(Bytes dtb, std::size_t offset, std::uint32_t value) {
    dtb.at(offset) = static_cast<std::uint8_t>(value >> 24);
    dtb.at(offset + 1) = static_cast<std::uint8_t>(value >> 16);
    dtb.at(offset + 2) = static_cast<std::uint8_t>(value >> 8);
    dtb.at(offset + 3) = static_cast<std::uint8_t>(value);
    return dtb;
}

Bytes flashmap_dtb(const std::vector<DtChild>& children, bool with_node) {
    Bytes buf(64 * 1024);
    auto check = [](int err) {
        if (err != 0) throw std::runtime_error(std::string("libfdt: ") + fdt_strerror(err));
    };
    void* fdt = buf.data();
    // libfdt's sequential writer demands this order: create, close the reservation map, write
    // nested nodes, finish. A tree too big for the buffer comes back as an error and throws.
    check(fdt_create(fdt, static_cast<int>(buf.size())));
    check(fdt_finish_reservemap(fdt));
    check(fdt_begin_node(fdt, ""));
    check(fdt_property_string(fdt, "model", "Q880S3"));
    check(fdt_begin_node(fdt, "soc"));
    if (with_node) {
        check(fdt_begin_node(fdt, "sunxi_flashmap"));
        for (const DtChild& child : children) {
            check(fdt_begin_node(fdt, child.name.c_str()));
            for (const auto& [name, value] : child.props) {
                if (child.wide) {
                    // The second cell is a filler, so a reader that picks the wrong cell gives a
                    // visibly wrong value.
                    const std::array<fdt32_t, 2> cells = {cpu_to_fdt32(value),
                                                          cpu_to_fdt32(0xDEADBEEF)};
                    check(fdt_property(fdt, name.c_str(), cells.data(), sizeof cells));
                } else {
                    check(fdt_property_u32(fdt, name.c_str(), value));
                }
            }
            check(fdt_end_node(fdt));
        }
        check(fdt_end_node(fdt));
    }
    check(fdt_begin_node(fdt, "uart@2500000"));
    check(fdt_property_string(fdt, "status", "okay"));
    check(fdt_end_node(fdt));
    check(fdt_end_node(fdt));
    check(fdt_end_node(fdt));
    check(fdt_finish(fdt));
    // Valid after fdt_finish, which writes the final size; until then the header describes the
    // whole buffer.
    buf.resize(fdt_totalsize(fdt));
    return buf;
}

void set_item(tsup::PackageSpec& spec, std::string_view main_type, std::string_view sub_type,
              std::string filename, Bytes data) {
    // Removes every item with both types equal, then appends, so a replaced item moves to the end
    // of the list.
    std::erase_if(spec.items, [&](const tsup::PackageItem& i) {
        return i.main_type == main_type && i.sub_type == sub_type;
    });
    spec.items.push_back(tsup::PackageItem::bytes(std::string(main_type), std::string(sub_type),
                                                  std::move(filename), std::move(data)));
}

}  // namespace kaldur::test
