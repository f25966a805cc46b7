/*
 * Turns the command line into an EmulatorOptions value: one DeviceSettings per emulated device,
 * plus the command to run. parse_options cuts the arguments at the first "--", lets CLI11 read the
 * part before it, and builds the device list from the global values and the --device specs. Both
 * forms go through the same table of setters, so a setting has one parser whichever way it is
 * given. Errors travel up as strings in tl::expected, with prefixes added on the way.
 */
#include "options.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>

namespace usbemu {

namespace emu = q880::emu;

namespace {

constexpr int kMaxDevices = 15;  // ports of the root hub

// Reads the whole string as an unsigned number, decimal or with a 0x prefix: "0x1F" gives 31 and
// "010" gives 10. from_chars takes no spaces and no sign here, so "-1" fails, as does a value too
// big for the type. The comparison with the end of the text refuses "5ms", which from_chars alone
// would read as 5.
tl::expected<unsigned long long, std::string> number(const std::string& what,
                                                     const std::string& text) {
    unsigned long long v = 0;
    int base = 10;
    std::string_view t = text;
    if (t.size() > 2 && (t.substr(0, 2) == "0x" || t.substr(0, 2) == "0X")) {
        base = 16;
        t.remove_prefix(2);
    }
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, base);
    if (ec != std::errc() || end != t.data() + t.size() || t.empty())
        return tl::unexpected(what + ": not a number: \"" + text + "\"");
    return v;
}

// Gives at least one part, also for an empty string, so callers may read element 0 without a
// check. Empty parts are kept: "a::b" gives "a", "" and "b".
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == sep) {
            parts.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

tl::expected<emu::DeviceState, std::string> parse_state(const std::string& what,
                                                        const std::string& v) {
    if (v == "fel") return emu::DeviceState::Fel;
    if (v == "fes") return emu::DeviceState::Fes;
    return tl::unexpected(what + ": expected fel or fes, got \"" + v + "\"");
}

tl::expected<void, std::string> parse_verify_faults(DeviceSettings& d, const std::string& v) {
    auto parts = split(v, ':');
    if (parts.size() > 2)
        return tl::unexpected("verify-faults: expected N[:wrong-checksum|invalid-flag], got \"" +
                              v + "\"");
    auto n = number("verify-faults", parts[0]);
    if (!n) return tl::unexpected(n.error());
    d.verify_faults = static_cast<unsigned>(*n);
    // d may be a copy of the global settings, so an earlier invalid-flag has to be cleared before
    // a value that names no kind. wrong-checksum relies on this reset too and sets nothing itself.
    d.verify_fault = {};
    if (parts.size() == 2) {
        if (parts[1] == "invalid-flag")
            d.verify_fault.kind = emu::VerifyFault::Kind::InvalidFlag;
        else if (parts[1] != "wrong-checksum")
            return tl::unexpected("verify-faults: unknown kind \"" + parts[1] + "\"");
    }
    return {};
}

// The device options, shared by the global form (--name value) and the
// per-device form (--device name=value,...). Flags take an empty value.
using Setter = std::function<tl::expected<void, std::string>(DeviceSettings&, const std::string&)>;

// Maps each option name to the code that stores its value. parse_options walks this table to
// register the global options and looks names up in it for --device, so a new entry appears in
// both forms. The map is built on the first call and shared afterwards.
const std::map<std::string, Setter>& device_setters() {
    static const std::map<std::string, Setter>
        setters =
            {
                {"mode",
                 [](DeviceSettings& d, const std::string& v) -> tl::expected<void, std::string> {
                     auto s = parse_state("mode", v);
                     if (!s) return tl::unexpected(s.error());
                     d.start = *s;
                     return {};
                 }},
                {"dram-polls",
                 [](DeviceSettings& d, const std::string& v) -> tl::expected<void, std::string> {
                     auto n = number("dram-polls", v);
                     if (!n) return tl::unexpected(n.error());
                     d.dram_polls = static_cast<unsigned>(*n);
                     return {};
                 }},
                {"dram-never",
                 [](DeviceSettings& d, const std::string&) -> tl::expected<void, std::string> {
                     d.dram_polls.reset();
                     return {};
                 }},
                {"dram-fail",
                 [](DeviceSettings& d, const std::string&) -> tl::expected<void, std::string> {
                     d.dram_fail = true;
                     return {};
                 }},
                {"reenum-delay",
                 [](DeviceSettings& d, const std::string& v) -> tl::expected<void, std::string> {
                     auto n = number("reenum-delay", v);
                     if (!n) return tl::unexpected(n.error());
                     d.reenum_delay = std::chrono::milliseconds(*n);
                     return {};
                 }},
                {"reenum-never",
                 [](DeviceSettings& d, const std::string&) -> tl::expected<void, std::string> {
                     d.reenum_delay.reset();
                     return {};
                 }},
                {"fault",
                 [](DeviceSettings& d, const std::string& v) -> tl::expected<void, std::string> {
                     auto f = parse_fault(v);
                     if (!f) return tl::unexpected(f.error());
                     // Faults add up instead of replacing the earlier value, so a --device spec
                     // extends the global faults it was copied with.
                     d.faults.push_back(*f);
                     return {};
                 }},
                {"verify-faults", parse_verify_faults},
                {"kernel-driver",
                 [](DeviceSettings& d, const std::string& v) -> tl::expected<void, std::string> {
                     // device_config reports a bound driver whenever the optional is filled, so an
                     // empty name would count as a driver.
                     if (v.empty())
                         return tl::unexpected(std::string("kernel-driver: needs a driver name"));
                     d.kernel_driver = v;
                     return {};
                 }},
                {"echo",
                 [](DeviceSettings& d, const std::string&) -> tl::expected<void, std::string> {
                     d.echo = true;
                     return {};
                 }},
                {"plug-on",
                 [](DeviceSettings& d, const std::string& v) -> tl::expected<void, std::string> {
                     if (v.empty())
                         return tl::unexpected(std::string("plug-on: needs a file name"));
                     d.plug_on = v;
                     return {};
                 }},
                {"storage-out",
                 [](DeviceSettings& d, const std::string& v) -> tl::expected<void, std::string> {
                     if (v.empty())
                         return tl::unexpected(std::string("storage-out: needs a file name"));
                     d.storage_out = v;
                     return {};
                 }},
            };
    return setters;
}

// A new setting without a value must be listed here as well as in the table; otherwise it is made
// to need a value in both forms.
bool is_flag(const std::string& name) {
    return name == "dram-never" || name == "dram-fail" || name == "reenum-never" || name == "echo";
}

}  // namespace

