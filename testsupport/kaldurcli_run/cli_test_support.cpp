/*
 * Runs programs as child processes for tests, captures what they print, compares text with golden
 * files and builds the packages that tests share. A captured run prepares argv and two temporary
 * files in the parent, forks, redirects the descriptors and execs in the child, then polls for the
 * exit and reads the files back. A terminal run reads the output live from a pseudo terminal
 * instead. Trouble in the child before the program starts shows as exit code 126 or 127, while a
 * failed fork or a timeout is reported as a gtest failure.
 */
#include "cli_test_support.hpp"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace kaldur::clitest {

namespace {

std::filesystem::path temp_capture(const char* what) {
    // mkstemp overwrites the six X characters in place, so the template has to be a writable
    // string, and it holds the real file name afterwards.
    std::string tmpl =
        (std::filesystem::temp_directory_path() / (std::string("kaldur-cli-") + what + "-XXXXXX"))
            .string();
    // The file exists from here on, which is why the child can open it without O_CREAT. The caller
    // has to remove it.
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::close(fd);
    return tmpl;
}

// The child's exit code, or -1 when it did not exit by itself (killed after `timeout`).
int wait_for_exit(pid_t pid, const std::filesystem::path& program, std::chrono::seconds timeout) {
    // The steady clock keeps the timeout unaffected by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (true) {
        // WNOHANG returns 0 while the child still runs, so the loop can watch the deadline between
        // polls.
        const pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) break;
        // The blocking waitpid after SIGKILL reaps the child, so no zombie stays behind, and fills
        // status with the death by signal, which gives -1 below. A child that exits just before
        // the kill still yields its own code, but the failure is recorded all the same.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << program << " did not finish in time";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

RunResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::filesystem::path& cwd, std::chrono::seconds timeout) {
    return run_program(program, args, cwd, ChildSetup{}, timeout);
}

RunResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::filesystem::path& cwd, const ChildSetup& setup,
                      std::chrono::seconds timeout) {
    // Both files are created even when standard output goes elsewhere; out_path then stays empty
    // and is just removed at the end.
    const auto out_path = temp_capture("out");
    const auto err_path = temp_capture("err");
    // argv[0] is the bare file name, while execv gets the full path. The strings must all be in
    // place before their addresses are taken, since a growing vector would move them.
    std::vector<std::string> argv_text{program.filename().string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Worked out before the fork, because building a string may allocate, which the child must not
    // do.
    const std::string stdout_target =
        setup.stdout_file ? setup.stdout_file->string() : out_path.string();

    int pipe_fds[2] = {-1, -1};
    if (setup.stdout_reader_gone) {
        // O_CLOEXEC closes the original descriptors at exec, while the copy that dup2 puts on
        // descriptor 1 stays open. The program's writes then meet a pipe without a reader, which
        // means SIGPIPE, or EPIPE if that signal is ignored.
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe failed";
            return {};
        }
        ::close(pipe_fds[0]);  // the reader is gone before anything is written
    }
    // Between fork and exec only async-signal-safe calls.
    const pid_t pid = ::fork();
    // The child leaves through _exit, so it neither runs the test process's exit handlers nor
    // flushes its copied stdio buffers. Code 126 stands for failed preparation and 127 for a
    // failed exec.
    if (pid == 0) {
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        // Soft and hard limit are set to the same value, so an unprivileged program cannot raise
        // it again. The limit also holds for the standard error capture, which is a regular file.
        if (setup.file_size_limit) {
            const rlimit limit{*setup.file_size_limit, *setup.file_size_limit};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
        }
        const int in = ::open("/dev/null", O_RDONLY);
        // There is no O_CREAT, so a stdout_file given in the setup must already exist; otherwise
        // the child ends with 126.
        const int out = setup.stdout_reader_gone
                            ? pipe_fds[1]
                            : ::open(stdout_target.c_str(), O_WRONLY | O_TRUNC);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_TRUNC);
        if (in < 0 || out < 0 || err < 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    // The parent drops its copy of the write end, or each such run would leak a descriptor.
    if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);

    RunResult result;
    if (pid > 0) {
        result.exit_code = wait_for_exit(pid, program, timeout);
    } else {
        ADD_FAILURE() << "cannot start " << program;
    }
    // Read only after the wait, when the child has finished writing. After a failed fork the
    // captures are empty and are still removed.
    if (!setup.stdout_file && !setup.stdout_reader_gone) result.out = read_file(out_path);
    result.err = read_file(err_path);
    std::filesystem::remove(out_path);
    std::filesystem::remove(err_path);
    return result;
}

// The child gets the terminal as standard input too, not /dev/null. There is no timeout: the call
// returns once the terminal side is closed and the child has ended.
RunResult run_on_terminal(const std::filesystem::path& program,
                          const std::vector<std::string>& args, const std::filesystem::path& cwd) {
    std::vector<std::string> argv_text{program.filename().string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    int master = -1;
    // A fixed size of 24 rows by 160 columns keeps output that adapts to the terminal width the
    // same on each machine.
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 160;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) {
        ADD_FAILURE() << "forkpty failed";
        return {};
    }
    if (pid == 0) {
        if (::chdir(cwd.c_str()) != 0) ::_exit(127);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    RunResult result;
    char buf[4096];
    // The output is drained before waitpid, because a terminal buffers only a limited amount: a
    // child blocked on a full buffer would not exit, and the wait would hang.
    while (true) {
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0) {
            result.out.append(buf, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // EIO once the child has closed its side
        }
    }
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal leaves exit_code at its initial -1.
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    return result;
}

std::filesystem::path kaldurcli_path() {
    return KALDURCLI_PATH;
}
std::filesystem::path kaldurcli_emu_path() {
    return KALDURCLI_EMU_PATH;
}

// A file that cannot be opened gives an empty string, not an error. Binary mode keeps line ends as
// they are.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
    const std::string s = read_file(path);
    return std::vector<std::uint8_t>(s.begin(), s.end());
}

