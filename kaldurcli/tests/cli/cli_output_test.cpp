// What the shipped kaldurcli leaves on disk and where it writes: a conversion
// that fails or is interrupted leaves the previous output as it was and no
// temporary file, outputs that are not regular files and links inside the
// unpack folder are refused, names that sanitise alike keep their own files,
// and hostile packages (old device-tree headers, absurd file tables) neither
// crash nor take the machine's memory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include "cli_test_support.hpp"

namespace kaldur::clitest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

RunResult kaldurcli(const std::vector<std::string>& args, const fs::path& cwd) {
    return run_program(kaldurcli_path(), args, cwd);
}

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Hidden files (temporaries) anywhere below `root`.
std::vector<std::string> hidden_files(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.path().filename().string().starts_with(".")) out.push_back(e.path().string());
    }
    return out;
}

// The partition "rootfs" as a sparse image of 64 MiB of FILL: quick to store,
// a while to expand.
tsup::TypicalPackageOptions big_fill_package() {
    tsup::TypicalPackageOptions o;
    tsup::PartitionPlan rootfs;
    rootfs.name = "rootfs";
    rootfs.downloadfile = "rootfs.fex";
    rootfs.size_sectors = 131072;
    tsup::SparseSpec fill;
    fill.chunks = {tsup::SparseChunk::fill(0x5A5A5A5A, 16384)};
    rootfs.sparse = fill;
    o.partitions = {rootfs};
    return o;
}

TEST(ConvertOutput, AFailedConversionLeavesThePreviousOutputAsItWas) {
    struct Case {
        const char* target;
        std::string error;
    };
    // The boot image is listed 64 KiB larger than the package holds: the
    // conversion fails while it places the partitions.
    const Case cases[] = {
        {"emmc", "Failed to extract partition boot: Invalid data range: "},
        {"spinor", "Failed to extract partition boot: Invalid data range: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        TempDir dir;
        tsup::TypicalPackageOptions o;
        o.partitions = {o.partitions[2]};  // boot, raw
        tsup::TypicalPackage pkg = tsup::typical_package(o);
        pkg.item(tsup::items::kPartitionMainType, "BOOT_FEX00000000")->length_override =
            pkg.partition("boot")->image.size() + 65536;
        pkg.write(dir / "fw.img");
        write_text(dir / "out.bin", "previous");
        const RunResult r =
            kaldurcli({"convert", "fw.img", "-t", c.target, "-o", "out.bin"}, dir.path());
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(r.err.starts_with("Error: " + c.error)) << r.err;
        EXPECT_EQ(read_file(dir / "out.bin"), "previous");
        EXPECT_EQ(hidden_files(dir.path()), std::vector<std::string>{});
    }
}

// A rename would replace a device node or a FIFO with a regular file; such an
// output, or a link to one, is refused and stays what it is.
TEST(ConvertOutput, AnOutputThatIsNotARegularFileIsRefused) {
    TempDir dir;
    tsup::typical_package().write(dir / "fw.img");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink("fifo", dir / "link");
    fs::create_directory(dir / "folder");
    for (const char* target : {"emmc", "spinor"}) {
        for (const char* out : {"fifo", "link", "folder"}) {
            SCOPED_TRACE(std::string(target) + " -> " + out);
            const RunResult r =
                kaldurcli({"convert", "fw.img", "-t", target, "-o", out}, dir.path());
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(r.err,
                      std::string("Error: Output path is not a regular file: ") + out + "\n");
            EXPECT_EQ(r.out, "");
        }
    }
    EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
    EXPECT_TRUE(fs::is_directory(dir / "folder"));
    EXPECT_EQ(hidden_files(dir.path()), std::vector<std::string>{});
}

// A device tree with a version 2 header (in the dtb item or after U-Boot) once
// crashed the conversion inside libfdt; it now only counts as no flash map.
TEST(ConvertOutput, OldDeviceTreeHeadersCountAsNoFlashMap) {
    TempDir dir;
    tsup::TypicalPackageOptions o;
    o.partitions = {};
    tsup::TypicalPackage pkg = tsup::typical_package(o);
    tsup::Bytes& dtb = pkg.item(tsup::items::kDtb[0], tsup::items::kDtb[1])->data;
    dtb[23] = 2;  // version
    dtb[27] = 2;  // last compatible version
    tsup::Bytes& uboot = pkg.item(tsup::items::kUboot[0], tsup::items::kUboot[1])->data;
    uboot.insert(uboot.end(), dtb.begin(), dtb.end());
    pkg.write(dir / "fw.img");
    const RunResult r = kaldurcli({"convert", "fw.img", "-o", "out.bin"}, dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // No flash map: the default logical offset of 40960 sectors.
    EXPECT_NE(r.out.find("logic_offset=40960 sectors"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Converted firmware:"), std::string::npos) << r.out;
}

// ---------------------------------------------------------------------------
// interrupts

// The program in its own process, started in `cwd` with its output discarded.
class Child {
  public:
    Child(const std::vector<std::string>& args, const fs::path& cwd) {
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::chdir(cwd.c_str()) != 0) ::_exit(126);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0), ::dup2(null, 1), ::dup2(null, 2);
            std::vector<std::string> all = {kaldurcli_path().string()};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (std::string& a : all) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~Child() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            (void)wait_status();
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // The wait status once it has ended.
    int wait_status() {
        if (!status_) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
            status_ = status;
        }
        return *status_;
    }
    bool running() {
        if (status_) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
        status_ = status;
        return false;
    }

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Stops the child while one of its temporary files exists; the path, or none
// when the child ended first.
std::optional<fs::path> stop_while_writing(Child& child, const fs::path& root) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until && child.running()) {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            const fs::path p = it->path();
            if (!p.filename().string().starts_with(".") || !p.string().ends_with(".part")) continue;
            ::kill(child.pid(), SIGSTOP);
            int status = 0;
            ::waitpid(child.pid(), &status, WUNTRACED);
            if (fs::exists(p)) return p;
            ::kill(child.pid(), SIGCONT);  // it was renamed meanwhile: catch the next one
        }
        std::this_thread::sleep_for(200us);
    }
    return std::nullopt;
}

