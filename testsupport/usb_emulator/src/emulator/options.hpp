// Command line of the usb-emulator program.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "q880/emu/emulated_device.h"

namespace usbemu {

struct DeviceSettings {
    bool echo = false;  // a plain echo device instead of the FEL/FES model
    q880::emu::DeviceState start = q880::emu::DeviceState::Fel;
    std::optional<unsigned> dram_polls = 1;  // nullopt: DRAM init never reports done
    bool dram_fail = false;
    std::optional<std::chrono::milliseconds> reenum_delay =
        std::chrono::milliseconds(500);  // nullopt: never
    std::vector<q880::emu::Fault> faults;
    unsigned verify_faults = 0;
    q880::emu::VerifyFault verify_fault;
    std::optional<std::string> kernel_driver;
    std::string storage_out;  // empty: none
    std::string plug_on;      // empty: plugged at the start; else when this file appears

    q880::emu::DeviceConfig device_config() const;
};

struct EmulatorOptions {
    std::vector<DeviceSettings> devices;  // device i sits on port 1-(i+1)
    std::string transcript;               // empty: none
    bool verbose = false;
    bool trace_ioctl = false;
    bool wait_descendants = false;  // keep the devices until COMMAND's descendants have ended
    bool help = false;
    std::vector<std::string> command;
};

// Parses everything (argv[0] excluded). The command follows the first "--".
tl::expected<EmulatorOptions, std::string> parse_options(const std::vector<std::string>& args);
std::string help_text();

// "KIND@REQUEST[:PHASE][:value=N][:times=N][:reappear=MS][:as=fel|fes]"
tl::expected<q880::emu::Fault, std::string> parse_fault(const std::string& spec);

}  // namespace usbemu
