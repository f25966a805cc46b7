// The command line and the report helpers, in-process.
#include <gtest/gtest.h>

#include "cli.hpp"
#include "commands/console_out.hpp"
#include "commands/inspect.hpp"
#include "commands/run.hpp"
#include "commands/unpack.hpp"

namespace kaldur {
namespace {

// Puts the program name in front, because parse_cli expects it as the first element, so the tests
// list just what a user would type after it. The vector is taken by value, so the insert changes a
// private copy. The result holds either a Cli or a CliExit with code, out and err, which lets a
// test inspect a refusal without the process ending.
tl::expected<Cli, CliExit> parse(std::vector<std::string> args) {
    args.insert(args.begin(), "kaldurcli");
    return parse_cli(args);
}

TEST(CliParse, NoArgumentsMeansTheTerminalInterfaceWithDefaults) {
    const auto cli = parse({});
    ASSERT_TRUE(cli);
    EXPECT_FALSE(cli->command.has_value());
    EXPECT_FALSE(cli->verbose);
    EXPECT_EQ(cli->backend, UsbBackend::Auto);

    // A global option alone does not count as a command: the optional stays empty, and the backend
    // is still recorded.
    const auto only_backend = parse({"--backend", "libusb"});
    ASSERT_TRUE(only_backend);
    EXPECT_FALSE(only_backend->command.has_value());
    EXPECT_EQ(only_backend->backend, UsbBackend::Libusb);
}

TEST(CliParse, FlashAsTheDesktopProgramWritesIt) {
    const auto cli = parse({"--backend", "winusb", "flash", "-b", "0", "-P", "7", "-m", "partition",
                            "-p", "bootA", "-V", "false", "-a", "poweroff", "C:/fw/a b.img"});
    ASSERT_TRUE(cli) << cli.error().err;
    EXPECT_EQ(cli->backend, UsbBackend::Winusb);
    // std::get throws if another subcommand was parsed, so this line also checks which one was
    // chosen. The reference points into cli, which has to stay alive while f is used.
    const auto& f = std::get<FlashArgs>(*cli->command);
    EXPECT_EQ(f.firmware, "C:/fw/a b.img");
    // Bus 0 is a real value, so it is compared as a filled optional; a parser that treated 0 as
    // "not given" would fail here.
    EXPECT_EQ(f.bus, std::optional<std::uint8_t>(0));
    EXPECT_EQ(f.port, std::optional<std::uint8_t>(7));
    EXPECT_FALSE(f.verify);
    EXPECT_EQ(f.mode, FlashMode::Partition);
    EXPECT_EQ(f.partitions, (std::optional<std::vector<std::string>>{{"bootA"}}));
    EXPECT_EQ(f.post_action, PostAction::Poweroff);

    const auto defaults = parse({"flash", "fw.img"});
    ASSERT_TRUE(defaults);
    const auto& d = std::get<FlashArgs>(*defaults->command);
    EXPECT_TRUE(d.verify);
    EXPECT_EQ(d.mode, FlashMode::FullErase);
    EXPECT_EQ(d.post_action, PostAction::Reboot);
    // Each optional converts to true when it holds something, whatever the value, so this asserts
    // that none of the three was filled in by default.
    EXPECT_FALSE(d.bus || d.port || d.partitions);
}

TEST(CliParse, GlobalOptionsMayFollowTheSubcommand) {
    // The same request in three spellings: globals before the subcommand, globals after it, and
    // long forms with "=" in one of them. All must give the same Cli.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--backend", "libusb", "-v", "scan", "-l"},
             {"scan", "-l", "--backend", "libusb", "-v"},
             {"scan", "--verbose", "--backend=libusb", "--detailed"},
         }) {
        const auto cli = parse(args);
        ASSERT_TRUE(cli) << cli.error().err;
        EXPECT_EQ(cli->backend, UsbBackend::Libusb);
        EXPECT_TRUE(cli->verbose);
        EXPECT_TRUE(std::get<ScanArgs>(*cli->command).detailed);
    }
    // After the subcommand wins over before it.
    const auto both = parse({"--backend", "winusb", "scan", "--backend", "libusb"});
    // Giving the option once on each side of the subcommand is accepted, whereas repeating -b
    // within flash is an error in the table further down.
    ASSERT_TRUE(both);
    EXPECT_EQ(both->backend, UsbBackend::Libusb);
}

