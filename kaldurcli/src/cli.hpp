// The command line of kaldurcli: two global options, then one optional
// subcommand. Parsing never ends the process by itself: it returns either the
// parsed command line or what to print and which exit code to end with, so the
// entry (and tests) decide what happens next.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "convert/convert.hpp"
#include "kaldurcli_version.hpp"
#include "raw/raw_flash.hpp"
#include "value_types.hpp"

namespace kaldur {

inline constexpr std::string_view kProgramName = "kaldurcli";
inline constexpr std::string_view kProgramAbout = "Firmware flashing CLI tool for Allwinner chips";

struct ScanArgs {
    bool detailed = false;
};

struct FlashArgs {
    std::filesystem::path firmware;
    std::optional<std::uint8_t> bus;
    std::optional<std::uint8_t> port;
    bool verify = true;
    FlashMode mode = FlashMode::FullErase;
    std::optional<std::vector<std::string>> partitions;  // already cut at ','
    PostAction post_action = PostAction::Reboot;
};

struct InspectArgs {
    std::filesystem::path firmware;
};

struct UnpackArgs {
    std::filesystem::path firmware;
    std::optional<std::filesystem::path> output;
};

struct TuiArgs {};

// The options of `convert` and `raw` are those of their command bodies, exactly as the command
// line gives them.
using ConvertArgs = ConvertOptions;
using RawArgs = RawOptions;

// One alternative per subcommand, in the order the help lists them.
using Commands =
    std::variant<ScanArgs, FlashArgs, InspectArgs, UnpackArgs, ConvertArgs, RawArgs, TuiArgs>;

struct Cli {
    std::optional<Commands> command;  // none: the terminal interface
    bool verbose = false;
    UsbBackend backend = UsbBackend::Auto;
};

// The process should end without running anything: help and version (code 0,
// text for standard output) or a command-line error (code 2, text for standard
// error, with a usage line).
struct CliExit {
    int code = 0;
    std::string out;
    std::string err;
};

// `args` are the process arguments, the program name first.
tl::expected<Cli, CliExit> parse_cli(const std::vector<std::string>& args);
tl::expected<Cli, CliExit> parse_cli(int argc, const char* const* argv);

// The `--partitions` value cut at every ',', pieces kept exactly as written.
std::optional<std::vector<std::string>> split_partition_list(
    const std::optional<std::string>& text);

// The help of the program (`subcommand` empty) or of one subcommand; `full` is
// the `--help` form with one paragraph per argument, otherwise the `-h` summary.
std::string render_help(std::string_view subcommand, bool full);
// "kaldurcli 0.2.4" and a line end.
std::string render_version();

}  // namespace kaldur
