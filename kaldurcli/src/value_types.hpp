// Small value types produced by the command line and consumed by the flash engine,
// the device link library's backend choice and the front ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace kaldur {

// Numeric values are what the device link library's backend value takes.
enum class UsbBackend : std::uint8_t { Auto = 0, Libusb = 1, Winusb = 2 };

// The words for these modes are written out in both to_string and parse_flash_mode, so a new mode
// has to be added to each for its name to survive the round trip.
enum class FlashMode : std::uint8_t {
    Partition = 0,
    KeepData = 1,
    PartitionErase = 2,
    FullErase = 3
};

enum class PostAction : std::uint8_t { Reboot = 0, Poweroff = 1, Shutdown = 2 };

inline std::string_view to_string(UsbBackend b) {
    switch (b) {
        case UsbBackend::Auto:
            return "auto";
        case UsbBackend::Libusb:
            return "libusb";
        case UsbBackend::Winusb:
            return "winusb";
    }
    return "auto";
}

inline std::string_view to_string(FlashMode m) {
    switch (m) {
        case FlashMode::Partition:
            return "partition";
        case FlashMode::KeepData:
            return "keep_data";
        case FlashMode::PartitionErase:
            return "partition_erase";
        case FlashMode::FullErase:
            return "full_erase";
    }
    // Only a value cast from outside the enumerators, such as 9, gets here. With no default label
    // in the switch, compiler warnings can still point out an enumerator that has no case.
    return "full_erase";
}

inline std::string_view to_string(PostAction a) {
    switch (a) {
        case PostAction::Reboot:
            return "reboot";
        case PostAction::Poweroff:
            return "poweroff";
        case PostAction::Shutdown:
            return "shutdown";
    }
    return "reboot";
}

// Case-sensitive, exactly as written on the command line.
inline std::optional<UsbBackend> parse_usb_backend(std::string_view s) {
    // Whole-string comparison: "Auto", " auto" and an empty string all give nullopt. Unlike the
    // two parsers below, this one returns no message, so the caller has to word the error.
    if (s == "auto") return UsbBackend::Auto;
    if (s == "libusb") return UsbBackend::Libusb;
    if (s == "winusb") return UsbBackend::Winusb;
    return std::nullopt;
}

// The error repeats the rejected input, so "erase" gives "Invalid flash mode: erase"; prefixes are
// not accepted.
inline tl::expected<FlashMode, std::string> parse_flash_mode(std::string_view s) {
    if (s == "partition") return FlashMode::Partition;
    if (s == "keep_data") return FlashMode::KeepData;
    if (s == "partition_erase") return FlashMode::PartitionErase;
    if (s == "full_erase") return FlashMode::FullErase;
    return tl::unexpected("Invalid flash mode: " + std::string(s));
}

// Accepts exactly the words that to_string(PostAction) returns, so each enumerator converts to
// text and back unchanged.
inline tl::expected<PostAction, std::string> parse_post_action(std::string_view s) {
    if (s == "reboot") return PostAction::Reboot;
    if (s == "poweroff") return PostAction::Poweroff;
    if (s == "shutdown") return PostAction::Shutdown;
    return tl::unexpected("Invalid post-flash action: " + std::string(s));
}

}  // namespace kaldur
