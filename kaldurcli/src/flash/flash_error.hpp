// The flash engine's one error type. Every step of a flash run ends in success or
// one FlashError, which travels unchanged to the command or the terminal interface.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include <fmt/format.h>
#include <trelk/trelk.hpp>

#include "firmware/io_error.hpp"
#include "firmware/packer_error.hpp"

namespace kaldur {

class FlashError {
  public:
    enum class Kind : std::uint8_t {
        FirmwareNotFound,
        InvalidFirmware,
        EncryptedFirmware,
        DeviceNotFound,
        OpenFailed,
        DramInitFailed,
        UbootDownloadFailed,
        UbootStartupTimeout,
        MbrDownloadFailed,
        PartitionDownloadFailed,
        ReconnectFailed,
        StorageTypeMismatch,
        FesNotFound,
        UbootNotFound,
        SysConfigNotFound,
        MbrNotFound,
        Boot0NotFound,
        Boot1NotFound,
        UsbTransfer,
        Cancelled,
        Timeout,
        Io,
        Packer,
        Library,
        Unknown,
        // Partitions asked for by name that the package's partition table lacks.
        PartitionNotFound,
        // Partitions written whose checksum the device did not confirm.
        VerificationFailed,
        // The run cannot tell the chosen board from another one (two at its location, or
        // no location to find it again by after U-Boot starts).
        UnclearDevice,
    };

    struct StorageMismatch {
        std::string device;
        std::string firmware;
        friend bool operator==(const StorageMismatch&, const StorageMismatch&) = default;
    };

    // Variants with a text payload.
    static FlashError firmware_not_found(std::string path) {
        return {Kind::FirmwareNotFound, std::move(path)};
    }
    static FlashError invalid_firmware(std::string text) {
        return {Kind::InvalidFirmware, std::move(text)};
    }
    static FlashError open_failed(std::string text) { return {Kind::OpenFailed, std::move(text)}; }
    static FlashError partition_download_failed(std::string text) {
        return {Kind::PartitionDownloadFailed, std::move(text)};
    }
    static FlashError usb_transfer(std::string text) {
        return {Kind::UsbTransfer, std::move(text)};
    }
    static FlashError timeout(std::string text) { return {Kind::Timeout, std::move(text)}; }
    static FlashError unknown(std::string text) { return {Kind::Unknown, std::move(text)}; }
    // The partition names, joined by ", ".
    static FlashError partition_not_found(std::string names) {
        return {Kind::PartitionNotFound, std::move(names)};
    }
    static FlashError verification_failed(std::string names) {
        return {Kind::VerificationFailed, std::move(names)};
    }
    static FlashError unclear_device(std::string why) {
        return {Kind::UnclearDevice, std::move(why)};
    }
    // Other payloads.
    static FlashError uboot_startup_timeout(std::uint64_t seconds) {
        return {Kind::UbootStartupTimeout, seconds};
    }
    static FlashError storage_type_mismatch(std::string device, std::string firmware) {
        return {Kind::StorageTypeMismatch, StorageMismatch{std::move(device), std::move(firmware)}};
    }
    static FlashError io(IoError error) { return {Kind::Io, std::move(error)}; }
    static FlashError packer(PackerError error) { return {Kind::Packer, std::move(error)}; }
    static FlashError library(trelk::TrelkError error) { return {Kind::Library, error}; }
    // Variants without payload: EncryptedFirmware, DeviceNotFound, DramInitFailed,
    // UbootDownloadFailed, MbrDownloadFailed, ReconnectFailed, FesNotFound,
    // UbootNotFound, SysConfigNotFound, MbrNotFound, Boot0NotFound, Boot1NotFound,
    // Cancelled.
    static FlashError of(Kind kind);

    Kind kind() const { return kind_; }
    bool is(Kind k) const { return kind_ == k; }

    // Payload accessors; nullptr when the variant carries another payload.
    const std::string* text() const { return std::get_if<std::string>(&payload_); }
    const std::uint64_t* seconds() const { return std::get_if<std::uint64_t>(&payload_); }
    const StorageMismatch* storage_mismatch() const {
        return std::get_if<StorageMismatch>(&payload_);
    }
    const IoError* io_error() const { return std::get_if<IoError>(&payload_); }
    const PackerError* packer_error() const { return std::get_if<PackerError>(&payload_); }
    const trelk::TrelkError* library_error() const {
        return std::get_if<trelk::TrelkError>(&payload_);
    }

    // The user-facing text, e.g. "Packer error: Encrypted firmware not supported".
    std::string message() const;

    friend bool operator==(const FlashError&, const FlashError&) = default;

  private:
    using Payload = std::variant<std::monostate, std::string, std::uint64_t, StorageMismatch,
                                 IoError, PackerError, trelk::TrelkError>;
    FlashError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

    Kind kind_;
    Payload payload_;
};

// The variant name, for logs and test output.
std::string_view kind_name(FlashError::Kind kind);

}  // namespace kaldur

template <>
struct fmt::formatter<kaldur::FlashError> : fmt::formatter<std::string> {
    template <typename Ctx>
    auto format(const kaldur::FlashError& e, Ctx& ctx) const {
        return fmt::formatter<std::string>::format(e.message(), ctx);
    }
};
