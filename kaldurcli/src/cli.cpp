/*
 * Turns a command line into a typed Cli value, or into a CliExit with an exit code and the text to
 * print. Static tables of commands and arguments feed both the CLI11 registration and the help
 * text. parse_cli registers the tables, lets CLI11 fill one slot per argument, and maps its
 * exceptions to help, version or usage errors. A Reader then converts the slots to typed values
 * and remembers the first failure. The ids in the tables must match those asked for in
 * build_command, and the value lists must follow the order of their enums.
 */
#include "cli.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

namespace kaldur {

namespace {

// ---------------------------------------------------------------------------
// The whole surface as data: CLI11 is configured from it and the help is drawn
// from it, so the two can never disagree.

struct PossibleValue {
    std::string_view name;
    std::string_view help;  // empty: listed without a description
};

// Which fields are empty decides whether an entry is a flag, an option or a positional. The views
// own nothing, so their texts have to outlive the tables, as string literals do. positional,
// option and flag fill the fields by position, so a new or moved field means changing all three.
struct ArgSpec {
    std::string_view id;  // long name, or the positional's value name
    // 0 means there is no short form.
    char short_name = 0;
    std::string_view long_name;   // empty for positionals
    std::string_view value_name;  // empty for flags
    std::string_view help;
    std::string_view default_value;       // empty: none shown
    std::vector<PossibleValue> values{};  // listed in the help when not empty
    bool positional = false;