TEST(CliParse, PartitionListKeepsEveryPieceAsWritten) {
    // An omitted option stays nullopt, which keeps "no list given" apart from a list holding one
    // empty name, the result for "" below.
    EXPECT_EQ(split_partition_list(std::nullopt), std::nullopt);
    // Pieces are neither dropped nor trimmed: two commas always mean three pieces, so "a,,b" keeps
    // an empty one in the middle and " a , b" keeps its spaces.
    EXPECT_EQ(split_partition_list("a,,b"),
              (std::optional<std::vector<std::string>>{{"a", "", "b"}}));
    EXPECT_EQ(split_partition_list(" a , b"),
              (std::optional<std::vector<std::string>>{{" a ", " b"}}));
    EXPECT_EQ(split_partition_list(""), (std::optional<std::vector<std::string>>{{""}}));
    const auto cli = parse({"flash", "-p", "a,,b", "x.img"});
    ASSERT_TRUE(cli);
    EXPECT_EQ(std::get<FlashArgs>(*cli->command).partitions,
              (std::optional<std::vector<std::string>>{{"a", "", "b"}}));
}

TEST(CliParse, ConvertAndRawDefaultsAndValues) {
    const auto c = parse({"convert", "fw.img"});
    ASSERT_TRUE(c);
    const auto& ca = std::get<ConvertArgs>(*c->command);
    EXPECT_EQ(ca.target, ConvertTarget::Emmc);
    EXPECT_EQ(ca.nor_size, 16u);
    EXPECT_EQ(ca.storage_size, "auto");
    EXPECT_EQ(ca.secure, SecureMode::Auto);
    EXPECT_FALSE(ca.output || ca.logic_offset || ca.uboot_start);

    // The offset is 2^64 - 1, the largest value a 64-bit unsigned integer holds, written with a
    // leading plus that must be accepted. One more, 18446744073709551616, is refused in the error
    // table.
    const auto c2 = parse({"convert", "fw.img", "-t", "spinor", "-o", "out.bin", "--logic-offset",
                           "+18446744073709551615", "--uboot-start", "128", "--nor-size", "32",
                           "--storage-size", "8GB", "--secure", "disabled"});
    ASSERT_TRUE(c2) << c2.error().err;
    const auto& cb = std::get<ConvertArgs>(*c2->command);
    EXPECT_EQ(cb.target, ConvertTarget::Spinor);
    EXPECT_EQ(cb.output, std::filesystem::path("out.bin"));
    EXPECT_EQ(cb.logic_offset, std::optional<std::uint64_t>(18446744073709551615ull));
    EXPECT_EQ(cb.uboot_start, std::optional<std::uint64_t>(128));
    EXPECT_EQ(cb.nor_size, 32u);
    EXPECT_EQ(cb.storage_size, "8GB");
    EXPECT_EQ(cb.secure, SecureMode::Disabled);

    const auto r = parse({"raw", "boot.img", "disk.img"});
    ASSERT_TRUE(r);
    const auto& ra = std::get<RawArgs>(*r->command);
    EXPECT_EQ(ra.firmware, "boot.img");
    EXPECT_EQ(ra.image, "disk.img");
    EXPECT_EQ(ra.mode, RawMode::LogicOffset);
    EXPECT_EQ(ra.storage, RawStorage::Sdmmc);

    // Here all options come before the two positional arguments, which are told apart by order
    // alone: firmware first, then image.
    const auto r2 = parse({"raw", "--mode", "command", "--storage", "nor", "-b", "3", "-P", "4",
                           "--logic-offset", "0", "boot.img", "disk.img"});
    ASSERT_TRUE(r2) << r2.error().err;
    const auto& rb = std::get<RawArgs>(*r2->command);
    EXPECT_EQ(rb.mode, RawMode::Command);
    EXPECT_EQ(rb.storage, RawStorage::Nor);
    EXPECT_EQ(rb.bus, std::optional<std::uint8_t>(3));
    EXPECT_EQ(rb.port, std::optional<std::uint8_t>(4));
    // As with the bus, an explicit 0 must arrive as a present value and not as an absent option.
    EXPECT_EQ(rb.logic_offset, std::optional<std::uint64_t>(0));

    const auto t = parse({"tui"});
    ASSERT_TRUE(t);
    // Naming the interface fills the command with TuiArgs, while an empty command line leaves the
    // optional empty. Code that starts the interface has to handle both forms.
    EXPECT_TRUE(std::holds_alternative<TuiArgs>(*t->command));
}

