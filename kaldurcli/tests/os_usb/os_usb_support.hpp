// The shipped kaldurcli under usb-emulator: both transports, the expected
// outputs derived from the in-process goldens, and the storage image check.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "cli_test_support.hpp"

namespace kaldur::osusb {

namespace tsup = q880::testsupport;
using clitest::RunResult;
using clitest::TempDir;

// A transport as the command line chooses it. Both list a device by its bus number
// and the port it is plugged into.
struct Backend {
    const char* name;
    std::vector<std::string> args;  // before the subcommand
    unsigned bus;                   // what a scan reports for bus 1
    bool newest_first;              // listing order of the devices on ports 1-1 .. 1-N
    friend void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }
};

// libusb lists the device attached last first, as on real hardware; the default
// transport lists devices in the order of their sysfs names.
inline const Backend kLibusb{"Libusb", {"--backend", "libusb"}, 1, true};
inline const Backend kDefaultShim{"DefaultUsbfsShim", {}, 1, false};

// usb-emulator EMULATOR_ARGS -- kaldurcli BACKEND_ARGS ARGS, in `cwd`.
RunResult run_kaldurcli(const Backend& backend, const std::vector<std::string>& emulator_args,
                        const std::vector<std::string>& args, const std::filesystem::path& cwd);
// usb-emulator EMULATOR_ARGS -- sh -c SCRIPT, in `cwd`, where the script's command `k` is
// kaldurcli with BACKEND_ARGS: several runs against the same devices.
RunResult run_script(const Backend& backend, const std::vector<std::string>& emulator_args,
                     const std::string& script, const std::filesystem::path& cwd);

// Lines of `text` (cut at '\n'; a final line end gives no empty last line).
std::vector<std::string> lines_of(const std::string& text);
std::string joined(const std::vector<std::string>& lines);

// The lines of a golden file of the command line's in-process tests.
std::vector<std::string> golden_lines(const std::string& name);
// The lines from the first one equal to `first` up to and including the first
// one equal to `last` after it (a failed test when either is missing).
std::vector<std::string> slice(const std::vector<std::string>& lines, const std::string& first,
                               const std::string& last);

// What the storage image must hold: `size` bytes of zeros with each piece at its offset.
struct Piece {
    std::uint64_t offset;
    std::vector<std::uint8_t> bytes;
};
// Every partition image of the package at its MBR address (sparse ones expanded).
std::vector<Piece> partition_pieces(const tsup::TypicalPackage& pkg);
// The size of a storage image that ends with the last piece: whole sectors.
std::uint64_t image_end(const std::vector<Piece>& pieces);

// Compares the storage image file with them. The image may be a sparse file of up
// to 2 TiB (a raw image near the top of the 32-bit sector range): the pieces are
// read, and of the zeros between them every gap shorter than 64 MiB.
void expect_storage(const std::filesystem::path& image, std::uint64_t size,
                    std::vector<Piece> pieces);

}  // namespace kaldur::osusb