    // A positional has a value name too, so this is false for flags alone.
    bool takes_value() const { return !value_name.empty(); }
};

struct CommandSpec {
    std::string_view name;  // empty for the program itself
    std::string_view about;
    std::vector<ArgSpec> args;
};

// The name serves as both id and value name, so the value is later looked up as "FIRMWARE", not in
// lower case.
ArgSpec positional(std::string_view name, std::string_view help) {
    return ArgSpec{name, 0, {}, name, help, {}, {}, true};
}

// default_value is text for the help and is not handed to CLI11. What applies when the option is
// left out is set in build_command or by the argument struct itself, so a changed default has to
// be changed there as well.
ArgSpec option(char short_name, std::string_view long_name, std::string_view value_name,
               std::string_view help, std::string_view default_value = {},
               std::vector<PossibleValue> values = {}) {
    return ArgSpec{long_name, short_name,    long_name,         value_name,
                   help,      default_value, std::move(values), false};
}

ArgSpec flag(char short_name, std::string_view long_name, std::string_view help) {
    return ArgSpec{long_name, short_name, long_name, {}, help, {}, {}, false};
}

// A value's position here is cast to UsbBackend, so the order has to follow the enumerators. The
// same holds for the lists below that go with an enum.
const std::vector<PossibleValue> kBackendValues = {
    {"auto", "Platform default (Windows: winusb)"},
    {"libusb", "Force libusb backend"},
    {"winusb", "Force winusb backend (Windows only)"},
};
const std::vector<PossibleValue> kConvertTargetValues = {
    {"spinor", "SPI NOR full-flash image"},
    {"sdcard", "SD card programmer image"},
    {"emmc", "eMMC programmer image"},
    {"sdnand", "SD NAND programmer image (uses the eMMC boot layout)"},
    {"ufs", "UFS programmer image"},
};
const std::vector<PossibleValue> kSecureModeValues = {
    {"auto", "Detect from the flashing U-Boot header's `secure_mode` flag"},
    {"enabled", "Force TOC0/TOC1 secure boot components"},
    {"disabled", "Force Boot0/BOOTPKG normal boot components"},
};
const std::vector<PossibleValue> kRawModeValues = {{"command", {}}, {"logic-offset", {}}};
const std::vector<PossibleValue> kRawStorageValues = {{"sdmmc", {}}, {"ufs", {}}, {"nor", {}}};
// "true" has to stay first: build_command tests for position 0.
const std::vector<PossibleValue> kBoolValues = {{"true", {}}, {"false", {}}};

// Accepted before or after the subcommand name.
const std::vector<ArgSpec>& global_args() {
    // Built on first use and copied from the lists above, which must be initialised by then. A
    // call from a static initialiser in another source file could come too early.
    static const std::vector<ArgSpec> args = {
        flag('v', "verbose", "Enable verbose output"),
        option(0, "backend", "BACKEND", "USB backend: auto, libusb, winusb", "auto",
               kBackendValues),
    };
    return args;
}

// Rows appear in the help in this order. Slots and help entries keep pointers to the ArgSpecs in
// here, which hold because the vector is static and not changed after it is built. An option
// without listed values, such as the mode of flash, is checked by its own parse function instead
// of by choice.
const std::vector<CommandSpec>& command_specs() {
    static const std::vector<CommandSpec> specs = {
        {"scan",
         "Scan for connected devices",
         {flag('l', "detailed", "Get detailed device information")}},
        {"flash",
         "Flash firmware to device",
         {
             positional("FIRMWARE", "Path to firmware file"),
             option('b', "bus", "BUS", "USB bus number"),
             option('P', "port", "PORT", "USB port number"),
             option('V', "verify", "VERIFY", "Enable verification after write", "true",
                    kBoolValues),
             option('m', "mode", "MODE",
                    "Flash mode: partition, keep_data, partition_erase, full_erase", "full_erase"),
             option('p', "partitions", "PARTITIONS", "Partitions to flash (comma-separated)"),
             option('a', "post-action", "POST_ACTION",
                    "Post-flash action: reboot, poweroff, shutdown", "reboot"),
         }},
        {"inspect",
         "Inspect firmware contents (image header, embedded files, MBR partitions)",
         {positional("FIRMWARE", "Path to firmware file")}},
        {"unpack",
         "Unpack firmware data to disk (embedded files + partition images)",
         {
             positional("FIRMWARE", "Path to firmware file"),
             option('o', "output", "OUTPUT", "Output directory"),
         }},
        {"convert",
         "Convert an IMAGEWTY firmware package to a raw programmer image",
         {
             positional("FIRMWARE", "Path to firmware file"),
             option('o', "output", "OUTPUT", "Output raw image path"),
             option('t', "target", "TARGET", "Target storage layout", "emmc", kConvertTargetValues),
             option(0, "logic-offset", "LOGIC_OFFSET",
                    "Logical partition offset in 512-byte sectors (auto-detected when omitted)"),
             option(0, "uboot-start", "UBOOT_START",
                    "U-Boot offset in 512-byte sectors for SPI NOR (auto-detected when omitted)"),
             option(0, "nor-size", "NOR_SIZE", "SPI NOR capacity in MiB", "16"),
             option(0, "storage-size", "STORAGE_SIZE",
                    "GPT target storage size, for example auto, 8GB, or 512MB", "auto"),
             option(0, "secure", "SECURE", "Secure boot component mode", "auto", kSecureModeValues),
         }},
        {"raw",
         "Boot from a private IMAGEWTY firmware and flash a standard firmware image into "
         "storage, block by block (like dd)",
         {
             positional("FIRMWARE", "Path to boot firmware file"),
             positional("IMAGE", "Path to the standard firmware image (raw disk image)"),
             option(0, "mode", "MODE", "Raw flashing mode", "logic-offset", kRawModeValues),
             option(0, "storage", "STORAGE",
                    "Target storage used to select the default logical offset", "sdmmc",
                    kRawStorageValues),
             option(0, "logic-offset", "LOGIC_OFFSET", "Logical offset in 512-byte sectors"),
             option('b', "bus", "BUS", "USB bus number"),
             option('P', "port", "PORT", "USB port number"),
         }},
        {"tui", "Launch interactive TUI mode", {}},
    };
    return specs;
}

// Returns null for an unknown name, which render_help treats like no name at all.
const CommandSpec* find_command(std::string_view name) {
    for (const CommandSpec& c : command_specs()) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Help

// Unicode scalar values, which is what the help's columns are counted in.
std::size_t char_count(std::string_view s) {
    // Counts the bytes that don't continue a UTF-8 sequence, those continuing one being 10xxxxxx.
    // A letter stored as C3 A9 counts once: C3 & C0 is C0, while A9 & C0 is 80.
    return static_cast<std::size_t>(std::count_if(
        s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Text already as wide as the column, or wider, comes back unchanged and is not cut.
std::string pad(std::string_view s, std::size_t width) {
    std::string out(s);
    const std::size_t n = char_count(s);
    if (n < width) out.append(width - n, ' ');
    return out;
}

// "-b, --bus <BUS>", "    --backend <BACKEND>", "<FIRMWARE>".
std::string arg_label(const ArgSpec& a) {
    if (a.positional) return fmt::format("<{}>", a.value_name);
    // Four spaces take the place of "-b, ", so the long names line up whether or not there is a
    // short one.
    std::string out = a.short_name != 0 ? fmt::format("-{}, ", a.short_name) : std::string(4, ' ');
    out += fmt::format("--{}", a.long_name);
    if (a.takes_value()) out += fmt::format(" <{}>", a.value_name);
    return out;
}

std::string value_names(const std::vector<PossibleValue>& values) {
    std::string out;
    for (const PossibleValue& v : values) {
        if (!out.empty()) out += ", ";
        out += v.name;
    }
    return out;
}

// One described value is enough. It selects the longer layout in full_paragraph, with one line per
// value.
bool has_value_help(const ArgSpec& a) {
    return std::any_of(a.values.begin(), a.values.end(),
                       [](const PossibleValue& v) { return !v.help.empty(); });
}

// One row of the help. The label is made beforehand so that render_help can measure all labels
// before it prints any.
struct HelpEntry {
    std::string label;
    std::string help;
    const ArgSpec* arg = nullptr;  // none for help and version
};

// The one-line form used for -h. The backend option becomes "USB backend: auto, libusb, winusb
// [default: auto] [possible values: auto, libusb, winusb]".
std::string summary_line(const HelpEntry& e) {
    std::string line = e.help;
    if (e.arg != nullptr) {
        if (!e.arg->default_value.empty())
            line += fmt::format(" [default: {}]", e.arg->default_value);
        if (!e.arg->values.empty()) {
            line += fmt::format(" [possible values: {}]", value_names(e.arg->values));
        }
    }
    return line;
}

// The form used for --help: label, indented text, then default and values. Values with
// descriptions get a list of their own with the default after it; bare ones are joined on a single
// line after the default.
std::string full_paragraph(const HelpEntry& e) {
    constexpr std::string_view kIndent = "          ";
    std::string out = fmt::format("  {}\n{}{}\n", e.label, kIndent, e.help);
    if (e.arg == nullptr) return out;
    const ArgSpec& a = *e.arg;
    if (has_value_help(a)) {
        std::size_t width = 0;
        // The extra 1 is for the colon. For the secure modes the longest name is "disabled", so
        // the width is 9 and "auto:" is padded to 9 before its description.
        for (const PossibleValue& v : a.values) width = std::max(width, char_count(v.name) + 1);
        out += fmt::format("\n{}Possible values:\n", kIndent);
        for (const PossibleValue& v : a.values) {
            const std::string name = fmt::format("{}:", v.name);
            out += fmt::format("{}- {} {}\n", kIndent, pad(name, width), v.help);
        }
        if (!a.default_value.empty())
            out += fmt::format("\n{}[default: {}]\n", kIndent, a.default_value);
        return out;
    }
    // The blank line is added just when a default or a value list follows, so plain options end
    // right after their text.
    if (!a.default_value.empty() || !a.values.empty()) out += "\n";
    if (!a.default_value.empty()) out += fmt::format("{}[default: {}]\n", kIndent, a.default_value);
    if (!a.values.empty()) {
        out += fmt::format("{}[possible values: {}]\n", kIndent, value_names(a.values));
    }
    return out;
}

// Null stands for the program itself. Positionals are listed in table order, while options are
// covered by [OPTIONS].
std::string usage_of(const CommandSpec* command) {
    if (command == nullptr) return fmt::format("{} [OPTIONS] [COMMAND]", kProgramName);
    std::string out = fmt::format("{} {} [OPTIONS]", kProgramName, command->name);
    for (const ArgSpec& a : command->args) {
        if (a.positional) out += fmt::format(" <{}>", a.value_name);
    }
    return out;
}

// width matters just for the short form. The full form puts each text under its label and
// separates the entries with blank lines.
std::string render_section(std::string_view title, const std::vector<HelpEntry>& entries,
                           std::size_t width, bool full) {
    std::string out = fmt::format("{}:\n", title);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (full) {
            if (i > 0) out += "\n";
            out += full_paragraph(entries[i]);
        } else {
            out +=
                fmt::format("  {}  {}\n", pad(entries[i].label, width), summary_line(entries[i]));
        }
    }
    return out;
}

}  // namespace

// An empty or unknown name gives the program's own help with the command list. The rows come in a
// fixed order: the command's arguments, the global ones, then help and version.
std::string render_help(std::string_view subcommand, bool full) {
    const CommandSpec* command = subcommand.empty() ? nullptr : find_command(subcommand);
    std::vector<HelpEntry> arguments;
    std::vector<HelpEntry> options;
    bool value_help = false;
    auto add = [&](const ArgSpec& a) {
        value_help = value_help || has_value_help(a);
        (a.positional ? arguments : options)
            .push_back(HelpEntry{arg_label(a), std::string(a.help), &a});
    };
    if (command != nullptr) {
        for (const ArgSpec& a : command->args) add(a);
    }
    for (const ArgSpec& a : global_args()) add(a);
    // The pointer to the other form is added when at least one argument has described values,
    // because those descriptions are printed by the full form alone.
    const char* help_text = !value_help ? "Print help"
                            : full      ? "Print help (see a summary with '-h')"
                                        : "Print help (see more with '--help')";
    options.push_back(HelpEntry{"-h, --help", help_text, nullptr});
    // Left out for subcommands, where -V can mean something else: flash uses it for verify.
    if (command == nullptr) options.push_back(HelpEntry{"-V, --version", "Print version", nullptr});

    // One width for both sections, so the descriptions line up from Arguments through Options.
    std::size_t width = 0;
    for (const auto* list : {&arguments, &options}) {
        for (const HelpEntry& e : *list) width = std::max(width, char_count(e.label));
    }

    std::string out =
        fmt::format("{}\n\nUsage: {}\n", command != nullptr ? command->about : kProgramAbout,
                    usage_of(command));
    if (command == nullptr) {
        std::size_t name_width = 0;
        for (const CommandSpec& c : command_specs())
            name_width = std::max(name_width, c.name.size());
        out += "\nCommands:\n";
        for (const CommandSpec& c : command_specs()) {
            out += fmt::format("  {}  {}\n", pad(c.name, name_width), c.about);
        }
    }
    if (!arguments.empty()) out += "\n" + render_section("Arguments", arguments, width, full);
    out += "\n" + render_section("Options", options, width, full);
    return out;
}

std::string render_version() {
    return fmt::format("{} {}\n", kProgramName, kProgramVersion);
}

// No list given stays nullopt, which is different from a list with one empty name, the result for
// an empty string. Names are neither trimmed nor dropped: "a,,b" gives "a", "" and "b".
std::optional<std::vector<std::string>> split_partition_list(
    const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::vector<std::string> names;
    std::string_view rest = *text;
    while (true) {
        const auto comma = rest.find(',');
        names.emplace_back(rest.substr(0, comma));
        // Without a comma, substr(0, npos) has already taken the whole rest. Leaving here also
        // matters because npos + 1 wraps to 0, which would remove nothing and loop forever.
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return names;
}

namespace {

// ---------------------------------------------------------------------------
// Parsing

CliExit usage_error(const std::string& message, const CommandSpec* command) {
    // Code 2 with the text in the last field. Help and version results use code 0 and the middle
    // field. A null command gives the program's usage line.
    return CliExit{2,
                   {},
                   fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n",
                               message, usage_of(command))};
}

// What the user typed for one argument of one command (program or subcommand).
struct Slot {
    const ArgSpec* spec = nullptr;
    CLI::Option* option = nullptr;
    // CLI11 is given a reference to this string and writes to it during the parse, so a slot must
    // not move after registration. Slots is a std::map, whose nodes stay where they are.
    std::string value;
    // Asks CLI11 for the count instead of looking at value, so an argument that was left out can
    // be told from one given as an empty string.
    bool given() const { return option != nullptr && option->count() > 0; }
};

using Slots = std::map<std::string_view, Slot>;

// Creates one slot per id and registers the argument with CLI11. A subcommand goes through here
// twice, for its own arguments and for the global ones, into the same map, so an id must not
// appear in both lists or the second would take over the slot of the first.
void register_args(CLI::App& app, const std::vector<ArgSpec>& args, Slots& slots) {
    for (const ArgSpec& a : args) {
        Slot& slot = slots[a.id];
        slot.spec = &a;
        std::string names;
        if (a.positional) {
            // A name without dashes is what makes CLI11 treat it as a positional.
            names = std::string(a.value_name);
        } else {
            // Gives "-b,--bus", the comma-separated list of names CLI11 expects.
            if (a.short_name != 0) names = fmt::format("-{},", a.short_name);
            names += fmt::format("--{}", a.long_name);
        }
        if (!a.takes_value()) {
            slot.option = app.add_flag(names);
        } else {
            slot.option = app.add_option(names, slot.value);
            // A missing positional then raises RequiredError, which parse_cli turns into its own
            // message.
            if (a.positional) slot.option->required();
        }
        // Giving an argument twice becomes an ArgumentMismatch, for flags as well, instead of the
        // later value replacing the earlier one.
        slot.option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    }
}

// The form used in messages leaves out the short name: "--bus <BUS>", "--verbose" or "<FIRMWARE>".
std::string quoted_label(const ArgSpec& a) {
    if (a.positional) return fmt::format("<{}>", a.value_name);
    return a.takes_value() ? fmt::format("--{} <{}>", a.long_name, a.value_name)
                           : fmt::format("--{}", a.long_name);
}

// Accepts "--bus", "-b" or a positional's value name. The command's own arguments are searched
// before the global ones, so they win where a short name is shared.
const ArgSpec* find_by_option_name(const CommandSpec* command, std::string_view name) {
    auto matches = [&](const ArgSpec& a) {
        if (a.positional) return name == a.value_name;
        return name == fmt::format("--{}", a.long_name) ||
               (a.short_name != 0 && name == fmt::format("-{}", a.short_name));
    };
    if (command != nullptr) {
        for (const ArgSpec& a : command->args) {
            if (matches(a)) return &a;
        }
    }
    for (const ArgSpec& a : global_args()) {
        if (matches(a)) return &a;
    }
    return nullptr;
}

// Turns CLI11's own complaint into the program's wording where the argument is known.
std::string describe_parse_error(const CLI::ParseError& e, const CommandSpec* command) {
    const std::string what = e.what();
    // CLI11 puts the option's name before the first colon of such messages, so the part in front
    // is looked up as a name. Without a colon, or with an unknown name, arg stays null and the
    // library's text is used below.
    const auto colon = what.find(':');
    const ArgSpec* arg =
        colon == std::string::npos ? nullptr : find_by_option_name(command, what.substr(0, colon));
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr && arg != nullptr) {
        // Depends on the wording of CLI11's message for too many values. If that wording changed,
        // a repeated option would be reported as lacking a value, so check this when updating the
        // library.
        if (what.find("At Most") != std::string::npos) {
            return fmt::format("the argument '{}' cannot be used multiple times",
                               quoted_label(*arg));
        }
        return fmt::format("a value is required for '{}' but none was supplied",
                           quoted_label(*arg));
    }
    if (!what.empty()) {
        std::string text = what;
        // Lowers the first letter so the text reads on after "error: ". The cast is needed because
        // tolower is undefined for negative char values.
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
        return text;
    }
    return "invalid command line";
}

using Reason = tl::expected<void, std::string>;

// Parses into 64 bits first and tests the range afterwards, so that the message can show the
// number: "300" gives "300 is not in 0..=255". "+7" is 7, "-0" is 0, and "-5" is refused by range,
// not as a bad digit.
tl::expected<std::uint8_t, std::string> parse_u8(const std::string& text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) {
        // An empty text and a lone sign both leave no digits, but they get different messages.
        return tl::unexpected(text.empty() ? std::string("cannot parse integer from empty string")
                                           : std::string("invalid digit found in string"));
    }
    // from_chars would stop at the first other character and still report success for the digits
    // before it, so "12x" is refused here.
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return tl::unexpected(std::string("invalid digit found in string"));
    }
    std::uint64_t v = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || ptr != digits.data() + digits.size() || v > 9223372036854775807ull) {
        return tl::unexpected(std::string("number too large to fit in target type"));
    }
    // v holds the magnitude without its sign, hence the "-" written into the message.
    if (negative && v != 0) return tl::unexpected(fmt::format("-{} is not in 0..=255", v));
    if (v > 255) return tl::unexpected(fmt::format("{} is not in 0..=255", v));
    return static_cast<std::uint8_t>(v);
}

// Takes the full unsigned range up to 18446744073709551615. A leading "+" is dropped, but "-"
// stays in place and fails the digit test, so "-1" is an invalid digit and not a range error.
tl::expected<std::uint64_t, std::string> parse_u64(const std::string& text) {
    std::string_view digits = text;
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    if (text.empty()) return tl::unexpected(std::string("cannot parse integer from empty string"));
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return tl::unexpected(std::string("invalid digit found in string"));
    }
    std::uint64_t v = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) {
        return tl::unexpected(std::string("number too large to fit in target type"));
    }
    return v;
}