// SIGINT or SIGTERM while convert or unpack writes: the file being written goes,
// what was there before stays, and the exit code says which signal ended it.
TEST(Interrupts, ConvertAndUnpackRemoveTheirTemporaryFiles) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int signal;
        int exit_code;
    };
    const Case cases[] = {
        {"convert, SIGINT", {"convert", "fw.img", "-o", "out/image.bin"}, SIGINT, 130},
        {"convert, SIGTERM", {"convert", "fw.img", "-o", "out/image.bin"}, SIGTERM, 143},
        {"unpack, SIGINT", {"unpack", "fw.img", "-o", "out"}, SIGINT, 130},
        {"unpack, SIGTERM", {"unpack", "fw.img", "-o", "out"}, SIGTERM, 143},
    };
    // The handler ends the process with _exit, leaving its worker threads unjoined on purpose;
    // under ThreadSanitizer that would count as a thread leak and change the exit code.
    const char* const tsan_before = std::getenv("TSAN_OPTIONS");
    const std::string kept = tsan_before ? tsan_before : "";
    const std::string quiet = (kept.empty() ? std::string() : kept + ":") + "report_thread_leaks=0";
    ::setenv("TSAN_OPTIONS", quiet.c_str(), 1);
    struct Restore {
        const char* before;
        std::string value;
        ~Restore() {
            if (before)
                ::setenv("TSAN_OPTIONS", value.c_str(), 1);
            else
                ::unsetenv("TSAN_OPTIONS");
        }
    } restore{tsan_before, kept};
    TempDir dir;
    tsup::TypicalPackageOptions o = big_fill_package();
    tsup::PartitionPlan raw;  // 64 MiB stored as is: a while to unpack
    raw.name = "data";
    raw.downloadfile = "data.fex";
    raw.size_sectors = 131072;
    raw.generated_length = 64ull << 20;
    raw.generator = tsup::pattern_generator(4);
    o.partitions.push_back(raw);
    tsup::typical_package(o).write(dir / "fw.img");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "out");
        fs::create_directories(dir / "out");
        write_text(dir / "out/image.bin", "previous");
        Child child(c.args, dir.path());
        const auto caught = stop_while_writing(child, dir / "out");
        ASSERT_TRUE(caught) << "the run ended before it could be interrupted";
        ::kill(child.pid(), c.signal);
        ::kill(child.pid(), SIGCONT);
        const int status = child.wait_status();
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), c.exit_code);
        EXPECT_FALSE(fs::exists(*caught));
        EXPECT_EQ(hidden_files(dir / "out"), std::vector<std::string>{});
        EXPECT_EQ(read_file(dir / "out/image.bin"), "previous");
    }
}

