// What the shipped kaldurcli reports at the end of a flash, against devices that
// usb-emulator puts on the bus: success only when every partition was written and
// confirmed, packages that cannot be written whole refused before the device is
// touched, and package texts that cannot steer the console.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "os_usb_support.hpp"

namespace kaldur::osusb {
namespace {

const std::vector<std::string> kQuick = {"--reenum-delay", "100", "--dram-polls", "1"};
const std::string kSuccess = "[OKAY] All partitions flashed successfully";

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class OsUsbVerdict : public ::testing::TestWithParam<Backend> {
  protected:
    RunResult run(const std::vector<std::string>& emulator_args,
                  const std::vector<std::string>& args) {
        return run_kaldurcli(GetParam(), emulator_args, args, dir.path());
    }
    TempDir dir;
};

// A checksum the device does not confirm fails that partition like a failed
// transfer: the run stops there, turns flash access off and ends with the error
// naming it. Neither the partitions after it nor the boot files are written, and
// the device is not rebooted: it stays in download mode for the next attempt.
TEST_P(OsUsbVerdict, APartitionTheDeviceDoesNotConfirmEndsTheRunThere) {
    struct Case {
        // Enough wrong replies for the erase flag and the MBR (one and five wrong
        // checksums, or five invalid flags each), then boot-resource's.
        const char* fault;
        std::string warning;
    };
    const Case cases[] = {
        {"7",
         "[WARN] Partition boot-resource checksum mismatch: local=0xc412943b, device=0xc412943c"},
        {"11:invalid-flag", "[WARN] Partition boot-resource verification failed"},
    };
    const tsup::TypicalPackage pkg = clitest::typical(0x100);
    pkg.write(dir / "fw.img");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        const RunResult r = run(kQuick + std::vector<std::string>{"--verify-faults", c.fault,
                                                                  "--storage-out", "storage.bin"},
                                {"flash", "fw.img"});
        const std::string error = "Partition verification failed: boot-resource";
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "Error: " + error + "\n");
        const auto lines = lines_of(r.out);
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ(lines[lines.size() - 4], "[INFO] Verifying partition boot-resource...");
        EXPECT_EQ(lines[lines.size() - 3], c.warning);
        EXPECT_EQ(lines[lines.size() - 2], "[INFO] Turning off flash access...");
        EXPECT_EQ(lines.back(), "[ERRO] Flash failed: " + error);
        for (const char* gone : {"All partitions flashed", "Preboot/Boot0/Boot1", "Device will"})
            EXPECT_EQ(r.out.find(gone), std::string::npos) << gone;
        std::vector<Piece> pieces = partition_pieces(pkg);
        pieces.resize(1);  // boot-resource, the first
        expect_storage(dir / "storage.bin", image_end(pieces), pieces);
    }
}

