// The shipped kaldurcli binary run as a process: exit codes, help and version,
// the inspect and unpack reports byte for byte, damaged input, and a scan with
// no device attached.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "cli_test_support.hpp"

namespace kaldur::clitest {
namespace {

namespace items = tsup::items;

// Runs the binary with `cwd` as its working folder, so tests can pass short names such as
// "fw.img". That also keeps the random temporary path out of the reports, which are compared as
// exact text.
RunResult kaldurcli(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
    return run_program(kaldurcli_path(), args, cwd);
}

// Every file below `root`, as relative paths.
std::set<std::string> tree(const std::filesystem::path& root) {
    // Folders are entries too, so "out" and "out/files" appear beside the files in them. The set
    // sorts the names, because directory iteration has no fixed order.
    std::set<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        out.insert(std::filesystem::relative(e.path(), root).string());
    }
    return out;
}

TEST(KaldurcliProcess, VersionAndHelp) {
    TempDir dir;
    for (const std::string flag : {"-V", "--version"}) {
        const RunResult r = kaldurcli({flag}, dir.path());
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, "kaldurcli 0.2.4\n");
        EXPECT_EQ(r.err, "");
    }
    const RunResult main_short = kaldurcli({"-h"}, dir.path());
    EXPECT_EQ(main_short.exit_code, 0);
    expect_golden("help_main_short.txt", main_short.out);
    const RunResult main_long = kaldurcli({"--help"}, dir.path());
    EXPECT_EQ(main_long.exit_code, 0);
    expect_golden("help_main_long.txt", main_long.out);
    // Each subcommand has a golden file for the short form and one for the long form, so a change
    // to any option text means updating both.
    for (const std::string sub : {"scan", "flash", "inspect", "unpack", "convert", "raw", "tui"}) {
        const RunResult s = kaldurcli({sub, "-h"}, dir.path());
        EXPECT_EQ(s.exit_code, 0);
        EXPECT_EQ(s.err, "");
        expect_golden("help_" + sub + "_short.txt", s.out);
        const RunResult l = kaldurcli({sub, "--help"}, dir.path());
        EXPECT_EQ(l.exit_code, 0);
        expect_golden("help_" + sub + "_long.txt", l.out);
    }
    // Asking for help or the version must not create anything in the working folder.
    EXPECT_TRUE(tree(dir.path()).empty());
}

TEST(KaldurcliProcess, CommandLineErrorsExitWithTwoBeforeAnythingRuns) {
    TempDir dir;
    // No fw.img exists in this folder. A command body that started would fail on the missing file
    // with exit code 1, so code 2 shows that the line was refused first.
    const std::vector<std::vector<std::string>> cases = {
        {"frobnicate"},
        {"--frobnicate"},
        {"flash"},
        {"flash", "fw.img", "-b", "256"},
        {"flash", "fw.img", "-P", "x"},
        {"flash", "fw.img", "-V"},
        {"flash", "fw.img", "-V", "yes"},
        {"flash", "fw.img", "-m", "Full_Erase"},
        {"flash", "fw.img", "-a", "sleep"},
        {"--backend", "usb", "scan"},
        {"scan", "-V"},
        {"unpack", "fw.img", "-o"},
        {"convert", "fw.img", "-t", "nand"},
        {"raw", "fw.img"},
    };
    for (const auto& args : cases) {
        const RunResult r = kaldurcli(args, dir.path());
        EXPECT_EQ(r.exit_code, 2) << testing::PrintToString(args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
        // Two newlines in a row mean a blank line between the message and the usage text.
        EXPECT_NE(r.err.find("\n\nUsage: kaldurcli"), std::string::npos) << r.err;
    }
    EXPECT_TRUE(tree(dir.path()).empty());
}

TEST(KaldurcliProcess, NoSubcommandStartsTheTerminalInterface) {
    // Standard input is not a terminal here, so the interface cannot take it.
    TempDir dir;
    for (const auto& args :
         std::vector<std::vector<std::string>>{{}, {"--backend", "libusb"}, {"tui"}}) {
        const RunResult r = kaldurcli(args, dir.path());
        // The code is 1 and not 2: the command line itself was valid, and it is the interface that
        // failed to start.
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
    }
}

TEST(KaldurcliProcess, ConvertAndRawReachTheirCommandBodies) {
    TempDir dir;
    // The input does not exist on purpose. Exit code 1 together with the file's name in the
    // message shows that parsing succeeded and the command went on to look for its input.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"convert", "none.img"}, {"raw", "none.img", "disk.img"}}) {
        const RunResult r = kaldurcli(args, dir.path());
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("none.img"), std::string::npos) << r.err;
    }
}

