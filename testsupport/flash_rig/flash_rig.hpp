// An emulated device on an emulated bus behind libtrelk's libusb table, a virtual
// clock wired into the engine and the progress, and a console that writes the
// tagged lines into a file the test reads back.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <trelk/trelk.hpp>

#include "firmware/image_reader.hpp"
#include "flash/flash_run.hpp"
#include "package_builder.hpp"
#include "process/console_lines.hpp"
#include "process/global_progress.hpp"
#include "process/progress_reporter.hpp"
#include "q880/emu/clock.h"
#include "q880/emu/emulated_bus.h"
#include "q880/emu/emulated_device.h"
#include "q880/emu/fake_devif.h"
#include "q880/emu/fake_libusb.h"
#include "temp_dir.hpp"
#include "utils/console_area.hpp"

namespace kaldur::test {

namespace emu = q880::emu;
namespace tsup = q880::testsupport;
using tsup::TempDir;

// Tagged lines written by a console reporter into a temporary file.
class CapturedConsole {
  public:
    CapturedConsole();
    ~CapturedConsole();
    CapturedConsole(const CapturedConsole&) = delete;
    CapturedConsole& operator=(const CapturedConsole&) = delete;
    const std::shared_ptr<term::ConsoleArea>& area() const { return area_; }
    std::vector<std::string> lines() const;

  private:
    std::FILE* file_;
    std::shared_ptr<term::ConsoleArea> area_;
};

// A device that is already in FES mode.
inline emu::DeviceConfig fes_config(std::uint8_t blank = 0xFF) {
    emu::DeviceConfig c;
    c.start = emu::DeviceState::Fes;
    c.storage_blank = blank;
    return c;
}

// The transport the engine reaches the emulated bus through: libtrelk's libusb
// table, or the device-interface transport over its shim.
enum class RigTransport { Libusb, DeviceInterface };

class FlashRig {
  public:
    explicit FlashRig(RigTransport transport = RigTransport::Libusb);
    ~FlashRig();

    // Plugs a device at bus 1, port 3.
    std::shared_ptr<emu::EmulatedDevice> plug(emu::DeviceConfig config = {}, std::uint8_t bus = 1,
                                              std::uint8_t port = 3);

    // A reporter printing into the captured console; `verbose` also sets the
    // process-wide flag that debug lines need.
    ProgressReporter reporter(bool verbose = false);
    FlashContext context(const std::filesystem::path& package, FlashOptions options,
                         bool verbose = false);
    tl::expected<void, FlashError> run(const std::filesystem::path& package, FlashOptions options,
                                       bool verbose = false);

    std::vector<std::string> lines() const { return console_->lines(); }
    // Lines without the debug ones.
    std::vector<std::string> lines_without_debug() const;
    emu::EmulatedBus& bus() { return *bus_; }
    emu::VirtualClock& clock() { return *clock_; }
    emu::FakeLibusb& usb() { return *usb_; }
    // The device-interface shim (null on the libusb transport).
    emu::FakeDevif* devif() { return devif_.get(); }
    // Device handles still open through the transport in use.
    std::size_t open_handles() const;
    FlashClock flash_clock() const;
    const std::shared_ptr<GlobalProgress>& progress() const { return progress_; }
    std::vector<ProgressEvent> events() const { return *events_; }
    TempDir& dir() { return dir_; }

  private:
    TempDir dir_;
    std::shared_ptr<emu::VirtualClock> clock_;
    std::shared_ptr<emu::EmulatedBus> bus_;
    std::unique_ptr<emu::FakeLibusb> usb_;
    std::unique_ptr<emu::FakeDevif> devif_;  // only for the device-interface transport
    std::unique_ptr<CapturedConsole> console_;
    std::shared_ptr<GlobalProgress> progress_;
    std::shared_ptr<std::vector<ProgressEvent>> events_ =
        std::make_shared<std::vector<ProgressEvent>>();
};

// What the device storage must hold: every partition image (sparse ones as
// simg2img expands them) at its start sector, blank elsewhere.
struct ExpectedStorage {
    std::uint64_t end = 0;  // one past the last byte of the last image
    std::vector<std::uint8_t> bytes;
};
ExpectedStorage expected_storage(const tsup::TypicalPackage& package, std::uint8_t blank,
                                 const std::vector<std::string>& skip = {});
// simg2img of the bytes.
std::vector<std::uint8_t> simg2img(const std::vector<std::uint8_t>& sparse,
                                   const std::filesystem::path& work);

}  // namespace kaldur::test
