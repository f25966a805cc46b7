/*
 * Turns flash errors into text: message() builds the sentence a user reads and kind_name() gives
 * the bare variant name. Both are switches over Kind in which each case returns, with no default
 * label, so a compiler that warns about unhandled enumerators can point out a new Kind that was
 * not added here. message() takes its details from the payload accessors, which give nullptr when
 * the variant holds another type. Each access is therefore tested first, and a kind paired with
 * the wrong payload still gives a printable sentence.
 */
#include "flash/flash_error.hpp"

namespace kaldur {

// The kind is not checked against the payload: of(Kind::Timeout) prints "Timeout: ". It also
// compares unequal to timeout(""), because equality covers the payload and a monostate differs
// from an empty string.
FlashError FlashError::of(Kind kind) {
    // Meant for the variants without payload; a payload variant made this way
    // prints its text with an empty slot rather than failing.
    return {kind, std::monostate{}};
}

std::string FlashError::message() const {
    // Text for the "{}" slot of the kinds with a string payload, or an empty string when the
    // payload is of another type. The result is a copy, so no reference into the payload leaves
    // the lambda.
    auto t = [this] { return text() != nullptr ? *text() : std::string(); };
    switch (kind_) {
        case Kind::FirmwareNotFound:
            return fmt::format("Firmware file not found: {}", t());
        case Kind::InvalidFirmware:
            return fmt::format("Invalid firmware format: {}", t());
        case Kind::EncryptedFirmware:
            return "Encrypted firmware not supported";
        case Kind::DeviceNotFound:
            return "Device not found";
        case Kind::OpenFailed:
            return fmt::format("Failed to open device: {}", t());
        case Kind::DramInitFailed:
            return "DRAM initialization failed";
        case Kind::UbootDownloadFailed:
            return "U-Boot download failed";
        case Kind::UbootStartupTimeout:
            // With a payload of 45 this reads "U-Boot startup timed out after 45s: ..."; without a
            // seconds payload the number shown is 0.
            return fmt::format(
                "U-Boot startup timed out after {}s: the FES USB device was not initialized",
                seconds() != nullptr ? *seconds() : 0);
        case Kind::MbrDownloadFailed:
            return "MBR download failed";
        case Kind::PartitionDownloadFailed:
            return fmt::format("Partition download failed: {}", t());
        case Kind::ReconnectFailed:
            return "Device reconnect failed";
        // The braces are required: m is initialised inside this case, and without a scope of its
        // own the jump to the later case labels would cross that initialisation, which C++
        // rejects.
        case Kind::StorageTypeMismatch: {
            const StorageMismatch* m = storage_mismatch();
            return fmt::format("Storage type mismatch: device={}, firmware={}",
                               m != nullptr ? m->device : "", m != nullptr ? m->firmware : "");
        }
        case Kind::FesNotFound:
            return "FES not found in firmware";
        case Kind::UbootNotFound:
            return "U-Boot not found in firmware";
        case Kind::SysConfigNotFound:
            return "SysConfig not found in firmware";
        case Kind::MbrNotFound:
            return "MBR not found in firmware";
        case Kind::Boot0NotFound:
            return "Boot0 not found in firmware";
        case Kind::Boot1NotFound:
            return "Boot1 not found in firmware";
        case Kind::UsbTransfer:
            return fmt::format("USB transfer error: {}", t());
        case Kind::Cancelled:
            return "Operation cancelled";
        case Kind::Timeout:
            return fmt::format("Timeout: {}", t());
        case Kind::Io:
            // The wrapped error supplies its own text after the prefix, as with Packer and Library
            // below, so the wording of the cause stays with the error type that knows it.
            return fmt::format("IO error: {}", io_error() != nullptr ? io_error()->message() : "");
        case Kind::Packer:
            return fmt::format("Packer error: {}",
                               packer_error() != nullptr ? packer_error()->message() : "");
        case Kind::Library:
            return fmt::format("Libtrelk error: {}",
                               library_error() != nullptr ? library_error()->message() : "");
        case Kind::Unknown:
            return fmt::format("Unknown error: {}", t());
        case Kind::PartitionNotFound:
            return fmt::format("Partition not found in firmware: {}", t());
        case Kind::VerificationFailed:
            // The payload is one ready string, so several partitions arrive already joined: "boot,
            // rootfs" prints as "Partition verification failed: boot, rootfs".
            return fmt::format("Partition verification failed: {}", t());
        case Kind::UnclearDevice:
            return fmt::format("Cannot tell which device to flash: {}", t());
    }
    // Reached only when kind_ holds a value outside the enumerators, for instance after a cast;
    // without this return the function would then run off its end, which is undefined behaviour.
    return "Unknown error: ";
}

// Returns views of string literals, which live as long as the program, so a caller may keep the
// result after the error itself is gone.
std::string_view kind_name(FlashError::Kind kind) {
    using K = FlashError::Kind;
    switch (kind) {
        case K::FirmwareNotFound:
            return "FirmwareNotFound";
        case K::InvalidFirmware:
            return "InvalidFirmware";
        case K::EncryptedFirmware:
            return "EncryptedFirmware";
        case K::DeviceNotFound:
            return "DeviceNotFound";
        case K::OpenFailed:
            return "OpenFailed";
        case K::DramInitFailed:
            return "DramInitFailed";
        case K::UbootDownloadFailed:
            return "UbootDownloadFailed";
        case K::UbootStartupTimeout:
            return "UbootStartupTimeout";
        case K::MbrDownloadFailed:
            return "MbrDownloadFailed";
        case K::PartitionDownloadFailed:
            return "PartitionDownloadFailed";
        case K::ReconnectFailed:
            return "ReconnectFailed";
        case K::StorageTypeMismatch:
            return "StorageTypeMismatch";
        case K::FesNotFound:
            return "FesNotFound";
        case K::UbootNotFound:
            return "UbootNotFound";
        case K::SysConfigNotFound:
            return "SysConfigNotFound";
        case K::MbrNotFound:
            return "MbrNotFound";
        case K::Boot0NotFound:
            return "Boot0NotFound";
        case K::Boot1NotFound:
            return "Boot1NotFound";
        case K::UsbTransfer:
            return "UsbTransfer";
        case K::Cancelled:
            return "Cancelled";
        case K::Timeout:
            return "Timeout";
        case K::Io:
            return "Io";
        case K::Packer:
            return "Packer";
        case K::Library:
            return "Library";
        case K::Unknown:
            return "Unknown";
        case K::PartitionNotFound:
            return "PartitionNotFound";
        case K::VerificationFailed:
            return "VerificationFailed";
        case K::UnclearDevice:
            return "UnclearDevice";
    }
    // A value outside the enumerators gets the same name as Kind::Unknown.
    return "Unknown";
}

}  // namespace kaldur