// A package whose pieces do not fit where they go, or that the reader must not
// hold in memory, fails before the first request: the device keeps what it had.
TEST_P(OsUsbVerdict, PackagesThatCannotBeWrittenWholeAreRefusedBeforeTheDeviceIsTouched) {
    using Plans = std::vector<tsup::PartitionPlan>;
    const auto plans_with = [](const std::string& name,
                               const std::function<void(tsup::PartitionPlan&)>& change) {
        Plans plans = tsup::TypicalPackageOptions::default_partition_plans();
        for (auto& p : plans)
            if (p.name == name) change(p);
        return plans;
    };
    struct Case {
        const char* name;
        tsup::TypicalPackageOptions options;
        std::function<void(tsup::TypicalPackage&)> damage;  // on the built spec
        std::vector<std::string> args;                      // before the firmware path
        // The error text; "{offset}" and "{size}" stand for the boot image's
        // offset and the package's size.
        std::string error;
        bool grow_by_a_gib = false;  // the package file gets 1 GiB of holes at its end
    };
    tsup::TypicalPackageOptions beyond_range;
    beyond_range.first_partition_sector = 0x100000000ull;
    tsup::TypicalPackageOptions raw_too_big;
    raw_too_big.partitions = plans_with("boot", [](tsup::PartitionPlan& p) {
        p.size_sectors = 256;  // 128 KiB
        p.raw = tsup::pattern_bytes(7, 1 << 20);
    });
    // rootfs (1 MiB) as a sparse image of one FILL chunk of `blocks` 4 KiB blocks,
    // written by hand: the builder would checksum every expanded byte.
    const auto fill_rootfs = [](std::uint32_t blocks) {
        return [blocks](tsup::TypicalPackage& p) {
            tsup::Bytes image;
            const auto put = [&image](std::uint64_t v, int n) {
                for (int i = 0; i < n; ++i) image.push_back(static_cast<std::uint8_t>(v >> 8 * i));
            };
            put(0xED26FF3A, 4), put(1, 2), put(0, 2), put(28, 2), put(12, 2);  // file header
            put(4096, 4), put(blocks, 4), put(1, 4), put(0, 4);
            put(0xCAC2, 2), put(0, 2), put(blocks, 4), put(16, 4), put(0xA5A5A5A5, 4);  // FILL
            p.item(tsup::items::kPartitionMainType, "ROOTFS_FEX000000")->data = image;
        };
    };
    const auto length = [](std::string_view main, std::string_view sub, std::uint64_t n) {
        return [main = std::string(main), sub = std::string(sub), n](tsup::TypicalPackage& p) {
            p.item(main, sub)->length_override = n;
        };
    };
    namespace it = tsup::items;
    const Case cases[] = {
        {"a partition name the package lacks",
         {},
         {},
         {"-m", "partition", "-p", "bootA"},
         "Partition not found in firmware: bootA"},
        {"names differ in case only",
         {},
         {},
         {"-m", "partition", "-p", "boot,ROOTFS,"},
         "Partition not found in firmware: ROOTFS, \"\""},
        {"a partition beyond the 32-bit sector range",
         beyond_range,
         {},
         {},
         "Invalid firmware format: Partition boot-resource address exceeds FES sector range: "
         "4294967296"},
        {"a raw image larger than its partition",
         raw_too_big,
         {},
         {},
         "Invalid firmware format: Partition boot data size 1048576 exceeds partition size "
         "131072"},
        {"a sparse fill larger than its partition",
         {},
         fill_rootfs(16384),  // 64 MiB
         {},
         "Invalid firmware format: Partition rootfs data size 67108864 exceeds partition size "
         "1048576"},
        {"a 2 TiB sparse fill",
         {},
         fill_rootfs(536870912),
         {},
         "Invalid firmware format: Partition rootfs data size 2199023255552 exceeds partition "
         "size 1048576"},
        {"an image running past the end of the package",
         {},
         length(it::kPartitionMainType, "BOOT_FEX00000000", 1 << 30),
         {},
         "Invalid firmware format: Partition boot image runs past the end of the package "
         "(1073741824 bytes at offset {offset}, package {size} bytes)"},
        {"a 1 GiB FES program",
         {},
         length(it::kFes[0], it::kFes[1], 1 << 30),
         {},
         "Invalid firmware format: FES exceeds the 1048576 byte memory limit (1073741824 bytes)",
         true},
        {"a 1 GiB partition table",
         {},
         length(it::kMbr[0], it::kMbr[1], 1 << 30),
         {},
         "Invalid firmware format: MBR exceeds the 1048576 byte limit (1073741824 bytes)",
         true},
        {"two partitions sharing sectors",
         [] {
             tsup::TypicalPackageOptions o;
             o.start_sectors = {{"boot", 33792}};  // where env starts
             return o;
         }(),
         {},
         {},
         "Invalid firmware format: Partition env (sectors 33792-34047) overlaps partition boot "
         "(sectors 33792-34303)"},
        {"a 1 GiB sys_partition",
         {},
         length(it::kSysPartition[0], it::kSysPartition[1], 1 << 30),
         {},
         "Invalid firmware format: Parse error: sys_partition exceeds the 1048576 byte limit "
         "(1073741824 bytes)",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tsup::TypicalPackage pkg = tsup::typical_package(c.options);
        if (c.damage) c.damage(pkg);
        tsup::BuiltPackage built = pkg.write(dir / "fw.img");
        if (c.grow_by_a_gib) {
            pkg.spec.truncate_to = built.size + (1ull << 30);
            built = pkg.write(dir / "fw.img");
        }
        std::string error = c.error;
        if (const auto at = error.find("{offset}"); at != std::string::npos) {
            const auto boot = std::find_if(built.items.begin(), built.items.end(),
                                           [](const auto& i) { return i.filename == "boot.fex"; });
            ASSERT_NE(boot, built.items.end());
            error.replace(at, 8, std::to_string(boot->offset));
        }
        if (const auto at = error.find("{size}"); at != std::string::npos)
            error.replace(at, 6, std::to_string(built.size));

        std::vector<std::string> args = {"flash"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.emplace_back("fw.img");
        const RunResult r = run(kQuick + std::vector<std::string>{"--storage-out", "storage.bin",
                                                                  "--transcript", "transcript.txt"},
                                args);
        EXPECT_EQ(r.exit_code, 1) << r.out;
        EXPECT_EQ(r.err, "Error: " + error + "\n");
        const auto lines = lines_of(r.out);
        ASSERT_EQ(lines.size(), 4u) << r.out;
        EXPECT_EQ(lines[2], "[INFO] No device specified, will use first available device");
        EXPECT_EQ(lines[3], "[ERRO] Flash failed: " + error);
        // Not one transfer: the device was never opened.
        EXPECT_EQ(clitest::read_file(dir / "transcript.txt"), "");
        expect_storage(dir / "storage.bin", 0, {});
    }
}

// Partition and download-file names are printed with their control characters
// as U+FFFD: none can retitle the terminal, clear it, or write over a line.
TEST_P(OsUsbVerdict, ControlCharactersInPackageTextsAreShownAsReplacementCharacters) {
    tsup::TypicalPackageOptions o;
    o.partitions = tsup::TypicalPackageOptions::default_partition_plans();
    for (auto& p : o.partitions) {
        if (p.name == "env") p.name = "env\x1b]0;pwn\x07";  // a window-title sequence
    }
    tsup::PartitionPlan fake;  // no image: its download file is named in a warning
    fake.name = "x\x1b[2J";
    fake.downloadfile = "\r" + kSuccess;
    fake.size_sectors = 8;
    o.partitions.insert(o.partitions.begin(), fake);
    const tsup::TypicalPackage pkg = tsup::typical_package(o);
    pkg.write(dir / "fw.img");

    const RunResult r = run(kQuick, {"flash", "fw.img"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    for (const std::string* s : {&r.out, &r.err}) {
        for (const char ch : *s)
            EXPECT_FALSE(ch != '\n' && static_cast<unsigned char>(ch) < 0x20) << *s;
    }
    const auto lines = lines_of(r.out);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[WARN] Partition image not found: x\uFFFD[2J (\uFFFD" + kSuccess + ")"),
              lines.end())
        << r.out;
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        fmt::format("[INFO] Flashing partition: env\uFFFD]0;pwn\uFFFD (4096 bytes "
                                    "at sector {})",
                                    pkg.partition("env\x1b]0;pwn\x07")->start_sector)),
              lines.end())
        << r.out;
    // Only the real verdict, once, at the end.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), kSuccess), 1);
    EXPECT_EQ(lines.back(), kSuccess);
}

INSTANTIATE_TEST_SUITE_P(Backends, OsUsbVerdict, ::testing::Values(kLibusb, kDefaultShim),
                         [](const ::testing::TestParamInfo<Backend>& p) {
                             return std::string(p.param.name);
                         });

}  // namespace
}  // namespace kaldur::osusb