// Fills in the start mode, DRAM, re-enumeration and driver-bound values only. Echo mode, faults,
// verify faults, the driver's name and the file names are not carried over, so the caller has to
// read them from the settings.
emu::DeviceConfig DeviceSettings::device_config() const {
    emu::DeviceConfig c;
    c.start = start;
    c.dram.polls = dram_polls;
    c.dram.fail = dram_fail;
    // the model has no "never": a day is beyond any run that waits for the device
    c.uboot_reenumeration_delay =
        reenum_delay ? std::chrono::nanoseconds(*reenum_delay) : std::chrono::hours(24);
    c.kernel_driver_bound = kernel_driver.has_value();
    return c;
}

// Splits at the first "@", then at each colon. For "short@2:data-in:value=8:times=3" the kind is
// short and the fields are "2", "data-in", "value=8" and "times=3", giving request 2, phase
// DataIn, value 8 and times 3. A key given twice keeps its last value, and an empty field is
// refused.
tl::expected<emu::Fault, std::string> parse_fault(const std::string& spec) {
    static const std::map<std::string, emu::Fault::Kind> kinds = {
        {"timeout", emu::Fault::Kind::Timeout},
        {"error", emu::Fault::Kind::Error},
        {"short", emu::Fault::Kind::Short},
        {"zero-length", emu::Fault::Kind::ZeroLength},
        {"disconnect", emu::Fault::Kind::Disconnect},
        {"bad-status-magic", emu::Fault::Kind::BadStatusMagic},
        {"bad-status-byte", emu::Fault::Kind::BadStatusByte},
    };
    static const std::map<std::string, emu::Phase> phases = {
        {"command", emu::Phase::Command},
        {"data-out", emu::Phase::DataOut},
        {"data-in", emu::Phase::DataIn},
        {"status", emu::Phase::Status},
    };
    auto bad = [&](const std::string& why) {
        return tl::unexpected(
            "fault \"" + spec + "\": " + why +
            " (expected KIND@REQUEST[:PHASE][:value=N][:times=N][:reappear=MS][:as=fel|fes])");
    };
    auto at = spec.find('@');
    if (at == std::string::npos) return bad("no @REQUEST");
    auto kind = kinds.find(spec.substr(0, at));
    if (kind == kinds.end()) return bad("unknown kind");
    auto fields = split(spec.substr(at + 1), ':');
    auto request = number("fault request", fields[0]);
    if (!request) return bad(request.error());
    emu::Fault f;
    f.kind = kind->second;
    f.request = *request;
    // The two BadStatus kinds are tied to the status phase: they default to it, and the loop
    // refuses another phase for them. Other kinds default to the command phase.
    bool is_content =
        f.kind == emu::Fault::Kind::BadStatusMagic || f.kind == emu::Fault::Kind::BadStatusByte;
    f.phase = is_content ? emu::Phase::Status : emu::Phase::Command;
    for (std::size_t i = 1; i < fields.size(); ++i) {
        const std::string& field = fields[i];
        // A field without "=" can only be the phase, and only straight after the request:
        // "timeout@3:times=2:status" is refused because status is at index 2.
        auto eq = field.find('=');
        if (eq == std::string::npos) {
            auto ph = phases.find(field);
            if (ph == phases.end() || i != 1) return bad("unknown phase \"" + field + "\"");
            if (is_content && ph->second != emu::Phase::Status)
                return bad("status faults belong to the status phase");
            f.phase = ph->second;
            continue;
        }
        std::string key = field.substr(0, eq), value = field.substr(eq + 1);
        if (key == "as") {
            auto s = parse_state("as", value);
            if (!s) return bad(s.error());
            f.reappear_as = *s;
            continue;
        }
        auto n = number(key, value);
        if (!n) return bad(n.error());
        if (key == "value")
            f.value = static_cast<std::uint32_t>(*n);
        else if (key == "times")
            f.times = static_cast<unsigned>(*n);
        else if (key == "reappear")
            f.reappear_after = std::chrono::milliseconds(*n);
        else
            return bad("unknown field \"" + key + "\"");
    }
    // Fel counts as not set, so "as=fel" on another kind passes while "as=fes" is refused.
    if ((f.reappear_after || f.reappear_as != emu::DeviceState::Fel) &&
        f.kind != emu::Fault::Kind::Disconnect)
        return bad("reappear and as belong to disconnect");
    return f;
}