// Reads typed values out of the slots of one command; the first bad value wins.
class Reader {
  public:
    Reader(const Slots& slots, const CommandSpec* command) : slots_(slots), command_(command) {}

    // A bad value doesn't stop the reading: the method returns an empty result and the failure is
    // kept here. Callers have to check this before they use anything they have read.
    const std::optional<CliExit>& failure() const { return failure_; }

    // at throws std::out_of_range for an id that isn't in the command's table, so a misspelt id
    // fails at once and doesn't read as an argument left out.
    bool given(std::string_view id) const { return slots_.at(id).given(); }

    // Passes the text on unchecked, an empty one included.
    std::optional<std::string> text(std::string_view id) {
        const Slot& s = slots_.at(id);
        if (!s.given()) return std::nullopt;
        return s.value;
    }

    std::filesystem::path path(std::string_view id) {
        const Slot& s = slots_.at(id);
        // Covers an argument given as an empty string, which CLI11 counts as present. An empty
        // path is still returned, so failure() is what tells.
        if (s.given() && s.value.empty()) {
            fail(fmt::format("a value is required for '{}' but none was supplied",
                             quoted_label(*s.spec)));
        }
        return std::filesystem::path(s.value);
    }

    std::optional<std::filesystem::path> optional_path(std::string_view id) {
        if (!given(id)) return std::nullopt;
        return path(id);
    }