// One refused command line and the piece of the message that identifies the reason. The piece is
// searched for as a substring, so the wording around it is free to change.
struct BadLine {
    std::vector<std::string> args;
    std::string must_contain;
};

TEST(CliParse, EveryCommandLineErrorEndsWithCodeTwoAndAUsageLine) {
    // The rows cover unknown names, missing positionals, missing values, bad numbers and values
    // outside a fixed set. Matching is case-sensitive: "TRUE", "FULL_ERASE" and "LIBUSB" are all
    // refused. The scan row with -V shows that the version flag is not accepted after a
    // subcommand, unlike --backend and -v.
    const std::vector<BadLine> cases = {
        {{"frobnicate"}, "unrecognized subcommand 'frobnicate'"},
        {{"--frobnicate"}, "unexpected argument '--frobnicate'"},
        {{"scan", "--frobnicate"}, "unexpected argument '--frobnicate'"},
        {{"scan", "-V"}, "unexpected argument '-V'"},
        {{"scan", "extra"}, "unexpected argument 'extra'"},
        {{"flash"}, "<FIRMWARE>"},
        {{"raw", "boot.img"}, "<IMAGE>"},
        {{"flash", "-b", "256", "x"}, "256 is not in 0..=255"},
        {{"flash", "-P", "-1", "x"}, "--port <PORT>"},
        {{"flash", "-b", "12a", "x"}, "invalid digit found in string"},
        {{"flash", "x", "-V"}, "a value is required for '--verify <VERIFY>'"},
        {{"flash", "x", "-V", "yes"}, "[possible values: true, false]"},
        {{"flash", "x", "-V", "TRUE"}, "[possible values: true, false]"},
        {{"flash", "x", "-m", "FULL_ERASE"}, "Invalid flash mode: FULL_ERASE"},
        {{"flash", "x", "-a", "halt"}, "Invalid post-flash action: halt"},
        {{"flash", "x", "-b", "1", "-b", "2"}, "cannot be used multiple times"},
        {{"--backend", "usb"}, "[possible values: auto, libusb, winusb]"},
        {{"scan", "--backend", "LIBUSB"}, "[possible values: auto, libusb, winusb]"},
        {{"convert", "x", "-t", "sd"}, "[possible values: spinor, sdcard, emmc, sdnand, ufs]"},
        {{"convert", "x", "--secure", "on"}, "[possible values: auto, enabled, disabled]"},
        {{"convert", "x", "--nor-size", "-1"}, "invalid digit found in string"},
        {{"convert", "x", "--logic-offset", "18446744073709551616"},
         "number too large to fit in target type"},
        {{"raw", "a", "b", "--mode", "dd"}, "[possible values: command, logic-offset]"},
        {{"raw", "a", "b", "--storage", "emmc"}, "[possible values: sdmmc, ufs, nor]"},
        {{"inspect", ""}, "a value is required for '<FIRMWARE>'"},
        {{"tui", "now"}, "unexpected argument 'now'"},
    };
    for (const BadLine& c : cases) {
        const auto cli = parse(c.args);
        // This has to be an ASSERT, since the lines below read cli.error(), which exists just when
        // parsing failed.
        ASSERT_FALSE(cli) << testing::PrintToString(c.args);
        EXPECT_EQ(cli.error().code, 2) << testing::PrintToString(c.args);
        EXPECT_TRUE(cli.error().out.empty());
        EXPECT_NE(cli.error().err.find(c.must_contain), std::string::npos) << cli.error().err;
        // rfind with position 0 can match at the very start and nowhere else, so this is a prefix
        // test. The newline in the next search makes the usage text begin its own line.
        EXPECT_EQ(cli.error().err.rfind("error: ", 0), 0u) << cli.error().err;
        EXPECT_NE(cli.error().err.find("\nUsage: kaldurcli"), std::string::npos) << cli.error().err;
    }
}

