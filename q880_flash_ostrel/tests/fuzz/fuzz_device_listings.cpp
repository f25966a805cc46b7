// Fuzz: the device listings of a scan (the flasher's "scan -l", "adb devices -l") and the
// flasher's inspection report, decoded as the commands decode them. Records keep their places,
// name a known mode, carry whole tokens, and reach the page as valid JSON text.
#include <cstdint>
#include <string>

#include "core/device_scan.hpp"
#include "flasher/inspect_parser.hpp"
#include "flasher/listing_parsers.hpp"
#include "fuzz_text_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ostrel;
    using fuzz::require;
    const std::string text = lossy_utf8(fuzz::as_text(data, size));

    DeviceScan scan;
    scan.fel_devices = flasher::parse_scan_output(text);
    for (std::size_t i = 0; i < scan.fel_devices.size(); ++i) {
        const FelDevice& d = scan.fel_devices[i];
        require(d.index == i);
        require(d.mode == "FEL" || d.mode == "FES");
        require(!d.summary.empty());
    }
    scan.adb_devices = flasher::parse_adb_devices(text);
    for (const AdbDevice& d : scan.adb_devices) {
        require(split_white_space(d.serial).size() == 1 && split_white_space(d.state).size() == 1);
        require(d.detail == trim_unicode(d.detail));
    }
    scan.raw_fel = scan.raw_adb = text;
    fuzz::require_clean_json(to_json(scan));

    const flasher::FirmwareInfo info = flasher::parse_inspect_output("/fw/image.img", text);
    require(info.raw == text && info.path == "/fw/image.img");
    require(info.embedded_count != 0 || info.entries.empty());
    for (const flasher::EmbeddedFileEntry& e : info.entries) {
        require(!e.filename.empty() && !e.file_type.empty() && !e.size.empty() &&
                !e.offset.empty());
    }
    fuzz::require_clean_json(flasher::to_json(info));
    return 0;
}