    std::optional<std::uint8_t> u8(std::string_view id) {
        return convert(id, [](const std::string& t) { return parse_u8(t); });
    }

    std::optional<std::uint64_t> u64(std::string_view id) {
        return convert(id, [](const std::string& t) { return parse_u64(t); });
    }

    // One of the spec's listed values; its position in the list.
    std::optional<std::size_t> choice(std::string_view id) {
        const Slot& s = slots_.at(id);
        if (!s.given()) return std::nullopt;
        const auto& values = s.spec->values;
        // The comparison is exact, so upper and lower case matter. For the backend, "auto" gives
        // 0, "libusb" 1 and "winusb" 2.
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (values[i].name == s.value) return i;
        }
        fail(fmt::format("invalid value '{}' for '{}'\n  [possible values: {}]", s.value,
                         quoted_label(*s.spec), value_names(values)));
        return std::nullopt;
    }

    // For parsers defined elsewhere. The lambda names its return type so that convert sees an
    // expected with a string error whatever the parser itself returns. T can't be deduced, so
    // callers spell it out.
    template <typename T, typename Parse>
    std::optional<T> parsed(std::string_view id, Parse parse) {
        return convert(
            id, [&](const std::string& t) -> tl::expected<T, std::string> { return parse(t); });
    }

  private:
    // Common path of the typed readers. The result type is taken from what fn returns. An absent
    // argument and a bad one both give nullopt, but the bad one is also recorded as a failure.
    template <typename Fn>
    auto convert(std::string_view id, Fn fn)
        -> std::optional<typename decltype(fn(std::string()))::value_type> {
        const Slot& s = slots_.at(id);
        if (!s.given()) return std::nullopt;
        auto r = fn(s.value);
        if (!r) {
            fail(fmt::format("invalid value '{}' for '{}': {}", s.value, quoted_label(*s.spec),
                             r.error()));
            return std::nullopt;
        }
        return *r;
    }

    void fail(std::string message) {
        // Later failures are dropped, so the order of the reads in build_command decides which of
        // several bad values the user is told about.
        if (!failure_) failure_ = usage_error(message, command_);
    }

    // Borrowed, so the map of slots has to outlive the Reader.
    const Slots& slots_;
    const CommandSpec* command_;
    std::optional<CliExit> failure_;
};

