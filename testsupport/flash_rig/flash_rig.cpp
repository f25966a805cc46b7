/*
 * Runs the flashing engine against an emulated device and collects what it prints and reports. A
 * test plugs a device, calls run, then looks at the console lines, the events and the device. One
 * virtual clock drives the bus, the progress and the engine, so waiting only advances a number.
 * The USB backend and the verbose flag are process-wide, so only one rig should be alive at a
 * time.
 */
#include "flash_rig.hpp"

#include <unistd.h>
#include <array>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace kaldur::test {

// One temporary file serves as both streams of the console area, so everything lands in a single
// sequence.
CapturedConsole::CapturedConsole() : file_(std::tmpfile()) {
    if (file_ == nullptr) throw std::runtime_error("tmpfile failed");
    area_ = std::make_shared<term::ConsoleArea>(
        term::ConsoleArea::Options{file_, file_, false, false, false});
}

CapturedConsole::~CapturedConsole() {
    std::fclose(file_);
}

// Flushes before reading so that buffered output is included, then returns to the end so that
// later output is appended. Repeated calls return all lines since construction.
std::vector<std::string> CapturedConsole::lines() const {
    std::fflush(file_);
    std::rewind(file_);
    std::string text;
    std::array<char, 4096> buf{};
    std::size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), file_)) > 0) text.append(buf.data(), n);
    std::fseek(file_, 0, SEEK_END);
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

FlashRig::FlashRig(RigTransport transport)
    : clock_(std::make_shared<emu::VirtualClock>()),
      bus_(std::make_shared<emu::EmulatedBus>(clock_)),
      usb_(std::make_unique<emu::FakeLibusb>(bus_)),
      console_(std::make_unique<CapturedConsole>()) {
    if (transport == RigTransport::DeviceInterface) devif_ = std::make_unique<emu::FakeDevif>(bus_);
    // The presence of devif_ records the chosen transport, here and in open_handles. Backend 0
    // goes with the device interface and 1 with libusb.
    if (!trelk::set_usb_backend(devif_ ? 0 : 1)) throw std::runtime_error("backend");
    GlobalProgress::Options o;
    // Captures the shared pointer by value, so the clock lives as long as the progress that reads
    // it.
    o.clock = [c = clock_] { return c->now(); };
    o.console = console_->area();
    progress_ = std::make_shared<GlobalProgress>(std::move(o));
}

// Puts the process-wide settings back for the next test. This runs before the members are
// destroyed, so the fakes still exist during the switch.
FlashRig::~FlashRig() {
    set_verbose(false);
    (void)trelk::set_usb_backend(1);
}

std::size_t FlashRig::open_handles() const {
    return devif_ ? devif_->live_objects().handles : usb_->live_objects().handles;
}

std::shared_ptr<emu::EmulatedDevice> FlashRig::plug(emu::DeviceConfig config, std::uint8_t bus,
                                                    std::uint8_t port) {
    auto device = std::make_shared<emu::EmulatedDevice>(config);
    bus_->plug(device, bus, port);
    return device;
}

// The verbose flag stays as set until the next reporter or the destructor. The callback shares
// ownership of the event list, so all reporters of a rig append to the same one.
ProgressReporter FlashRig::reporter(bool verbose) {
    set_verbose(verbose);
    auto callback = std::make_shared<const ProgressReporter::Callback>(
        [events = events_](ProgressEvent e) { events->push_back(std::move(e)); });
    return ProgressReporter(callback, progress_, verbose, true);
}

FlashClock FlashRig::flash_clock() const {
    return FlashClock{[c = clock_] { return c->now(); },
                      [c = clock_](FlashDuration d) { c->advance(d); }};
}

FlashContext FlashRig::context(const std::filesystem::path& package, FlashOptions options,
                               bool verbose) {
    ImageReader reader;
    if (auto r = open_image(reader, package.string()); !r)
        throw std::runtime_error("open_image: " + r.error().message());
    FlashContext ctx(std::move(reader), std::move(options), reporter(verbose));
    ctx.clock = flash_clock();
    return ctx;
}

tl::expected<void, FlashError> FlashRig::run(const std::filesystem::path& package,
                                             FlashOptions options, bool verbose) {
    const FlashContext ctx = context(package, std::move(options), verbose);
    return run_flash(ctx);
}

std::vector<std::string> FlashRig::lines_without_debug() const {
    std::vector<std::string> out;
    for (std::string& l : console_->lines()) {
        // Matches the tag only at the start of a line; a line that mentions it further on is kept.
        if (l.rfind("[DEBG] ", 0) != 0) out.push_back(std::move(l));
    }
    return out;
}

// The file names are fixed, so two conversions must not use the same work directory at once.
std::vector<std::uint8_t> simg2img(const std::vector<std::uint8_t>& sparse,
                                   const std::filesystem::path& work) {
    const auto in = work / "simg2img-in.simg";
    const auto out = work / "simg2img-out.raw";
    {
        // The enclosing block closes the stream, which writes out its buffer before the tool reads
        // the file.
        std::ofstream f(in, std::ios::binary);
        f.write(reinterpret_cast<const char*>(sparse.data()),
                static_cast<std::streamsize>(sparse.size()));
    }
    const std::string cmd = "simg2img '" + in.string() + "' '" + out.string() + "'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("simg2img failed");
    std::ifstream f(out, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(f)),
                                    std::istreambuf_iterator<char>());
    std::filesystem::remove(in);
    std::filesystem::remove(out);
    return bytes;
}

// Collects the images first, because the buffer size is known only after the last one, then fills
// it with blank and copies each image in. An image of 1000 bytes at sector 2 starts at 1024 and
// gives an end of 2024. Without images the result is empty.
ExpectedStorage expected_storage(const tsup::TypicalPackage& package, std::uint8_t blank,
                                 const std::vector<std::string>& skip) {
    ExpectedStorage e;
    TempDir work;
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> images;
    for (const tsup::TypicalPartition& p : package.partitions) {
        if (!p.has_image || std::find(skip.begin(), skip.end(), p.name) != skip.end()) continue;
        // Sparse images are expanded first, so that end and the contents reflect the raw size.
        std::vector<std::uint8_t> content = p.sparse ? simg2img(p.image, work.path()) : p.image;
        const std::uint64_t at = p.start_sector * 512;
        e.end = std::max<std::uint64_t>(e.end, at + content.size());
        images.emplace_back(at, std::move(content));
    }
    e.bytes.assign(e.end, blank);
    for (const auto& [at, content] : images)
        std::copy(content.begin(), content.end(),
                  e.bytes.begin() + static_cast<std::ptrdiff_t>(at));
    return e;
}

}  // namespace kaldur::test
