// Running the built programs as processes, scratch folders, golden files and
// the builder packages the command-line tests share.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "package_builder.hpp"
#include "temp_dir.hpp"

namespace kaldur::clitest {

namespace tsup = q880::testsupport;

using q880::testsupport::TempDir;

struct RunResult {
    int exit_code = -1;  // -1: killed or did not start
    std::string out;
    std::string err;
};

// Runs `program` with `args` in `cwd`, standard input empty, and waits (killing
// it after `timeout`).
RunResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::filesystem::path& cwd,
                      std::chrono::seconds timeout = std::chrono::seconds(60));

// What a child gets beyond run_program's defaults.
struct ChildSetup {
    // A file-size limit (RLIMIT_FSIZE, bytes), as `ulimit -f` sets it.
    std::optional<std::uint64_t> file_size_limit;
    // Standard output opened here instead of captured (`out` stays empty): /dev/full, say.
    std::optional<std::filesystem::path> stdout_file;
    // Standard output a pipe whose reader has gone.
    bool stdout_reader_gone = false;
};

// run_program with `setup` applied to the child.
RunResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::filesystem::path& cwd, const ChildSetup& setup,
                      std::chrono::seconds timeout = std::chrono::seconds(60));

// The same with standard output and standard error on one pseudo terminal;
// `out` gets everything the terminal showed (line ends as "\r\n").
RunResult run_on_terminal(const std::filesystem::path& program,
                          const std::vector<std::string>& args, const std::filesystem::path& cwd);

std::filesystem::path kaldurcli_path();
std::filesystem::path kaldurcli_emu_path();

std::string read_file(const std::filesystem::path& path);
std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path);

// Compares `actual` with the golden file `name`; with KALDUR_UPDATE_GOLDENS=1
// in the test's environment the golden is (re)written instead.
void expect_golden(const std::string& name, const std::string& actual);

// Builder packages of the reports.
tsup::TypicalPackage typical(std::uint32_t header_version);
// Embedded files with long, CJK and hostile names, and an MBR whose entries
// exercise the columns (a 4 GiB address, a read-only entry, a long name).
tsup::PackageSpec odd_names_package();

}  // namespace kaldur::clitest