TEST(KaldurcliProcess, ScanWithNoDeviceAttached) {
    TempDir dir;
    const RunResult r = kaldurcli({"scan", "-l"}, dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Finding nothing is a normal result with code 0. The exact text means this test needs a
    // machine where the scan finds no device.
    EXPECT_EQ(r.out, "Scanning USB devices...\n\nNo devices found.\n");
    EXPECT_EQ(r.err, "");
    expect_golden("scan_none.stdout", r.out);
}

// One package to report on. The name selects the golden files, and the function writes the package
// to the path it is given, so the same list serves both inspect and unpack.
struct ReportCase {
    std::string name;
    std::function<void(const std::filesystem::path&)> write;
};

std::vector<ReportCase> report_cases() {
    return {
        {"v100", [](const auto& p) { typical(0x100).write(p); }},
        {"v200", [](const auto& p) { typical(0x200).write(p); }},
        {"v300", [](const auto& p) { typical(0x300).write(p); }},
        {"no_mbr",
         [](const auto& p) {
             tsup::TypicalPackageOptions o;
             o.include_mbr = false;
             tsup::typical_package(o).write(p);
         }},
        {"bad_mbr",
         [](const auto& p) {
             // Starts from a valid package and swaps just the data of its MBR item. The magic
             // "softw412" differs in its last digit from the "softw411" shown for a good package,
             // so the item is present but its content is not accepted as an MBR.
             tsup::TypicalPackage pkg = typical(0x100);
             tsup::MbrSpec bad;
             bad.magic = "softw412";
             bad.entries = {{.name = "boot", .address = 32768, .sectors = 64}};
             pkg.item(items::kMbr[0], items::kMbr[1])->data = tsup::build_sunxi_mbr(bad);
             pkg.write(p);
         }},
        {"odd_names", [](const auto& p) { tsup::write_package(odd_names_package(), p); }},
    };
}

TEST(KaldurcliProcess, InspectReportsMatchTheGoldens) {
    // Every case runs in a fresh folder, and the trace adds the case name to any failure inside
    // the loop. The package is always called fw.img because the report prints the name it was
    // given.
    for (const ReportCase& c : report_cases()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.write(dir / "fw.img");
        const RunResult r = kaldurcli({"inspect", "fw.img"}, dir.path());
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        expect_golden("inspect_" + c.name + ".stdout", r.out);
    }
}

TEST(KaldurcliProcess, UnpackReportsAndFilesMatch) {
    for (const ReportCase& c : report_cases()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.write(dir / "fw.img");
        const RunResult r = kaldurcli({"unpack", "fw.img", "-o", "out"}, dir.path());
        EXPECT_EQ(r.exit_code, 0) << r.err;
        expect_golden("unpack_" + c.name + ".stdout", r.out);
        // The error stream is compared with a golden file instead of being required empty, since
        // skipped entries are reported there while the exit code stays 0.
        expect_golden("unpack_" + c.name + ".stderr", r.err);
        // Nothing but the package and the output folder, and no temporary leftovers.
        for (const std::string& f : tree(dir.path())) {
            // The rfind call tests for the prefix "out", which covers the folder itself and
            // everything below it.
            EXPECT_TRUE(f == "fw.img" || f.rfind("out", 0) == 0) << f;
            EXPECT_EQ(f.find(".kaldurcli-unpack"), std::string::npos) << f;
        }
    }
}

TEST(KaldurcliProcess, UnpackWritesEachFileAndPartitionImage) {
    TempDir dir;
    const tsup::TypicalPackage pkg = typical(0x300);
    const tsup::BuiltPackage built = pkg.write(dir / "fw.img");
    // Without --output the folder is the stem beside the working folder.
    const RunResult r = kaldurcli({"unpack", "fw.img"}, dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::filesystem::path out = dir / "fw_unpacked";
    const std::vector<std::uint8_t> package = read_bytes(dir / "fw.img");
    for (const tsup::ItemLocation& item : built.items) {
        // The expected bytes are cut from the package as written, from offset up to but not
        // including offset + length, using the positions the builder returned. The check therefore
        // does not rely on the program's own reading of the table.
        const std::vector<std::uint8_t> want(
            package.begin() + static_cast<std::ptrdiff_t>(item.offset),
            package.begin() + static_cast<std::ptrdiff_t>(item.offset + item.length));
        EXPECT_EQ(read_bytes(out / "files" / item.filename), want) << item.filename;
    }
    for (const tsup::TypicalPartition& p : pkg.partitions) {
        const auto image = out / "partitions" / (p.name + ".img");
        // Comparing the two booleans checks both directions: a partition with an image must have a
        // file, and one without must not.
        EXPECT_EQ(std::filesystem::exists(image), p.has_image) << p.name;
        if (p.has_image) {
            EXPECT_EQ(read_bytes(image), p.image) << p.name;
        }
    }
}

TEST(KaldurcliProcess, HostileNamesStayInsideTheOutputFolder) {
    TempDir dir;
    tsup::write_package(odd_names_package(), dir / "fw.img");
    const RunResult r = kaldurcli({"unpack", "fw.img", "-o", "out"}, dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The entire temporary folder is compared, not just "out", so a file written beside the output
    // folder would show up as an extra entry, and a lost one as a missing entry.
    const std::set<std::string> want = {
        "fw.img",
        "out",
        "out/files",
        "out/partitions",
        "out/files/sys_partition.fex",
        "out/files/sunxi_mbr.fex",
        "out/files/boot.fex",
        "out/files/long.fex",
        "out/files/evil.fex",
        "out/files/abcdefghijklmnopqrstuvwxyz01234567",
        "out/files/abcdefghijklmnopqrstuvwxyz012345678",
        "out/files/系统配置文件名称很长很长很长很长很长很长很长很长很长很长很长很长很长很长.fex",
        "out/files/a_b_c",
        "out/files/unnamed.bin",
        "out/files/_.._escape.txt",
        "out/files/_win_path.txt",
        "out/files/ctl_[31mred__.bin",
        "out/files/bad\uFFFD\uFFFD.bin",
        "out/files/empty.bin",
        "out/files/dup_name",
        "out/files/dup_name_1",
        "out/partitions/boot.img",
        "out/partitions/very_long_name_x.img",
        "out/partitions/_.._etc.img",
    };
    EXPECT_EQ(tree(dir.path()), want);
    // Names that sanitise alike each keep their data, in table order.
    EXPECT_EQ(read_file(dir / "out/files/dup_name"), "first");
    EXPECT_EQ(read_file(dir / "out/files/dup_name_1"), "second");
    EXPECT_EQ(read_file(dir / "out/files/empty.bin"), "");
    EXPECT_EQ(read_file(dir / "out/partitions/_.._etc.img"), "evil");
    // No raw control character reaches the console.
    for (const std::string* s : {&r.out, &r.err}) {
        // The cast matters where char is signed: bytes of 0x80 and above, as in UTF-8 names, would
        // be negative and wrongly count as below 0x20. Newline is the one control character
        // allowed.
        for (const char ch : *s)
            EXPECT_FALSE(ch != '\n' && static_cast<unsigned char>(ch) < 0x20) << *s;
    }
}

TEST(KaldurcliProcess, AnExtractionThatFailsLeavesNoFileBehind) {
    TempDir dir;
    tsup::PackageSpec spec;
    spec.items = {
        tsup::PackageItem::bytes("COMMON", "FIRST", "first.bin", tsup::pattern_bytes(1, 5000)),
        tsup::PackageItem::bytes("COMMON", "SECOND", "second.bin", tsup::pattern_bytes(2, 9000)),
    };
    // The complete package is written first just to learn where the second file's data begins. The
    // same spec is then written again, cut 100 bytes into those 9000, so the first file is whole
    // and the second is not.
    const tsup::BuiltPackage built = tsup::write_package(spec, dir / "full.img");
    // Cut the package inside the second file's data.
    spec.truncate_to = built.items[1].offset + 100;
    tsup::write_package(spec, dir / "fw.img");
    // A file of an earlier run under that name goes too: the name must not look extracted.
    std::filesystem::create_directories(dir / "out/files");
    std::ofstream(dir / "out/files/second.bin") << "from before";

    const RunResult r = kaldurcli({"unpack", "fw.img", "-o", "out"}, dir.path());
    // A file that cannot be extracted is skipped with a note on the error stream and does not fail
    // the run; the final count of 1 is what shows the loss.
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("first.bin"), std::string::npos);
    EXPECT_NE(r.err.find("  skip second.bin (Invalid data range: start="), std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("Done: extracted 1 file(s), 0 partition(s) -> out"), std::string::npos)
        << r.out;
    EXPECT_FALSE(std::filesystem::exists(dir / "out/files/second.bin"));
    // The partitions folder is created even when no partition is extracted, so it belongs to the
    // expected tree.
    EXPECT_EQ(tree(dir / "out"), (std::set<std::string>{"files", "partitions", "files/first.bin"}));
}

TEST(KaldurcliProcess, ReportsColourTheirWordsOnATerminal) {
    TempDir dir;
    typical(0x100).write(dir / "fw.img");
    // On a terminal the output carries colour codes, and each line ends in "\r\n" because the
    // terminal layer turns a newline into both characters. That is why these texts differ from the
    // golden files, which come from runs without a terminal.
    const RunResult inspect = run_on_terminal(kaldurcli_path(), {"inspect", "fw.img"}, dir.path());
    EXPECT_EQ(inspect.exit_code, 0);
    for (const std::string part : {
             "\x1b[36mInspecting firmware:\x1b[0m fw.img\r\n\r\n\x1b[36mImage Header\x1b[0m\r\n",
             "\r\n\x1b[36mEmbedded Files\x1b[0m (16 entries)\r\n",
             "  693248\x1b[33m [sparse]\x1b[0m\r\n",
             "\r\n\x1b[36mMBR Partitions\x1b[0m\r\n  Partitions: 5, magic: softw411\r\n",
         }) {
        EXPECT_NE(inspect.out.find(part), std::string::npos) << part << "\n" << inspect.out;
    }
    const RunResult unpack =
        run_on_terminal(kaldurcli_path(), {"unpack", "fw.img", "-o", "out"}, dir.path());
    EXPECT_EQ(unpack.exit_code, 0);
    // The package has five partitions. UDISK has no download file and is skipped, which leaves the
    // 4 counted on the last line.
    for (const std::string part : {
             "\x1b[36mUnpacking firmware:\x1b[0m fw.img -> out\r\n",
             "\x1b[36mEmbedded files\x1b[0m (16 entries)\r\n  \x1b[32m+\x1b[0m fes1.fex ",
             "(24684 bytes)\x1b[33m [sparse]\x1b[0m\r\n",
             "\x1b[36mPartitions\x1b[0m\r\n",
             "  \x1b[31mskip\x1b[0m UDISK (no download file)\r\n",
             "\x1b[32mDone:\x1b[0m extracted 16 file(s), 4 partition(s) -> out\r\n",
         }) {
        EXPECT_NE(unpack.out.find(part), std::string::npos) << part << "\n" << unpack.out;
    }
    const RunResult missing =
        run_on_terminal(kaldurcli_path(), {"inspect", "none.img"}, dir.path());
    EXPECT_EQ(missing.exit_code, 1);
    // Both lines are found in out although they are error messages: on a terminal the two streams
    // arrive together. Just the first line is coloured.
    EXPECT_EQ(
        missing.out,
        "\x1b[31mFirmware file not found: none.img\x1b[0m\r\nError: Firmware file not found\r\n");

    tsup::TypicalPackageOptions o;
    o.include_mbr = false;
    tsup::typical_package(o).write(dir / "nombr.img");
    const RunResult no_mbr =
        run_on_terminal(kaldurcli_path(), {"inspect", "nombr.img"}, dir.path());
    EXPECT_NE(no_mbr.out.find("\r\n  \x1b[33mNo MBR in firmware: "), std::string::npos)
        << no_mbr.out;
}

// One failing run with its complete expected output. Both streams are compared as whole strings,
// so an extra line anywhere fails the case.
struct BadInput {
    std::string name;
    std::function<void(const std::filesystem::path&)> write;  // nothing: no file at all
    std::vector<std::string> args;                            // "fw.img" is the package
    std::string out;
    std::string err;
};

TEST(KaldurcliProcess, BadInputGetsItsMessageAndExitCode) {
    // Builds a writer for a package with the given magic. The inner function keeps its own copy of
    // the text, since it is called long after this one has returned. The text must be at most 8
    // characters, the size of the array it is copied into; shorter text leaves zero bytes at the
    // end.
    auto magic = [](std::string m) {
        return [m](const std::filesystem::path& p) {
            tsup::PackageSpec s;
            std::array<std::uint8_t, 8> bytes{};
            std::copy(m.begin(), m.end(), bytes.begin());
            s.magic = bytes;
            tsup::write_package(s, p);
        };
    };
    auto truncated = [](const std::filesystem::path& p) {
        tsup::PackageSpec s = typical(0x100).spec;
        s.truncate_to = 1500;
        tsup::write_package(s, p);
    };
    auto bad_version = [](const std::filesystem::path& p) {
        tsup::PackageSpec s;
        // 0x400 is 1024 in decimal, which is how the expected message prints it.
        s.header_version = 0x400;
        tsup::write_package(s, p);
    };
    // The expected out shows how far each run got. The heading appears once the input file has
    // been found, so a missing file leaves out empty, while an encrypted or cut package fails
    // after the heading. For "fw.img/out" the output folder cannot be made below a regular file,
    // and that error comes before the heading is printed.
    const std::vector<BadInput> cases = {
        {"missing inspect",
         nullptr,
         {"inspect", "fw.img"},
         "",
         "Firmware file not found: fw.img\nError: Firmware file not found\n"},
        {"missing unpack",
         nullptr,
         {"unpack", "fw.img"},
         "",
         "Firmware file not found: fw.img\nError: Firmware file not found\n"},
        {"encrypted inspect",
         magic("ENCRYPTD"),
         {"inspect", "fw.img"},
         "Inspecting firmware: fw.img\n",
         "Error: Encrypted firmware not supported\n"},
        {"truncated inspect",
         truncated,
         {"inspect", "fw.img"},
         "Inspecting firmware: fw.img\n",
         "Error: Parse error: File header table exceeds firmware size\n"},
        {"unknown header version",
         bad_version,
         {"inspect", "fw.img"},
         "Inspecting firmware: fw.img\n",
         "Error: Unknown header version: 1024\n"},
        {"encrypted unpack",
         magic("ENCRYPTD"),
         {"unpack", "fw.img", "-o", "out"},
         "Unpacking firmware: fw.img -> out\n",
         "Error: Encrypted firmware not supported\n"},
        {"output under a file",
         magic("IMAGEWTY"),
         {"unpack", "fw.img", "-o", "fw.img/out"},
         "",
         "Error: Not a directory (os error 20)\n"},
        {"empty file",
         [](const auto& p) { std::ofstream(p).flush(); },
         {"inspect", "fw.img"},
         "Inspecting firmware: fw.img\n",
         "Error: IO error: failed to fill whole buffer\n\nCaused by:\n    failed to fill whole "
         "buffer\n"},
    };
    for (const BadInput& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // A case with nullptr holds an empty function, and calling that would throw, so it is
        // skipped and the folder stays without a package.
        if (c.write) c.write(dir / "fw.img");
        const RunResult r = kaldurcli(c.args, dir.path());
        // Every failure here happens after the command line was accepted, so the code is 1; code 2
        // is kept for command line errors.
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

}  // namespace
}  // namespace kaldur::clitest
