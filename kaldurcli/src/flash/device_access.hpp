// The engine's only way to the device: a thin layer over the libtrelk binding
// that opens devices in one self-cleaning call, flattens the device list into
// (bus, port) pairs and turns every library failure into its message text, which
// the engine then places into the FlashError variant that names the failed step.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>
#include <trelk/trelk.hpp>

namespace kaldur {

template <typename T>
using DevResult = tl::expected<T, std::string>;

// An opened device. Closing is tied to the handle's life, so every way out of a
// flash run (success, error, or the run being dropped half-way) closes it.
struct BusPort {
    std::uint8_t bus = 0;
    std::uint8_t port = 0;
    friend bool operator==(const BusPort&, const BusPort&) = default;
};

class DeviceHandle {
  public:
    DeviceHandle() = default;
    explicit DeviceHandle(trelk::TrelkDevice device, BusPort at = {})
        : device_(std::move(device)), at_(at), open_(true) {}
    ~DeviceHandle() { close(); }
    DeviceHandle(const DeviceHandle&) = delete;
    DeviceHandle& operator=(const DeviceHandle&) = delete;
    DeviceHandle(DeviceHandle&& other) noexcept
        : device_(std::move(other.device_)), at_(other.at_), open_(other.open_) {
        other.open_ = false;
    }
    DeviceHandle& operator=(DeviceHandle&& other) noexcept {
        if (this != &other) {
            close();
            device_ = std::move(other.device_);
            at_ = other.at_;
            open_ = other.open_;
            other.open_ = false;
        }
        return *this;
    }

    bool is_open() const { return open_; }
    // Where the device was opened.
    BusPort location() const { return at_; }
    trelk::TrelkDevice& device() { return device_; }
    const trelk::TrelkDevice& device() const { return device_; }
    void close() {
        if (open_) {
            trelk::device_close(device_);
            open_ = false;
        }
    }

  private:
    trelk::TrelkDevice device_;
    BusPort at_;
    bool open_ = false;
};

// The parts of a FesVerifyReply that the engine reads.
struct VerifyResult {
    std::uint32_t flag = 0;
    std::uint32_t media_crc = 0;
    bool valid() const { return flag == trelk::kFesVerifyValid; }
};

std::string trelk_error_text(const trelk::TrelkError& error);

// What a device tells about itself once it is opened, claimed and asked for its FEL verify
// reply.
struct DeviceIdentity {
    trelk::DeviceMode mode = trelk::DeviceMode::Kind::Null;
    std::string mode_name;  // "DEVICE_MODE_FEL", ...
    std::uint32_t chip_id = 0;
};

// device_new, device_open, device_claim, device_init: the one way a device is opened (the
// engine, `scan` and the terminal interface); a half-opened device is closed before the
// failing step's error is returned.
tl::expected<DeviceHandle, trelk::TrelkError> open_device(BusPort at);
// Opens the device at `at` for its mode and chip id, and closes it again on every path.
tl::expected<DeviceIdentity, trelk::TrelkError> identify_device(BusPort at);
// open_device with the failing step's text.
DevResult<DeviceHandle> dev_open(std::uint8_t bus, std::uint8_t port);
// (bus, port) of every device, in scan order; no device at all is the library's
// "Device not found".
DevResult<std::vector<BusPort>> dev_find();
// A device of the list and where it is plugged in (bus number and hub port), which it keeps
// while it stays plugged in, also when it leaves the bus and comes back in FES mode.
struct FoundDevice {
    BusPort at;                       // what dev_open takes
    std::optional<BusPort> location;  // none: the transport cannot tell
};
// dev_find's devices, in its order and with its errors, each with its location.
DevResult<std::vector<FoundDevice>> dev_find_located();
trelk::DeviceMode dev_mode(const trelk::TrelkDevice& device);
// Whether the bus lists a device at `at` (false also when the scan fails).
bool dev_present(BusPort at);
// A text of a request that broke on the wire (failed or timed out), as opposed
// to a device that could not be found or opened.
bool is_transfer_failure(const std::string& text);

// A device answers a request in milliseconds; one left unanswered this long has
// run into the transfer time-out.
inline constexpr std::chrono::seconds kUnansweredRequest{30};
// Whether a request that failed with `text` after `took` ran into the transfer
// time-out: libusb says so; the device-interface transport reports every failure
// alike, so there only the time it took tells.
bool is_transfer_timeout(const std::string& text, std::chrono::steady_clock::duration took);

DevResult<void> dev_fel_exec(trelk::TrelkDevice& device, std::uint32_t address);
DevResult<void> dev_fel_read(trelk::TrelkDevice& device, std::uint32_t address,
                             std::span<std::uint8_t> buffer);
// The same read, each of its transfers waiting at most `limit`.
DevResult<void> dev_fel_read(trelk::TrelkDevice& device, std::uint32_t address,
                             std::span<std::uint8_t> buffer, std::chrono::milliseconds limit);
DevResult<void> dev_fel_write(trelk::TrelkDevice& device, std::uint32_t address,
                              std::span<const std::uint8_t> data);
DevResult<void> dev_tool_mode(trelk::TrelkDevice& device, std::uint8_t tool_mode,
                              std::uint8_t next_mode);

DevResult<std::uint32_t> dev_query_secure(trelk::TrelkDevice& device);
DevResult<std::uint32_t> dev_query_storage(trelk::TrelkDevice& device);
DevResult<std::uint32_t> dev_flash_size(trelk::TrelkDevice& device);
DevResult<VerifyResult> dev_verify_value(trelk::TrelkDevice& device, std::uint32_t address,
                                         std::uint64_t length);
DevResult<VerifyResult> dev_verify_status(trelk::TrelkDevice& device, std::uint32_t tag);
DevResult<void> dev_flash_access(trelk::TrelkDevice& device, bool on);
DevResult<void> dev_download(trelk::TrelkDevice& device, std::span<const std::uint8_t> data,
                             std::uint32_t address, trelk::FesDataType type);
// Bytes sent; `progress` hears the running count after every 64 KiB chunk.
DevResult<std::uint64_t> dev_download_with_progress(trelk::TrelkDevice& device,
                                                    std::span<const std::uint8_t> data,
                                                    std::uint32_t address, trelk::FesDataType type,
                                                    std::function<void(std::uint64_t)> progress);
// The same download with its chunks read from `source` as they go out.
DevResult<std::uint64_t> dev_download_from_source(trelk::TrelkDevice& device, std::uint64_t length,
                                                  std::uint32_t address, trelk::FesDataType type,
                                                  const trelk::DownloadSource& source,
                                                  std::function<void(std::uint64_t)> progress);

}  // namespace kaldur