// Casts a position found by choice to the enum, which works as long as the enumerators count from
// 0 in the order of the list. "sdcard" is at position 1 and becomes the ConvertTarget with value
// 1.
template <typename E>
E enum_at(std::optional<std::size_t> index, E fallback) {
    return index ? static_cast<E>(*index) : fallback;
}

// Reads all the fields of one command, even after one has failed, so the result means something
// only if r has no failure. A command added to the table needs a branch here too, or it falls
// through to the last line and becomes TuiArgs.
Commands build_command(const CommandSpec& spec, Reader& r) {
    const std::string_view name = spec.name;
    if (name == "scan") return ScanArgs{r.given("detailed")};
    if (name == "flash") {
        FlashArgs a;
        a.firmware = r.path("FIRMWARE");
        a.bus = r.u8("bus");
        a.port = r.u8("port");
        // "true" is position 0 and gives true, "false" is position 1 and gives false. Left out,
        // the fallback 0 gives true, in line with the default shown in the help.
        a.verify = enum_at(r.choice("verify"), std::size_t{0}) == 0;
        // When the option is absent or bad, mode keeps the value FlashArgs starts with, so that
        // one has to agree with the default in the table. post_action works the same way.
        if (auto m = r.parsed<FlashMode>(
                "mode", [](const std::string& t) { return parse_flash_mode(t); })) {
            a.mode = *m;
        }
        a.partitions = split_partition_list(r.text("partitions"));
        if (auto p = r.parsed<PostAction>(
                "post-action", [](const std::string& t) { return parse_post_action(t); })) {
            a.post_action = *p;
        }
        return a;
    }
    if (name == "inspect") return InspectArgs{r.path("FIRMWARE")};
    if (name == "unpack") {
        UnpackArgs a;
        a.firmware = r.path("FIRMWARE");
        a.output = r.optional_path("output");
        return a;
    }
    if (name == "convert") {
        ConvertArgs a;
        a.firmware = r.path("FIRMWARE");
        a.output = r.optional_path("output");
        // The fallbacks in this branch repeat the defaults that the table shows as text: emmc, 16,
        // auto and auto.
        a.target = enum_at(r.choice("target"), ConvertTarget::Emmc);
        // Left empty when not given, so the code using it can tell an omitted offset from an
        // offset of 0.
        a.logic_offset = r.u64("logic-offset");
        a.uboot_start = r.u64("uboot-start");
        a.nor_size = r.u64("nor-size").value_or(16);
        a.storage_size = r.text("storage-size").value_or("auto");
        a.secure = enum_at(r.choice("secure"), SecureMode::Auto);
        return a;
    }
    if (name == "raw") {
        RawArgs a;
        a.firmware = r.path("FIRMWARE");
        a.image = r.path("IMAGE");
        a.mode = enum_at(r.choice("mode"), RawMode::LogicOffset);
        a.storage = enum_at(r.choice("storage"), RawStorage::Sdmmc);
        a.logic_offset = r.u64("logic-offset");
        a.bus = r.u8("bus");
        a.port = r.u8("port");
        return a;
    }
    return TuiArgs{};
}

}  // namespace

