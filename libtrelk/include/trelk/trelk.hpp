// C++ face of libtrelk: a device handle, one operation per core function, and every negative
// core code turned into one TrelkError.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "trelk/trelk.h"

namespace trelk {

class TrelkError {
  public:
    enum class Kind : std::uint8_t {
        InvalidParam,
        NullPtr,
        Memory,
        NotSupported,
        UsbInit,
        UsbDeviceNotFound,
        UsbOpen,
        UsbTransfer,
        UsbTimeout,
        UsbWrongDriver,
        Protocol,
        InvalidResponse,
        UnexpectedStatus,
        InvalidState,
        InvalidDeviceMode,
        OperationFailed,
        DeviceBusy,
        DeviceNotReady,
        FlashAccess,
        FlashSizeProbe,
        FlashSetOnOff,
        Verification,
        CrcMismatch,
        FileOpen,
        FileRead,
        FileWrite,
        FileSize,
        Unknown,
    };

    constexpr TrelkError(Kind kind) : kind_(kind) {}  // NOLINT: implicit on purpose
    static constexpr TrelkError unknown(std::int32_t code) {
        return TrelkError(Kind::Unknown, code);
    }

    constexpr Kind kind() const { return kind_; }
    // The core code this error stands for (for Unknown, the code it carries).
    std::int32_t code() const;
    // Fixed message; "Unknown error: {code}" for Unknown.
    std::string message() const;
    // Debug form: the variant name, and "Unknown(code)" for Unknown.
    std::string debug() const;

    friend constexpr bool operator==(const TrelkError& a, const TrelkError& b) {
        return a.kind_ == b.kind_ &&
               (a.kind_ != Kind::Unknown || a.unknown_code_ == b.unknown_code_);
    }
    friend constexpr bool operator==(const TrelkError& a, Kind k) {
        return a.kind_ == k && k != Kind::Unknown;
    }

  private:
    constexpr TrelkError(Kind kind, std::int32_t code) : kind_(kind), unknown_code_(code) {}
    Kind kind_;
    std::int32_t unknown_code_ = 0;
};

std::ostream& operator<<(std::ostream& os, const TrelkError& e);  // debug form

template <typename T>
using Result = tl::expected<T, TrelkError>;

// Never called with 0: that is a program error and aborts.
TrelkError error_from_code(std::int32_t code);
std::string error_message(const TrelkError& error);

class DeviceMode {
  public:
    enum class Kind : std::uint8_t { Null, Fel, Srv, UpdateCool, UpdateHot, Unknown };

    constexpr DeviceMode(Kind kind)
        : kind_(kind), raw_(static_cast<std::uint16_t>(kind)) {}  // NOLINT
    static constexpr DeviceMode from_raw(std::uint16_t raw) {
        return raw <= 4 ? DeviceMode(static_cast<Kind>(raw)) : DeviceMode(Kind::Unknown, raw);
    }

    constexpr Kind kind() const { return kind_; }
    constexpr std::uint16_t raw() const { return raw_; }
    // Printed name: "Null", "Fel", "Srv", "UpdateCool", "UpdateHot", "Unknown(7)".
    std::string name() const;

    friend constexpr bool operator==(const DeviceMode& a, const DeviceMode& b) {
        return a.kind_ == b.kind_ && a.raw_ == b.raw_;
    }

  private:
    constexpr DeviceMode(Kind kind, std::uint16_t raw) : kind_(kind), raw_(raw) {}
    Kind kind_;
    std::uint16_t raw_;
};

std::ostream& operator<<(std::ostream& os, const DeviceMode& m);

struct ScannedDevice {
    std::uint8_t bus = 0;
    std::uint8_t port = 0;
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    friend bool operator==(const ScannedDevice&, const ScannedDevice&) = default;
};

// Where a device is plugged in: its bus number and the port on its hub. A device keeps it
// while it stays plugged in, also when it leaves the bus and comes back in another mode.
struct UsbLocation {
    std::uint8_t bus = 0;
    std::uint8_t port = 0;
    friend bool operator==(const UsbLocation&, const UsbLocation&) = default;
};

struct LocatedDevice {
    ScannedDevice device;                 // as scan_devices lists it
    std::optional<UsbLocation> location;  // none: the transport cannot tell
    friend bool operator==(const LocatedDevice&, const LocatedDevice&) = default;
};

// The enumerator's value is the 32-bit value the type puts into a download's flags.
enum class FesDataType : std::uint32_t {
    Raw = 0x0,
    Dram = 0x7F00,
    Mbr = 0x7F01,
    Boot1 = 0x7F02,
    Boot0 = 0x7F03,
    EraseFlag = 0x7F04,
    Preboot = 0x7F08,
    FullImageSize = 0x7F10,
    UbifsConfig = 0x7FF0,
    PartitionData = 0x8000,
    Data8001 = 0x8001,
    Data8002 = 0x8002,
    Data8010 = 0x8010,
    Data8020 = 0x8020,
    Data8011 = 0x8011,
    Data8021 = 0x8021,
    Data10001 = 0x10001,
    Data10002 = 0x10002,
    Data10005 = 0x10005,
    Data10006 = 0x10006,
};

inline constexpr std::array<FesDataType, 20> kFesDataTypes = {
    FesDataType::Raw,           FesDataType::Dram,          FesDataType::Mbr,
    FesDataType::Boot1,         FesDataType::Boot0,         FesDataType::EraseFlag,
    FesDataType::Preboot,       FesDataType::FullImageSize, FesDataType::UbifsConfig,
    FesDataType::PartitionData, FesDataType::Data8001,      FesDataType::Data8002,
    FesDataType::Data8010,      FesDataType::Data8020,      FesDataType::Data8011,
    FesDataType::Data8021,      FesDataType::Data10001,     FesDataType::Data10002,
    FesDataType::Data10005,     FesDataType::Data10006,
};

constexpr std::uint32_t fes_data_type_value(FesDataType t) {
    return static_cast<std::uint32_t>(t);
}
constexpr bool fes_data_type_is_byte_addressed(FesDataType t) {
    return (fes_data_type_value(t) & 0x7FFFu) != 0;
}

using FesVerifyReply = ::FesVerifyReply;
inline constexpr std::uint32_t kFesVerifyValid = TRELK_FES_VERIFY_VALID;

// One device being used. No automatic clean-up: the owner calls device_close on every way out.
struct TrelkDevice {
    TrelkContext ctx{};