// Plain devices come first and --device ones follow in the order written, which fixes their ports.
// With "--devices 2 --device mode=fes" there are two devices with the global settings and a third
// that starts in FES mode; with only the --device part there is just that one.
tl::expected<EmulatorOptions, std::string> parse_options(const std::vector<std::string>& args) {
    EmulatorOptions o;
    // Everything after the first "--" belongs to the command, even a further "--" or options
    // spelled like ours; CLI11 does not see it. Without a "--" the command stays empty.
    auto sep = std::find(args.begin(), args.end(), std::string("--"));
    if (sep != args.end()) o.command.assign(sep + 1, args.end());

    CLI::App app("usb-emulator");
    // Removes CLI11's own help flag, which would end parsing with an exception that the catch
    // below turns into an error. -h is then a plain flag.
    app.set_help_flag();
    app.add_flag("-h,--help", o.help);
    int count = 0;
    app.add_option("--devices", count)->check(CLI::Range(1, kMaxDevices));
    std::vector<std::string> device_specs;
    app.add_option("--device", device_specs)->allow_extra_args(false);
    app.add_option("--transcript", o.transcript);
    app.add_flag("-v,--verbose", o.verbose);
    app.add_flag("--trace-ioctl", o.trace_ioctl);
    app.add_flag("--wait-descendants", o.wait_descendants);

    // global device options, kept in command-line order per name
    std::map<std::string, std::vector<std::string>> given;
    // CLI11 keeps references to these entries until parse runs. std::map leaves references to its
    // elements valid while more are inserted, which a vector would not.
    std::map<std::string, bool> flags;
    for (const auto& [name, setter] : device_setters()) {
        if (is_flag(name))
            app.add_flag("--" + name, flags[name]);
        else
            app.add_option("--" + name, given[name])->allow_extra_args(false);
    }

    // The vector overload of App::parse expects the arguments in reverse order, since it takes
    // them from the back.
    std::vector<std::string> reversed(args.begin(), sep);
    std::reverse(reversed.begin(), reversed.end());
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        return tl::unexpected(std::string(e.what()));
    }
    // Help comes before the checks below, so it works without a command. devices is still empty
    // then, and the caller has to look at help first.
    if (o.help) return o;

    DeviceSettings defaults;
    // Setters run in the table's name order, not in command-line order. With both --dram-never and
    // --dram-polls the polls value wins, as it sorts later; with --reenum-delay and --reenum-never
    // the latter wins. Values of one repeated option do keep their order.
    for (const auto& [name, setter] : device_setters()) {
        if (is_flag(name)) {
            if (flags[name])
                if (auto r = setter(defaults, ""); !r) return tl::unexpected(r.error());
            continue;
        }
        for (const auto& v : given[name])
            if (auto r = setter(defaults, v); !r) return tl::unexpected(r.error());
    }

    int plain = count ? count : (device_specs.empty() ? 1 : 0);
    o.devices.assign(static_cast<std::size_t>(plain), defaults);
    // --storage-out names the first device's image only
    for (std::size_t i = 1; i < o.devices.size(); ++i) o.devices[i].storage_out.clear();
    for (const auto& spec : device_specs) {
        DeviceSettings d = defaults;
        // Only the first device may inherit the global image name, otherwise several would share
        // one file. A storage-out in the spec is applied after this and stays.
        if (!o.devices.empty()) d.storage_out.clear();
        // Items apply from left to right, so the last of two conflicting ones wins. A comma ends
        // an item wherever it stands, so a value can't contain one.
        for (const auto& item : split(spec, ',')) {
            if (item.empty()) continue;
            // Only the first "=" separates name and value: "fault=short@2:value=8" gives the name
            // fault and the value "short@2:value=8".
            auto eq = item.find('=');
            std::string name = item.substr(0, eq);
            std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
            auto setter = device_setters().find(name);
            if (setter == device_setters().end())
                return tl::unexpected("--device \"" + spec + "\": unknown setting \"" + name +
                                      "\"");
            if (!is_flag(name) && eq == std::string::npos)
                return tl::unexpected("--device \"" + spec + "\": " + name + " needs =VALUE");
            if (auto r = setter->second(d, value); !r)
                return tl::unexpected("--device \"" + spec + "\": " + r.error());
        }
        o.devices.push_back(d);
    }
    // The range check on --devices covers that option alone; the total including the --device
    // specs is known only here.
    if (o.devices.size() > static_cast<std::size_t>(kMaxDevices))
        return tl::unexpected("at most " + std::to_string(kMaxDevices) + " devices");
    if (o.command.empty())
        return tl::unexpected(
            std::string("no command given (usb-emulator [options] -- COMMAND [ARGS...])"));
    return o;
}