// Help and version come back through the error side too, but with code 0 and their text in out, so
// a caller can end the same way for them as for a bad command line.
TEST(CliParse, HelpAndVersionEndWithCodeZero) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-V"}, {"--version"}, {"--backend", "libusb", "-V"}}) {
        const auto cli = parse(args);
        ASSERT_FALSE(cli);
        EXPECT_EQ(cli.error().code, 0);
        EXPECT_EQ(cli.error().out, "kaldurcli 0.2.4\n");
        EXPECT_TRUE(cli.error().err.empty());
    }
    // In the last row 999 is outside 0..=255, yet the result is help with code 0: a help flag seen
    // first ends parsing before the later value is checked.
    for (const auto& args : std::vector<std::vector<std::string>>{{"-h"},
                                                                  {"--help"},
                                                                  {"flash", "-h"},
                                                                  {"flash", "--help"},
                                                                  {"raw", "--help"},
                                                                  {"flash", "-h", "-b", "999"}}) {
        const auto cli = parse(args);
        ASSERT_FALSE(cli);
        EXPECT_EQ(cli.error().code, 0) << cli.error().err;
        EXPECT_FALSE(cli.error().out.empty());
    }
    // The subcommand's own help, the per-value texts only in the long form.
    const std::string flash_short = parse({"flash", "-h"}).error().out;
    EXPECT_EQ(flash_short.rfind(
                  "Flash firmware to device\n\nUsage: kaldurcli flash [OPTIONS] <FIRMWARE>\n", 0),
              0u);
    EXPECT_NE(flash_short.find("-V, --verify <VERIFY>"), std::string::npos);
    // Inside flash, -V means --verify and takes a value, so the version option must not be listed
    // there as well.
    EXPECT_EQ(flash_short.find("--version"), std::string::npos);
    EXPECT_EQ(flash_short.find("Force libusb backend"), std::string::npos);
    EXPECT_NE(parse({"flash", "--help"}).error().out.find("- libusb: Force libusb backend"),
              std::string::npos);
}

TEST(Entry, ARefusedBackendIsOnlyAWarning) {
    testing::internal::CaptureStderr();
    apply_usb_backend(static_cast<UsbBackend>(3));
    // Fetching the text also ends the capture. It happens before the comparison, so the later call
    // that sets Auto cannot add to the text being checked.
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Warning: failed to set USB backend: Invalid parameter\n");
    apply_usb_backend(UsbBackend::Auto);
}

TEST(Entry, ProgramErrorReportWithCauses) {
    EXPECT_EQ(format_program_error(ProgramError("Firmware file not found")),
              "Error: Firmware file not found\n");
    // Each cause gets its own line, indented by four spaces, under "Caused by:". With no causes
    // the whole block is left out, as the case above shows.
    EXPECT_EQ(format_program_error(ProgramError("IO error: boom", {"boom", "deeper"})),
              "Error: IO error: boom\n\nCaused by:\n    boom\n    deeper\n");
}

