// kaldurcli-emu: the kaldurcli entry with emulated devices on an emulated bus
// behind both of libtrelk's OS seams, and the flash engine in virtual time.
// Test tool only; configured solely by its own leading options:
//
//   kaldurcli-emu [--blank BYTE] [--device KIND@BUS:PORT]... [--fault error@REQUEST]
//                 [--fail-enumeration] [--dump-storage FILE] -- KALDURCLI-ARGS...
//
// KIND: fel (boot ROM), fes (flashing service), mode=N (answers the verify
// request with mode N), dead (every transfer stalls, so it cannot be probed).
// --blank sets what unwritten storage reads as for the devices that follow
// (default 0xFF). --fault stalls the command phase of request REQUEST of the last device.
// --dump-storage writes the first device's storage (up to its last written
// byte) to FILE after the run.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commands/run.hpp"
#include "q880/emu/clock.h"
#include "q880/emu/emulated_bus.h"
#include "q880/emu/emulated_device.h"
#include "q880/emu/fake_devif.h"
#include "q880/emu/fake_libusb.h"

namespace {

namespace emu = q880::emu;

int usage(std::string_view problem) {
    std::fprintf(stderr, "kaldurcli-emu: %.*s\n", static_cast<int>(problem.size()), problem.data());
    return 2;
}

bool parse_location(std::string_view text, std::uint8_t& bus, std::uint8_t& port) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    try {
        const int b = std::stoi(std::string(text.substr(0, colon)));
        const int p = std::stoi(std::string(text.substr(colon + 1)));
        if (b < 0 || b > 255 || p < 0 || p > 255) return false;
        bus = static_cast<std::uint8_t>(b);
        port = static_cast<std::uint8_t>(p);
    } catch (...) {
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    auto clock = std::make_shared<emu::VirtualClock>();
    auto bus = std::make_shared<emu::EmulatedBus>(clock);
    emu::FakeLibusb libusb(bus);
    emu::FakeDevif devif(bus);

    std::vector<std::shared_ptr<emu::EmulatedDevice>> devices;
    std::string dump_path;
    std::uint8_t blank = 0xFF;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg == "--fail-enumeration") {
            devif.fail_enumeration(true);
            libusb.fail_init(-99);  // LIBUSB_ERROR_OTHER
            continue;
        }
        if (i + 1 >= argc) return usage(std::string("missing value for ") + std::string(arg));
        const std::string_view value = argv[++i];
        if (arg == "--device") {
            const auto at = value.find('@');
            std::uint8_t b = 0, p = 0;
            if (at == std::string_view::npos || !parse_location(value.substr(at + 1), b, p)) {
                return usage("bad --device value");
            }
            const std::string_view kind = value.substr(0, at);
            emu::DeviceConfig config;
            config.storage_blank = blank;
            if (kind == "fes") {
                config.start = emu::DeviceState::Fes;
            } else if (kind.starts_with("mode=")) {
                config.reported_mode =
                    static_cast<std::uint16_t>(std::stoi(std::string(kind.substr(5))));
            } else if (kind != "fel" && kind != "dead") {
                return usage("unknown device kind");
            }
            auto device = std::make_shared<emu::EmulatedDevice>(config);
            if (kind == "dead")
                device->inject(
                    emu::Fault::make(emu::Fault::Kind::Error, 0, emu::Phase::Command, 0, 1000000));
            bus->plug(device, b, p);
            devices.push_back(std::move(device));
        } else if (arg == "--fault") {
            if (devices.empty() || !value.starts_with("error@")) return usage("bad --fault value");
            devices.back()->inject(
                emu::Fault::error(std::stoull(std::string(value.substr(6))), emu::Phase::Command));
        } else if (arg == "--blank") {
            blank = static_cast<std::uint8_t>(std::stoi(std::string(value), nullptr, 0));
        } else if (arg == "--dump-storage") {
            dump_path = std::string(value);
        } else {
            return usage(std::string("unknown option ") + std::string(arg));
        }
    }

    std::vector<char*> program_args{const_cast<char*>("kaldurcli")};
    for (; i < argc; ++i) program_args.push_back(argv[i]);
    program_args.push_back(nullptr);

    kaldur::FrontHooks hooks;
    hooks.flash_clock = kaldur::FlashClock{[clock] { return clock->now(); },
                                           [clock](kaldur::FlashDuration d) { clock->advance(d); }};
    const int code = kaldur::kaldurcli_main(static_cast<int>(program_args.size() - 1),
                                            program_args.data(), hooks);

    if (!dump_path.empty() && !devices.empty()) {
        std::uint64_t end = 0;
        for (const emu::Extent& e : devices.front()->storage_extents())
            end = std::max<std::uint64_t>(end, e.end);
        const auto bytes = devices.front()->read_storage(0, static_cast<std::size_t>(end));
        std::ofstream out(dump_path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        if (!out) return usage("cannot write the storage dump");
    }
    return code;
}