// ---------------------------------------------------------------------------
// unpack

// `files` or `partitions` already a link in the output folder would take the
// extracted data wherever it points: refused, nothing written there.
TEST(UnpackOutput, SubfoldersThatAreLinksAreRefused) {
    for (const char* sub : {"files", "partitions"}) {
        SCOPED_TRACE(sub);
        TempDir dir;
        tsup::typical_package().write(dir / "fw.img");
        fs::create_directories(dir / "elsewhere");
        fs::create_directories(dir / "out");
        fs::create_directory_symlink("../elsewhere", dir / "out" / sub);
        const RunResult r = kaldurcli({"unpack", "fw.img", "-o", "out"}, dir.path());
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err,
                  std::string("Error: Output subfolder is a symbolic link: out/") + sub + "\n");
        EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
    }
}

// Partitions whose names sanitise to the same file name each keep their image.
TEST(UnpackOutput, PartitionNamesThatSanitiseAlikeKeepTheirOwnFiles) {
    TempDir dir;
    tsup::TypicalPackageOptions o;
    o.partitions.clear();
    for (const auto& [name, file, seed] :
         {std::tuple{"a b", "ab1.fex", 1}, {"a:b", "ab2.fex", 2}, {"a_b", "ab3.fex", 3}}) {
        tsup::PartitionPlan p;
        p.name = name;
        p.downloadfile = file;
        p.size_sectors = 8;
        p.raw = tsup::pattern_bytes(static_cast<std::uint64_t>(seed), 4096);
        o.partitions.push_back(p);
    }
    tsup::typical_package(o).write(dir / "fw.img");
    const RunResult r = kaldurcli({"unpack", "fw.img", "-o", "out"}, dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_bytes(dir / "out/partitions/a_b.img"), tsup::pattern_bytes(1, 4096));
    EXPECT_EQ(read_bytes(dir / "out/partitions/a_b_1.img"), tsup::pattern_bytes(2, 4096));
    EXPECT_EQ(read_bytes(dir / "out/partitions/a_b_2.img"), tsup::pattern_bytes(3, 4096));
    EXPECT_NE(r.out.find("3 partition(s)"), std::string::npos) << r.out;
}

// ---------------------------------------------------------------------------
// memory

// A file table of 4,194,304 entries used to be read whole (2.7 GB, half a
// minute); it is refused before any of it is held.
TEST(PackageLimits, AFileTableLongerThanAnyPackageIsRefusedAtOnce) {
    TempDir dir;
    tsup::PackageSpec spec;
    spec.file_count = 4194304;
    spec.truncate_to = 4194304ull * 1024 + 1024;  // holes: as long as the table says
    tsup::write_package(spec, dir / "fw.img");
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = kaldurcli({"inspect", "fw.img"}, dir.path());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err,
              "Error: Parse error: File header table exceeds the 4096 entry limit (4194304 "
              "entries)\n");
}

}  // namespace
}  // namespace kaldur::clitest