TEST(ReportCells, FormatSize) {
    // The unit is picked from the exact byte count before rounding. 1048575 is one short of 1 MB,
    // so it stays in KB, where 1023.999 rounds to "1024.0 KB"; 1073741823 gives "1024.00 MB" for
    // the same reason. KB shows one decimal, MB and GB two.
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {0, "0 B"},
        {512, "512 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048575, "1024.0 KB"},
        {3145728, "3.00 MB"},
        {1073741823, "1024.00 MB"},
        {1073741824, "1.00 GB"},
        {5368709120ull, "5.00 GB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(format_size(bytes), text) << bytes;
}

TEST(ReportCells, TruncateWithEllipsisCountsCharacters) {
    const std::string s34(34, 'a');
    EXPECT_EQ(truncate_with_ellipsis(s34, 34), s34);
    // The ellipsis counts towards the limit: 35 characters cut to 34 leave 33 letters plus "…".
    // Text of exactly 34 is returned unchanged.
    EXPECT_EQ(truncate_with_ellipsis(s34 + "b", 34), std::string(33, 'a') + "…");
    EXPECT_EQ(truncate_with_ellipsis("abc", 0), "");
    EXPECT_EQ(truncate_with_ellipsis("abc", 1), "…");
    // Each of these characters takes three bytes in UTF-8, so a byte count would cut this 12-byte
    // text although it has just four characters.
    EXPECT_EQ(truncate_with_ellipsis("固件固件", 4), "固件固件");
    EXPECT_EQ(truncate_with_ellipsis("固件固件固", 4), "固件固…");
    // Padding also counts characters, not bytes or screen columns: two characters need two spaces
    // to reach 4.
    EXPECT_EQ(report::pad_right("固件", 4), "固件  ");
}

TEST(Unpack, SanitizeFileName) {
    // Separators, reserved characters and control characters each become one underscore, while
    // spaces and dots are stripped from both ends. So "../../escape.txt" loses its leading dots
    // and becomes "_.._escape.txt", a single name with no path in it. Bytes that are not valid
    // UTF-8 turn into U+FFFD. A name made of dots and spaces alone comes out empty, so callers
    // must be ready for that.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a b:c", "a_b_c"},
        {"  . .. ", ""},
        {"..", ""},
        {"../../escape.txt", "_.._escape.txt"},
        {"..\\win\\path.txt", "_win_path.txt"},
        {"x/y\\z", "x_y_z"},
        {"\"*:<>?|", "_______"},
        {"tab\there", "tab_here"},
        {"c1\u0085x\u009fy", "c1_x_y"},
        {"del\x7f", "del_"},
        {"\u3000全角空白\u3000", "全角空白"},
        {" .name. ", "name"},
        {"a. ", "a"},
        {"x\x01", "x_"},
        {"rootfs.fex", "rootfs.fex"},
        {"bad\xff.bin", "bad\uFFFD.bin"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_file_name(in), out) << in;
}

TEST(Unpack, DefaultFolderIsTheStemBesideTheWorkingFolder) {
    EXPECT_EQ(default_unpack_dir("fw.img"), "fw_unpacked");
    // The parent folders are dropped and just the last extension is removed, so "fw.tar.gz" keeps
    // ".tar".
    EXPECT_EQ(default_unpack_dir("/x/y/fw.tar.gz"), "fw.tar_unpacked");
    EXPECT_EQ(default_unpack_dir("../fw"), "fw_unpacked");
    // A leading dot does not start an extension, so the whole name is the stem. Names that give no
    // usable stem, such as "..", "/" or invalid UTF-8, fall back to "firmware".
    EXPECT_EQ(default_unpack_dir(".img"), ".img_unpacked");
    EXPECT_EQ(default_unpack_dir("dir/"), "dir_unpacked");
    EXPECT_EQ(default_unpack_dir(".."), "firmware_unpacked");
    EXPECT_EQ(default_unpack_dir("/"), "firmware_unpacked");
    EXPECT_EQ(default_unpack_dir("bad\xff.img"), "firmware_unpacked");
}

TEST(Report, DisplayTextNeutralisesControlCharacters) {
    // Each control character is replaced one for one, including newline, U+0085 and DEL. Without
    // its escape byte, "[31m" is just printed text and cannot change the terminal's colour.
    EXPECT_EQ(report::display_text("a\x1b[31mb\nc\u0085d\x7f"), "a\uFFFD[31mb\uFFFDc\uFFFDd\uFFFD");
    EXPECT_EQ(report::display_text("固件 ok"), "固件 ok");
}

}  // namespace
}  // namespace kaldur
