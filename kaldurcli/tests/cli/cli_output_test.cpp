// What the shipped kaldurcli leaves on disk and where it writes: a conversion
// that fails or is interrupted leaves the previous output as it was and no
// temporary file, outputs that are not regular files and links inside the
// unpack folder are refused, names that sanitise alike keep their own files,
// an unpack never replaces its own package nor leaves an earlier file under a
// name it failed to write, inputs that are pipes or devices are refused
// without waiting on them, a file-size limit and a failed standard output are
// ordinary errors, and hostile packages (old device-tree headers, absurd file
// tables) neither crash nor take the machine's memory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "cli_test_support.hpp"

namespace kaldur::clitest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

RunResult kaldurcli(const std::vector<std::string>& args, const fs::path& cwd) {
    return run_program(kaldurcli_path(), args, cwd);
}

RunResult kaldurcli(const std::vector<std::string>& args, const fs::path& cwd,
                    const ChildSetup& setup) {
    return run_program(kaldurcli_path(), args, cwd, setup);
}

// Every path below `root`, relative to it.
std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        out.insert(fs::relative(e.path(), root).string());
    return out;
}

// A package with one plain partition "data" of `bytes` bytes of pattern `seed`.
tsup::TypicalPackageOptions data_package(std::uint64_t bytes, std::uint64_t seed) {
    tsup::TypicalPackageOptions o;
    tsup::PartitionPlan data;
    data.name = "data";
    data.downloadfile = "data.fex";
    data.size_sectors = (bytes + 511) / 512;
    data.generated_length = bytes;
    data.generator = tsup::pattern_generator(seed);
    o.partitions = {o.partitions[2], data};  // boot, data
    return o;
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

// SIGINT, SIGTERM or SIGHUP while convert or unpack writes: the file being written goes,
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
        // A closed terminal or a dropped remote login.
        {"convert, SIGHUP", {"convert", "fw.img", "-o", "out/image.bin"}, SIGHUP, 129},
        {"unpack, SIGHUP", {"unpack", "fw.img", "-o", "out"}, SIGHUP, 129},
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

// Under a file-size limit (ulimit -f) a write past it fails with EFBIG like
// any other failed write, instead of the process being killed: convert ends
// with its error, unpack reports the item and goes on, and neither leaves its
// temporary file.
TEST(FileSizeLimit, AWritePastTheLimitTakesTheOrdinaryErrorPath) {
    TempDir dir;
    tsup::typical_package(data_package(4 << 20, 7)).write(dir / "fw.img");
    fs::create_directories(dir / "out");
    write_text(dir / "out/image.bin", "previous");
    ChildSetup limited;
    limited.file_size_limit = 1 << 20;

    const RunResult convert =
        kaldurcli({"convert", "fw.img", "-o", "out/image.bin"}, dir.path(), limited);
    EXPECT_EQ(convert.exit_code, 1);
    EXPECT_TRUE(convert.err.starts_with("Error: ")) << convert.err;
    EXPECT_TRUE(convert.err.ends_with("File too large (os error 27)\n")) << convert.err;
    EXPECT_EQ(read_file(dir / "out/image.bin"), "previous");
    EXPECT_EQ(hidden_files(dir.path()), std::vector<std::string>{});

    const RunResult unpack = kaldurcli({"unpack", "fw.img", "-o", "out"}, dir.path(), limited);
    EXPECT_EQ(unpack.exit_code, 0) << unpack.err;
    EXPECT_NE(unpack.err.find("  skip data.fex (File too large (os error 27))\n"),
              std::string::npos)
        << unpack.err;
    EXPECT_NE(unpack.err.find("  fail data (File too large (os error 27))\n"), std::string::npos)
        << unpack.err;
    EXPECT_NE(unpack.out.find("Done: extracted 13 file(s), 1 partition(s) -> out"),
              std::string::npos)
        << unpack.out;
    EXPECT_FALSE(fs::exists(dir / "out/files/data.fex"));
    EXPECT_FALSE(fs::exists(dir / "out/partitions/data.img"));
    EXPECT_TRUE(fs::exists(dir / "out/partitions/boot.img"));
    EXPECT_EQ(hidden_files(dir.path()), std::vector<std::string>{});
}

// A report that could not be written (a full disk behind standard output) ends
// with an error, not as a success; a reader that left early stays a quiet end.
TEST(StandardOutput, AFailedWriteIsAnErrorAndAReaderThatLeftIsNot) {
    const std::vector<std::vector<std::string>> commands = {
        {"--version"},
        {"inspect", "fw.img"},
        {"unpack", "fw.img", "-o", "out"},
        {"convert", "fw.img", "-o", "out.bin"},
        {"scan"},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(testing::PrintToString(args));
        TempDir dir;
        tsup::typical_package().write(dir / "fw.img");
        ChildSetup full;
        full.stdout_file = "/dev/full";
        const RunResult r = kaldurcli(args, dir.path(), full);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(r.err.ends_with(
            "Error: Failed to write to standard output: No space left on device (os error 28)\n"))
            << r.err;

        ChildSetup gone;
        gone.stdout_reader_gone = true;
        const RunResult quiet = kaldurcli(args, dir.path(), gone);
        EXPECT_EQ(quiet.exit_code, 0) << quiet.err;
        EXPECT_EQ(quiet.err.find("Failed to write"), std::string::npos) << quiet.err;
    }
}

// A named pipe, a socket or a device where a package or a raw image is
// expected: refused at once with a text naming the path, and nothing is created
// for it. (A pipe without a writer used to hold the run for ever.)
TEST(SpecialFiles, NoInputWaitsOnAPipeASocketOrADevice) {
    TempDir dir;
    tsup::typical_package().write(dir / "fw.img");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (dir / "socket").string();
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(sock);
    const std::set<std::string> before = tree(dir.path());

    for (const std::string special : {"fifo", "socket", "/dev/null"}) {
        const std::vector<std::vector<std::string>> commands = {
            {"inspect", special},
            {"unpack", special, "-o", "out"},
            {"convert", special, "-o", "out.bin"},
            {"flash", special},
            {"raw", special, "fw.img"},
            {"raw", "fw.img", special},
        };
        for (const auto& args : commands) {
            SCOPED_TRACE(testing::PrintToString(args));
            const RunResult r = run_program(kaldurcli_path(), args, dir.path(), 30s);
            EXPECT_EQ(r.exit_code, 1);
            // convert refused these from the start, in its own words.
            const std::string refusal =
                args[0] == "convert" ? "Firmware file not found: " : "Not a regular file: ";
            EXPECT_NE(r.err.find(refusal + special + "\n"), std::string::npos) << r.err;
            EXPECT_EQ(tree(dir.path()), before);
        }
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

// Unpacking package B over an earlier unpack of package A: a name that B fails
// to write must not keep A's complete file, which would pass for B's.
TEST(UnpackOutput, AnItemThatFailsLeavesNoEarlierFileUnderItsName) {
    TempDir dir;
    tsup::typical_package(data_package(2 << 20, 1)).write(dir / "a.img");
    tsup::typical_package(data_package(2 << 20, 2)).write(dir / "b.img");
    const RunResult a = kaldurcli({"unpack", "a.img", "-o", "out"}, dir.path());
    ASSERT_EQ(a.exit_code, 0) << a.err;
    ASSERT_TRUE(fs::exists(dir / "out/partitions/data.img"));

    ChildSetup limited;  // too small for B's data, large enough for the rest
    limited.file_size_limit = 1 << 20;
    const RunResult b = kaldurcli({"unpack", "b.img", "-o", "out"}, dir.path(), limited);
    EXPECT_EQ(b.exit_code, 0) << b.err;
    EXPECT_NE(b.err.find("  fail data ("), std::string::npos) << b.err;
    EXPECT_FALSE(fs::exists(dir / "out/files/data.fex"));
    EXPECT_FALSE(fs::exists(dir / "out/partitions/data.img"));
    // What B did write is B's.
    TempDir fresh;
    const RunResult alone =
        kaldurcli({"unpack", (dir / "b.img").string(), "-o", "ref"}, fresh.path());
    ASSERT_EQ(alone.exit_code, 0) << alone.err;
    for (const std::string& f : tree(dir / "out")) {
        if (fs::is_regular_file(dir / "out" / f)) {
            EXPECT_EQ(read_bytes(dir / "out" / f), read_bytes(fresh / "ref" / f)) << f;
        }
    }
}

// An unpack whose output would replace the package it reads (the same file
// however its path is given) is refused before anything is written.
TEST(UnpackOutput, TheOutputNeverReplacesThePackageBeingRead) {
    struct Case {
        const char* name;
        std::string package;  // where the package lies, below the test folder
        std::vector<std::string> args;
        std::string replaced;
    };
    const std::vector<Case> cases = {
        {"embedded file",
         "out/files/fw.img",
         {"unpack", "out/files/fw.img", "-o", "out"},
         "out/files/fw.img"},
        {"another form of the path",
         "out/files/fw.img",
         {"unpack", "./out/partitions/../files/fw.img", "-o", "out"},
         "out/files/fw.img"},
        {"through a linked folder",
         "out/files/fw.img",
         {"unpack", "link/fw.img", "-o", "out"},
         "out/files/fw.img"},
        {"a second hard link",
         "out/files/fw.img",
         {"unpack", "other.img", "-o", "out"},
         "out/files/fw.img"},
        {"partition image",
         "out/partitions/boot.img",
         {"unpack", "out/partitions/boot.img", "-o", "out"},
         "out/partitions/boot.img"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::create_directories(dir / "out/files");
        fs::create_directories(dir / "out/partitions");
        tsup::TypicalPackage pkg = tsup::typical_package();
        pkg.spec.items.push_back(
            tsup::PackageItem::bytes("COMMON", "SELF", "fw.img", tsup::to_bytes("not me")));
        pkg.write(dir / c.package);
        fs::create_directory_symlink("out/files", dir / "link");
        fs::create_hard_link(dir / c.package, dir / "other.img");
        const std::vector<std::uint8_t> package = read_bytes(dir / c.package);
        const std::set<std::string> before = tree(dir.path());

        const RunResult r = kaldurcli(c.args, dir.path());
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "Error: Output file would replace the firmware being unpacked: " +
                             c.replaced + "\n");
        EXPECT_EQ(read_bytes(dir / c.package), package);
        EXPECT_EQ(tree(dir.path()), before);
    }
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
