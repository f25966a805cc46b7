// The records that the flash and inspection commands exchange with the page. The scan's
// records (DeviceScan, FelDevice, AdbDevice) live in core/device_scan.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "json/json_read.hpp"

namespace ostrel::flasher {

// What the page asks a flash job to do. Only read, never written.
struct FlashRequest {
    std::string firmware_path;
    std::string mode;  // "bootA", "keep_data", "partition_erase"; anything else: full erase
    bool verify = false;
    std::string post_action;  // "reboot", "poweroff", "shutdown"; empty: "reboot"
    bool auto_enter_efex = false;
    std::string backend;  // "auto", "winusb", "libusb"; empty or "auto": the flasher's default
    std::optional<std::uint8_t> bus;
    std::optional<std::uint8_t> port;
};

// From an object (six required keys, unknown keys skipped, bus/port absent or null for none)
// or an array of the eight values in field order, with the reader's usual error texts.
json_read::Read<FlashRequest> read_flash_request(const Json& v);

struct FlashResult {
    bool ok = false;
    std::int32_t exit_code = 0;  // the flasher's, or the job's own negative code
    std::uint64_t duration_ms = 0;
    std::string summary;
};

// One embedded file as the inspection report prints it; every field is a column's text.
struct EmbeddedFileEntry {
    std::string filename;
    std::string file_type;
    std::string size;  // the human size, e.g. "64.0 KB"
    std::string offset;
};

struct FirmwareInfo {
    std::string path;
    std::string magic;
    std::string header_version;
    std::string image_size;
    std::uint64_t embedded_count = 0;
    std::string version;
    bool encrypted = false;
    std::optional<std::string> bootpkg_size_text;  // size of "rtos_pkg_nor.fex"
    std::vector<EmbeddedFileEntry> entries;
    std::string raw;
};

Json to_json(const FlashResult& r);
Json to_json(const EmbeddedFileEntry& e);
Json to_json(const FirmwareInfo& i);

}  // namespace ostrel::flasher
