// The steps every target shares: output names, the refusal to overwrite the
// input, storage sizes, opening the package, and the result line.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "commands/convert.hpp"
#include "convert_fixture.hpp"

namespace kaldur::test {
namespace {

TEST(ConvertSteps, DefaultOutputNames) {
    struct Case {
        std::string firmware;
        ConvertTarget target;
        std::string output;
    };
    // The folder is kept and the last extension alone is dropped, so a.b.img keeps "a.b". A
    // leading dot starts no extension, which leaves ".hidden" whole. Spinor has its own suffix;
    // the other four targets share one.
    const std::vector<Case> cases = {
        {"/fw/update.img", ConvertTarget::Emmc, "/fw/update_programmer.bin"},
        {"/fw/update.img", ConvertTarget::Spinor, "/fw/update_full_img.bin"},
        {"fw/a.b.img", ConvertTarget::Ufs, "fw/a.b_programmer.bin"},
        {".hidden", ConvertTarget::Sdcard, ".hidden_programmer.bin"},
        {"noext", ConvertTarget::Sdnand, "noext_programmer.bin"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(default_output_path(c.firmware, c.target), std::filesystem::path(c.output))
            << c.firmware;
    }
}

TEST(ConvertSteps, StorageSizes) {
    struct Case {
        std::string text;
        std::optional<std::uint64_t> bytes;  // nullopt with empty error: automatic
        std::string error;
    };
    // Units are powers of 1024: 8 x 1024^3 is 8589934592. The last two rows meet the same limit by
    // different ways: 18446744073709551616 is 2^64 and does not fit as a number, so it is invalid;
    // 17179869184 is 2^34 and fits, but times 2^30 it reaches 2^64 and is reported as an overflow.
    // "0" is a real size of zero, not automatic.
    const std::vector<Case> cases = {
        {"auto", std::nullopt, ""},
        {"AUTO", std::nullopt, ""},
        {"", std::nullopt, ""},
        {"  \t", std::nullopt, ""},
        {"8GB", 8589934592ULL, ""},
        {"8 gb", 8589934592ULL, ""},
        {"8g", 8589934592ULL, ""},
        {"512MB", 536870912ULL, ""},
        {"4096", 4096, ""},
        {" +2k ", 2048, ""},
        {"0", 0, ""},
        {"1.5gb", std::nullopt, "Invalid storage size: 1.5gb"},
        {"gb", std::nullopt, "Invalid storage size: gb"},
        {"-8g", std::nullopt, "Invalid storage size: -8g"},
        {"+", std::nullopt, "Invalid storage size: +"},
        {"-", std::nullopt, "Invalid storage size: -"},
        {"8tb", std::nullopt, "Invalid storage size: 8tb"},
        {"18446744073709551616", std::nullopt, "Invalid storage size: 18446744073709551616"},
        {"17179869184g", std::nullopt, "Storage size overflows u64: 17179869184g"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_storage_size(c.text);
        if (!c.error.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        } else {
            ASSERT_TRUE(r) << r.error();
            // Two layers are checked: the parse has succeeded, and the value inside may still be
            // nullopt, meaning automatic. An expected nullopt therefore differs from a failed
            // parse.
            EXPECT_EQ(*r, c.bytes);
        }
    }
}

// Adds nothing to the fixture; it just gives these tests a suite name of their own.
class ConvertPaths : public ConvertFixture {};

// Names one file in several ways and expects the same refusal for each. Comparing path text would
// miss the symlink, the hard link and the relative name, so the check has to look at the file
// behind the path.
TEST_F(ConvertPaths, OutputThatIsTheInputIsRefused) {
    tsup::TypicalPackageOptions po;
    po.partitions = {};
    const auto firmware = write(tsup::typical_package(po).spec);
    // Kept for the last line of the test: an output opened too early would truncate the input even
    // though the call then reports an error.
    const Bytes before = read_file(firmware);
    std::filesystem::create_symlink(firmware, dir_ / "link.img");
    std::filesystem::create_hard_link(firmware, dir_ / "hard.img");
    std::filesystem::create_directory(dir_ / "sub");

    // Relative paths below are taken from a sub folder; the guard goes back.
    struct CwdGuard {
        // The current folder belongs to the whole process, so later tests depend on this being put
        // back. The destructor also runs when an ASSERT leaves the test early. The guard must
        // exist before the folder changes, since it saves the path on construction.
        std::filesystem::path saved = std::filesystem::current_path();
        ~CwdGuard() { std::filesystem::current_path(saved); }
    } guard;
    std::filesystem::current_path(dir_.path() / "sub");
    struct Case {
        const char* name;
        std::filesystem::path output;
    };
    const std::vector<Case> cases = {
        {"same path", firmware},
        {"relative", "../fw.img"},
        {"through a dot", dir_.path() / "." / "fw.img"},
        {"symlink", dir_.path() / "link.img"},
        {"hard link", dir_.path() / "hard.img"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One target for each of the two output name forms.
        for (ConvertTarget t : {ConvertTarget::Emmc, ConvertTarget::Spinor}) {
            ConvertOptions o;
            o.firmware = firmware;
            o.output = c.output;
            o.target = t;
            auto r = convert_firmware(o);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), "Output path must differ from the input firmware path");
        }
    }
    // The same file named from the other side.
    ConvertOptions o;
    o.firmware = "../fw.img";
    o.output = firmware;
    auto r = convert_firmware(o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Output path must differ from the input firmware path");
    EXPECT_EQ(read_file(firmware), before);
}

// Reuses one options object and leaves output unset until the last step, so the converter has to
// derive the name itself. That is why convert_firmware is called directly: the fixture's convert
// would fill in out.bin.
TEST_F(ConvertPaths, InputChecksAndDefaultOutput) {
    ConvertOptions o;
    o.firmware = dir_ / "missing.img";
    auto r = convert_firmware(o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              fmt::format("Firmware file not found: {}", (dir_ / "missing.img").string()));

    // An existing folder is refused with the same text as a missing file, so existence alone is
    // not enough.
    o.firmware = dir_.path();
    r = convert_firmware(o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fmt::format("Firmware file not found: {}", dir_.path().string()));

    // Pattern bytes that are no plain package are reported as encrypted firmware, not as damaged.
    write_file(dir_ / "plain.img", tsup::pattern_bytes(5, 4096));
    o.firmware = dir_ / "plain.img";
    r = convert_firmware(o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to load firmware: Encrypted firmware not supported");

    tsup::TypicalPackageOptions po;
    po.partitions = {};
    // The name matters here: update.img leads to update_programmer.bin next to it.
    o.firmware = write(tsup::typical_package(po).spec, "update.img");
    r = convert_firmware(o);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->output, dir_ / "update_programmer.bin");
    EXPECT_EQ(r->size, std::filesystem::file_size(dir_ / "update_programmer.bin"));

    // The parent folder does not exist, and the converter is expected to report that rather than
    // create it. The message ends with the POSIX text and number of ENOENT.
    o.output = dir_ / "no-such-dir" / "out.bin";
    r = convert_firmware(o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              fmt::format("Failed to create output file {}: No such file or directory (os error 2)",
                          o.output->string()));
}

// The flash run's refusal of overlapping partitions holds for a conversion too,
// for every target, before an output is made; partitions it does not place (no
// image in the package) do not count.
TEST_F(ConvertPaths, OverlappingPartitionsAreRefused) {
    tsup::TypicalPackageOptions po;
    po.start_sectors = {{"boot", 33792}};  // where env starts
    const auto firmware = write(tsup::typical_package(po).spec);
    for (ConvertTarget t : {ConvertTarget::Emmc, ConvertTarget::Spinor}) {
        SCOPED_TRACE(to_string(t));
        ConvertOptions o;
        o.firmware = firmware;
        o.output = dir_ / "out.bin";
        o.target = t;
        auto r = convert_firmware(o);
        ASSERT_FALSE(r);
        // Ranges are inclusive: env's 256 sectors run from 33792 to 34047, boot's 512 from 33792
        // to 34303. The order of the two names is part of the expected text.
        EXPECT_EQ(r.error(),
                  "Partition env (sectors 33792-34047) overlaps partition boot (sectors "
                  "33792-34303)");
        // The refusal has to come before the output is opened; otherwise an empty or partial file
        // would remain.
        EXPECT_FALSE(std::filesystem::exists(dir_ / "out.bin"));
    }

    tsup::TypicalPackage without_env = tsup::typical_package(po);
    // boot keeps its moved start, so the partition table still overlaps. Only the missing env
    // image makes this conversion pass.
    without_env.remove_item(tsup::items::kPartitionMainType, tsup::partition_sub_type("env.fex"));
    ConvertOptions o;
    o.firmware = write(without_env.spec, "no-env.img");
    o.output = dir_ / "out.bin";
    auto r = convert_firmware(o);
    ASSERT_TRUE(r) << r.error();
}

// Standard output of this process into a file for the length of a call.
class StdoutCapture {
  public:
    StdoutCapture() : file_(std::tmpfile()) {
        // Empties the stdio buffer while stdout still points to its old place; otherwise earlier
        // text would end up in the capture.
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(::fileno(file_), STDOUT_FILENO);
    }
    ~StdoutCapture() {
        restore();
        std::fclose(file_);
    }
    std::string text() {
        // Ends the capture, so anything printed after the first call goes to the real stdout. The
        // flush inside restore is what brings buffered text into the file before it is read.
        restore();
        std::rewind(file_);
        std::string out;
        // c is an int so that a 0xFF byte stays distinct from EOF.
        for (int c = 0; (c = std::fgetc(file_)) != EOF;) out.push_back(static_cast<char>(c));
        return out;
    }

  private:
    // Flushes before switching back, or captured text still in the buffer would go to the real
    // stdout. Setting saved_ to -1 makes a second call harmless, which the destructor relies on
    // after text().
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    std::FILE* file_;
    int saved_ = -1;
};

TEST_F(ConvertPaths, ResultLineAndErrors) {
    tsup::TypicalPackageOptions po;
    po.partitions = {};
    ConvertArgs args;
    args.firmware = write(tsup::typical_package(po).spec);
    args.output = dir_ / "image.bin";
    std::string printed;
    {
        StdoutCapture capture;
        ASSERT_TRUE(run_convert(args));
        printed = capture.text();
    }
    // The expected size is 20971520 + 65536 = 21037056 bytes.
    EXPECT_EQ(printed, fmt::format("Converted firmware: {} bytes -> {}\n", 40960 * 512 + 65536,
                                   args.output->string()));

    args.output = args.firmware;
    StdoutCapture capture;
    auto r = run_convert(args);
    // Nothing may be printed on failure; the error travels in the return value. Reading the text
    // here also restores stdout before the assertion below can report.
    EXPECT_EQ(capture.text(), "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Output path must differ from the input firmware path");
}

TEST(ConvertValues, NamesRoundTrip) {
    // The values are listed by hand, so a new target or mode must be added here to be covered.
    for (auto t : {ConvertTarget::Spinor, ConvertTarget::Sdcard, ConvertTarget::Emmc,
                   ConvertTarget::Sdnand, ConvertTarget::Ufs}) {
        EXPECT_EQ(parse_convert_target(to_string(t)), t);
    }
    for (auto m : {SecureMode::Auto, SecureMode::Enabled, SecureMode::Disabled}) {
        EXPECT_EQ(parse_secure_mode(to_string(m)), m);
    }
    // Target names are case-sensitive, unlike the storage sizes above, where "AUTO" is accepted.
    EXPECT_EQ(parse_convert_target("EMMC"), std::nullopt);
}

}  // namespace
}  // namespace kaldur::test