    TrelkDevice() = default;
    TrelkDevice(const TrelkDevice&) = delete;
    TrelkDevice& operator=(const TrelkDevice&) = delete;
    TrelkDevice(TrelkDevice&& other) noexcept : ctx(other.ctx) { other.ctx = TrelkContext{}; }
    TrelkDevice& operator=(TrelkDevice&& other) noexcept {
        if (this != &other) {
            ctx = other.ctx;
            other.ctx = TrelkContext{};
        }
        return *this;
    }
};

// Process-wide transport choice: 0 auto, 1 libusb, 2 winusb.
Result<void> set_usb_backend(std::uint8_t value);

// While it lives, each transfer made on this thread waits at most `limit` (at least 1 ms)
// instead of the transports' 60 s.
class TransferTimeout {
  public:
    explicit TransferTimeout(std::chrono::milliseconds limit)
        : previous_(trelk_set_transfer_timeout(static_cast<unsigned>(
              std::clamp<std::chrono::milliseconds::rep>(limit.count(), 1, 0x7FFFFFFF)))) {}
    ~TransferTimeout() { trelk_set_transfer_timeout(previous_); }
    TransferTimeout(const TransferTimeout&) = delete;
    TransferTimeout& operator=(const TransferTimeout&) = delete;

  private:
    unsigned previous_;
};

Result<std::vector<ScannedDevice>> scan_devices();
// The same devices, in the same order and with the same errors, each with its location.
Result<std::vector<LocatedDevice>> scan_devices_located();

TrelkDevice device_new();
Result<void> device_open(TrelkDevice& device, std::uint8_t bus, std::uint8_t port);
Result<void> device_claim(TrelkDevice& device);
Result<void> device_init(TrelkDevice& device);
DeviceMode device_mode(const TrelkDevice& device);
std::string device_mode_name(const TrelkDevice& device);
void device_close(TrelkDevice& device);

Result<void> fel_exec(TrelkDevice& device, std::uint32_t address);
Result<void> fel_read(TrelkDevice& device, std::uint32_t address, std::span<std::uint8_t> buffer);
Result<void> fel_write(TrelkDevice& device, std::uint32_t address,
                       std::span<const std::uint8_t> data);

Result<void> fes_download(TrelkDevice& device, std::span<const std::uint8_t> data,
                          std::uint32_t address, FesDataType type);
// Calls `progress` with the bytes sent so far after every 64 KiB chunk; gives the total sent.
Result<std::uint64_t> fes_download_with_progress(TrelkDevice& device,
                                                 std::span<const std::uint8_t> data,
                                                 std::uint32_t address, FesDataType type,
                                                 std::function<void(std::uint64_t)> progress);
// The same download of `length` bytes, whose chunks come from `source` one at a time
// (offset into the download, chunk length) instead of from one buffer, so a caller
// streaming from a file holds one chunk, not the whole download. An empty answer
// ends the download with FileRead.
using DownloadSource =
    std::function<std::span<const std::uint8_t>(std::uint64_t offset, std::size_t length)>;
Result<std::uint64_t> fes_download_from_source(TrelkDevice& device, std::uint64_t length,
                                               std::uint32_t address, FesDataType type,
                                               const DownloadSource& source,
                                               std::function<void(std::uint64_t)> progress);
Result<FesVerifyReply> fes_verify_status(TrelkDevice& device, std::uint32_t tag);
Result<FesVerifyReply> fes_verify_value(TrelkDevice& device, std::uint32_t address,
                                        std::uint64_t length);
Result<void> fes_flash_set(TrelkDevice& device, bool on);
Result<std::uint32_t> fes_query_secure(TrelkDevice& device);
Result<std::uint32_t> fes_query_storage(TrelkDevice& device);
Result<std::uint32_t> fes_flash_size_probe(TrelkDevice& device);
// Both numbers go out plus one (wrapping in 8 bits): (0, 1) → (1, 2).
Result<void> fes_tool_mode(TrelkDevice& device, std::uint8_t tool_mode, std::uint8_t next_mode);

}  // namespace trelk

template <>
struct fmt::formatter<trelk::TrelkError> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const trelk::TrelkError& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message(), ctx);
    }
};

template <>
struct fmt::formatter<trelk::DeviceMode> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const trelk::DeviceMode& m, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(m.name(), ctx);
    }
};