// The defaults quoted in the text are typed by hand, so a change to DeviceSettings, the setters or
// parse_fault has to be repeated here.
std::string help_text() {
    return R"(usb-emulator - run a program against emulated Allwinner USB devices (1F3A:EFE8)

Usage: usb-emulator [options] -- COMMAND [ARGS...]

Builds a umockdev testbed (sysfs, /dev/bus/usb, udev events, usbfs ioctls)
with emulated devices on bus 1 and runs COMMAND under libumockdev-preload, so
that the unchanged program reaches the devices through libusb-1.0 or raw
usbfs. The devices run the FEL boot ROM / FES service model on the real
clock. Exit status: COMMAND's (128+N when killed by signal N); 125 when the
emulator itself fails, 126/127 when COMMAND cannot be run.

Devices (these apply to every device; --device overrides them for one):
  --devices N              N devices on ports 1-1 .. 1-N (default 1, or 0 when
                           --device is given)
  --device SPEC            one more device on the next port; SPEC is a comma
                           list of the settings below without "--", e.g.
                           --device mode=fes,fault=timeout@3:status
  --mode fel|fes           mode the devices start in (default fel)
  --dram-polls N           DRAM init reports done on the Nth read of the DRAM
                           parameter area after the FES program starts
                           (default 1; 0: at once). kaldurcli reads once a second.
  --dram-never             DRAM init never reports done
  --dram-fail              DRAM init reports failure (init_flag 1)
  --reenum-delay MS        after U-Boot starts, the device leaves the bus and
                           comes back in FES mode at a new address MS later
                           (default 500)
  --reenum-never           the device does not come back after U-Boot starts
  --fault SPEC             inject a fault (repeatable):
                           KIND@REQUEST[:PHASE][:value=N][:times=N]
                                       [:reappear=MS][:as=fel|fes]
                           KIND: timeout, error, short (value = bytes moved),
                           zero-length, disconnect (reappear, as), bad-status-magic,
                           bad-status-byte (value = status byte).
                           REQUEST: 0-based number of the AWUC container or FES
                           block (see --transcript). PHASE: command (default),
                           data-out, data-in, status. times: transfers hit (1).
  --verify-faults N[:KIND] the next N FES verify replies are wrong; KIND is
                           wrong-checksum (default) or invalid-flag
  --kernel-driver NAME     a kernel driver NAME is bound to interface 0 (the
                           program must detach it)
  --plug-on FILE           the device is not there at the start: it is plugged
                           in (in its start mode) once FILE exists
  --echo                   plain echo devices (0x01 in, 0x82 out) instead of the
                           model; for testing the emulator itself

Output:
  --storage-out FILE       at the end, write the first device's storage to FILE:
                           sectors 0 .. highest written sector, unwritten bytes
                           zero (per device: --device storage-out=FILE)
  --transcript FILE        at the end, write every device's bulk transfers
                           (one line each: device, request, phase, direction,
                           bytes asked/moved, status, mode, address)
  --wait-descendants       when COMMAND has ended, keep the devices until every
                           process it started has ended too (they are re-parented
                           to the emulator), then write the outputs
  -v, --verbose            report plug/unplug and protocol errors on stderr
  --trace-ioctl            log every usbfs ioctl on stderr
  -h, --help               this text

Example (a CTest test):
  usb-emulator --storage-out flash.bin -- kaldurcli flash pkg.img
)";
}

}  // namespace usbemu