void expect_golden(const std::string& name, const std::string& actual) {
    const std::filesystem::path path = std::filesystem::path(KALDUR_GOLDEN_DIR) / name;
    const char* update = std::getenv("KALDUR_UPDATE_GOLDENS");
    // Only the exact value "1" rewrites the golden, and nothing is compared in that case.
    if (update != nullptr && std::string_view(update) == "1") {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << actual;
        return;
    }
    // ASSERT_TRUE leaves just this function on failure; the calling test carries on.
    ASSERT_TRUE(std::filesystem::exists(path)) << "missing golden " << path;
    EXPECT_EQ(read_file(path), actual) << "golden " << name << " differs";
}

tsup::TypicalPackage typical(std::uint32_t header_version) {
    tsup::TypicalPackageOptions o;
    o.header_version = header_version;
    return tsup::typical_package(o);
}

tsup::PackageSpec odd_names_package() {
    using tsup::PackageItem;
    tsup::PackageSpec spec;
    spec.header_version = 0x200;

    // "missing" names a downloadfile for which no item is added below, and UDISK has neither a
    // downloadfile nor a size.
    const std::vector<tsup::SysPartitionEntry> parts = {
        {.name = "boot", .size_sectors = 64, .downloadfile = "boot.fex"},
        {.name = "very_long_name_x", .size_sectors = 32, .downloadfile = "long.fex"},
        {.name = "missing", .size_sectors = 8, .downloadfile = "nothere.fex"},
        {.name = "../../etc", .size_sectors = 8, .downloadfile = "evil.fex"},
        {.name = "UDISK", .size_sectors = 0},
    };
    tsup::MbrSpec mbr;
    mbr.copies = 1;
    // The addresses follow one another from 32768 as if the second entry sat at 32832 (32768 +
    // 64), so "missing" starts at 32832 + 32 = 32864. The second entry has 1 << 32 instead, which
    // fills the high address word, and its 16-character name fills the name field with no room for
    // a terminator.
    mbr.entries = {
        {.name = "boot", .address = 32768, .sectors = 64},
        {.name = "very_long_name_x",
         .classname = "DISKDISKDISK_X",
         .address = 1ull << 32,
         .sectors = 32,
         .ro = 1},
        {.name = "missing", .address = 32864, .sectors = 8},
        {.name = "../../etc", .address = 32872, .sectors = 8},
        {.name = "UDISK", .address = 32880, .sectors = 0},
    };

    tsup::SparseSpec sparse;
    sparse.chunks = {tsup::SparseChunk::raw_data(tsup::pattern_bytes(3, 4096)),
                     tsup::SparseChunk::fill(0x11223344, 2)};

    // Order matters, because one item is changed by index after the list. NAME34 and NAME35 have
    // file names of exactly 34 and 35 characters.
    spec.items = {
        PackageItem::text("COMMON", "SYS_CONFIG000000", "sys_partition.fex",
                          tsup::sys_partition_text(parts)),
        PackageItem::bytes("12345678", "1234567890___MBR", "sunxi_mbr.fex",
                           tsup::build_sunxi_mbr(mbr)),
        PackageItem::bytes("RFSFAT16", tsup::partition_sub_type("boot.fex"), "boot.fex",
                           tsup::build_sparse_image(sparse)),
        PackageItem::bytes("12345678", tsup::partition_sub_type("long.fex"), "long.fex",
                           tsup::pattern_bytes(4, 3000)),
        PackageItem::bytes("RFSFAT16", tsup::partition_sub_type("evil.fex"), "evil.fex",
                           tsup::to_bytes("evil")),
        PackageItem::bytes("COMMON", "NAME34", "abcdefghijklmnopqrstuvwxyz01234567",
                           tsup::to_bytes("34")),
        PackageItem::bytes("COMMON", "NAME35", "abcdefghijklmnopqrstuvwxyz012345678",
                           tsup::to_bytes("35")),
        PackageItem::bytes(
            "COMMON", "CJK",
            "系统配置文件名称很长很长很长很长很长很长很长很长很长很长很长很长很长很长.fex",
            tsup::pattern_bytes(5, 1536)),
        PackageItem::bytes("COMMON", "SPACES", "a b:c", tsup::to_bytes("abc")),
        PackageItem::bytes("COMMON", "DOTS", "  . .. ", tsup::to_bytes("dots")),
        PackageItem::bytes("COMMON", "ESCAPE", "../../escape.txt", tsup::to_bytes("escape")),
        PackageItem::bytes("COMMON", "WINPATH", "..\\win\\path.txt", tsup::to_bytes("win")),
        PackageItem::bytes("COMMON", "CONTROL", "ctl\x1b[31mred\x07\n.bin",
                           tsup::to_bytes("control")),
        PackageItem::bytes("COMMON", "BADUTF8", "", tsup::to_bytes("bad")),
        PackageItem::bytes("COMMON", "EMPTY", "empty.bin", {}),
        PackageItem::bytes("COMMON", "DUP1", "dup:name", tsup::to_bytes("first")),
        PackageItem::bytes("COMMON", "DUP2", "dup name", tsup::to_bytes("second")),
    };
    // Index 13 is the BADUTF8 item; an item inserted before it shifts the index. The bytes 0xFF
    // and 0xFE cannot occur in UTF-8, so the name goes in as raw bytes, which take the place of
    // filename in the file header.
    spec.items[13].raw_filename = tsup::Bytes{'b', 'a', 'd', 0xFF, 0xFE, '.', 'b', 'i', 'n'};
    return spec;
}

}  // namespace kaldur::clitest