// args[0] is the program's name, as in argv, and is not parsed as an argument. Asking for help or
// the version also comes back as an error value, with exit code 0.
tl::expected<Cli, CliExit> parse_cli(const std::vector<std::string>& args) {
    CLI::App app{std::string(kProgramAbout), std::string(kProgramName)};
    // -h and --help are registered as two different CLI11 flags so that they raise different
    // exceptions, one for the short help and one for the full. They are set before the subcommands
    // are added because a subcommand takes its help flags from the parent when it is created.
    app.set_help_flag("-h");
    app.set_help_all_flag("--help");
    app.set_version_flag("-V,--version", std::string(kProgramVersion));
    // Unknown words are collected instead of raising an error, so they can be reported after the
    // parse in the program's own wording.
    app.allow_extras(true);
    // At most one subcommand, and a subcommand's name after it is a plain value.
    app.require_subcommand(0, 1);

    Slots program_slots;
    register_args(app, global_args(), program_slots);
    std::map<std::string_view, std::pair<CLI::App*, Slots>> subcommands;
    for (const CommandSpec& c : command_specs()) {
        auto& [sub, slots] = subcommands[c.name];
        sub = app.add_subcommand(std::string(c.name), std::string(c.about));
        register_args(*sub, c.args, slots);
        // The global options are registered again with a slot of their own, so "-v scan" and "scan
        // -v" end up in different slots. The two are merged at the end.
        register_args(*sub, global_args(), slots);
    }

    // Also called from the catch blocks, so help and errors refer to the subcommand that had been
    // reached when the parse stopped.
    auto selected = [&]() -> const CommandSpec* {
        const auto chosen = app.get_subcommands();
        return chosen.empty() ? nullptr : find_command(chosen.front()->get_name());
    };

    std::vector<const char*> argv;
    argv.reserve(args.size());
    // The pointers refer to the strings in args, which outlive the parse.
    for (const std::string& a : args) argv.push_back(a.c_str());
    // CLI11 reads the first entry as the program's name, so there has to be one even for an empty
    // vector.
    if (argv.empty()) argv.push_back(kProgramName.data());

    // The help, version and required-argument exceptions derive from CLI::ParseError, so the
    // general handler has to come last or it would catch them all.
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::CallForVersion&) {
        return tl::unexpected(CliExit{0, render_version(), {}});
    } catch (const CLI::CallForAllHelp&) {
        const CommandSpec* c = selected();
        return tl::unexpected(CliExit{0, render_help(c != nullptr ? c->name : "", true), {}});
    } catch (const CLI::CallForHelp&) {
        const CommandSpec* c = selected();
        return tl::unexpected(CliExit{0, render_help(c != nullptr ? c->name : "", false), {}});
    } catch (const CLI::RequiredError&) {
        const CommandSpec* c = selected();
        std::string missing;
        if (c != nullptr) {
            const Slots& slots = subcommands.at(c->name).second;
            // All missing positionals are collected, not just the one CLI11 stopped at: raw
            // without any lists both <FIRMWARE> and <IMAGE>.
            for (const ArgSpec& a : c->args) {
                if (a.positional && !slots.at(a.id).given())
                    missing += fmt::format("\n  <{}>", a.value_name);
            }
        }
        return tl::unexpected(usage_error(
            missing.empty() ? std::string("a required argument was not provided")
                            : "the following required arguments were not provided:" + missing,
            c));
    } catch (const CLI::ParseError& e) {
        const CommandSpec* c = selected();
        return tl::unexpected(usage_error(describe_parse_error(e, c), c));
    }

    const CommandSpec* command = selected();
    // true includes words left over inside the subcommand. Just the first is reported. Without a
    // command, "foo" is called an unrecognized subcommand, while "-x" is called an unexpected
    // argument.
    if (const auto extra = app.remaining(true); !extra.empty()) {
        const std::string& first = extra.front();
        if (command == nullptr && !first.empty() && first[0] != '-') {
            return tl::unexpected(
                usage_error(fmt::format("unrecognized subcommand '{}'", first), nullptr));
        }
        return tl::unexpected(
            usage_error(fmt::format("unexpected argument '{}' found", first), command));
    }

    Cli cli;
    // The null command makes errors in options before the subcommand show the program's usage
    // line.
    Reader program(program_slots, nullptr);
    cli.verbose = program.given("verbose");
    cli.backend = enum_at(program.choice("backend"), UsbBackend::Auto);
    // Checked before the subcommand is read, so a bad option in front of it is reported first.
    if (program.failure()) return tl::unexpected(*program.failure());
    if (command != nullptr) {
        Reader r(subcommands.at(command->name).second, command);
        // The global options given after the subcommand name win.
        cli.verbose = cli.verbose || r.given("verbose");
        // Replaced just when it was given again, so "--backend libusb scan" keeps libusb.
        if (auto b = r.choice("backend")) cli.backend = static_cast<UsbBackend>(*b);
        cli.command = build_command(*command, r);
        if (r.failure()) return tl::unexpected(*r.failure());
    }
    return cli;
}

tl::expected<Cli, CliExit> parse_cli(int argc, const char* const* argv) {
    std::vector<std::string> args;
    // A negative argc would turn into a huge size in the cast, so it is raised to 0 first. The
    // loop then doesn't run, and the other overload supplies the program's name.
    args.reserve(static_cast<std::size_t>(std::max(argc, 0)));
    // std::string can't be built from a null pointer, so a null entry becomes an empty argument.
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
    return parse_cli(args);
}

}  // namespace kaldur
