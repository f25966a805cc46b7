/*
 * Wraps the trelk calls so that the engine sees plain values on success and message text on
 * failure. Opening goes through one function, which yields a handle that closes the device when it
 * is destroyed; the request wrappers then borrow the device from that handle and keep no state of
 * their own. Since the error kind is gone once the text is made, the two failure classifiers work
 * by comparing texts, and so depend on the same conversion function that produced them.
 */
#include "flash/device_access.hpp"

#include <algorithm>

#include <utility>

namespace kaldur {

namespace {

// Success passes the value through and failure becomes text. The void case needs its own branch
// because there is no value to move out of the result.
template <typename T>
DevResult<T> as_text(trelk::Result<T> result) {
    if (!result) return tl::unexpected(trelk_error_text(result.error()));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

VerifyResult engine_view(const trelk::FesVerifyReply& reply) {
    return VerifyResult{reply.flag, reply.media_crc};
}

}  // namespace

std::string trelk_error_text(const trelk::TrelkError& error) {
    return error.message();
}

// Each step runs only if the one before it succeeded, so step holds the first error. The raw
// device has no owner until the handle is built, which is why a failure has to close it here by
// hand.
tl::expected<DeviceHandle, trelk::TrelkError> open_device(BusPort at) {
    trelk::TrelkDevice device = trelk::device_new();
    auto step = trelk::device_open(device, at.bus, at.port)
                    .and_then([&] { return trelk::device_claim(device); })
                    .and_then([&] { return trelk::device_init(device); });
    if (!step) {
        trelk::device_close(device);
        return tl::unexpected(step.error());
    }
    return DeviceHandle(std::move(device), at);
}

// The handle is a local, so the device is closed after the returned identity has been built from
// it, and a failed open has already cleaned up after itself.
tl::expected<DeviceIdentity, trelk::TrelkError> identify_device(BusPort at) {
    auto handle = open_device(at);
    if (!handle) return tl::unexpected(handle.error());
    const trelk::TrelkDevice& device = handle->device();
    // The chip id sits in the FEL verify reply as a little-endian u32 at byte 8.
    const std::uint8_t* r = device.ctx.verify_reply;
    return DeviceIdentity{trelk::device_mode(device), trelk::device_mode_name(device),
                          static_cast<std::uint32_t>(r[8]) | static_cast<std::uint32_t>(r[9]) << 8 |
                              static_cast<std::uint32_t>(r[10]) << 16 |
                              static_cast<std::uint32_t>(r[11]) << 24};
}

DevResult<DeviceHandle> dev_open(std::uint8_t bus, std::uint8_t port) {
    return open_device(BusPort{bus, port}).map_error(trelk_error_text);
}

// An empty bus and a failed scan both come back from dev_find as an error, so either gives false.
bool dev_present(BusPort at) {
    auto list = dev_find();
    return list && std::find(list->begin(), list->end(), at) != list->end();
}

// Matches the whole text, so a message with anything added in front or behind no longer counts as
// a transfer failure.
bool is_transfer_failure(const std::string& text) {
    using K = trelk::TrelkError::Kind;
    return text == trelk_error_text(trelk::TrelkError(K::UsbTransfer)) ||
           text == trelk_error_text(trelk::TrelkError(K::UsbTimeout));
}

bool is_transfer_timeout(const std::string& text, std::chrono::steady_clock::duration took) {
    using K = trelk::TrelkError::Kind;
    if (text == trelk_error_text(trelk::TrelkError(K::UsbTimeout))) return true;
    // With the 30-second threshold, a generic transfer failure after 31 seconds counts as a
    // time-out and the same text after 2 seconds does not. Other texts never do, however long they
    // took.
    return took >= kUnansweredRequest && is_transfer_failure(text);
}

DevResult<std::vector<BusPort>> dev_find() {
    auto scanned = trelk::scan_devices();
    if (!scanned) return tl::unexpected(trelk_error_text(scanned.error()));
    std::vector<BusPort> list;
    list.reserve(scanned->size());
    for (const trelk::ScannedDevice& d : *scanned) list.push_back(BusPort{d.bus, d.port});
    return list;
}

DevResult<std::vector<FoundDevice>> dev_find_located() {
    auto scanned = trelk::scan_devices_located();
    if (!scanned) return tl::unexpected(trelk_error_text(scanned.error()));
    std::vector<FoundDevice> list;
    list.reserve(scanned->size());
    for (const trelk::LocatedDevice& d : *scanned) {
        // The location stays empty when the scan gives none, so a caller comparing it with a known
        // place finds no match.
        FoundDevice f{BusPort{d.device.bus, d.device.port}, std::nullopt};
        if (d.location) f.location = BusPort{d.location->bus, d.location->port};
        list.push_back(f);
    }
    return list;
}

trelk::DeviceMode dev_mode(const trelk::TrelkDevice& device) {
    return trelk::device_mode(device);
}

DevResult<void> dev_fel_exec(trelk::TrelkDevice& device, std::uint32_t address) {
    return as_text(trelk::fel_exec(device, address));
}

DevResult<void> dev_fel_read(trelk::TrelkDevice& device, std::uint32_t address,
                             std::span<std::uint8_t> buffer) {
    return as_text(trelk::fel_read(device, address, buffer));
}

DevResult<void> dev_fel_read(trelk::TrelkDevice& device, std::uint32_t address,
                             std::span<std::uint8_t> buffer, std::chrono::milliseconds limit) {
    // A named local, so the limit is in force until the read on the next line has returned.
    const trelk::TransferTimeout scope(limit);
    return as_text(trelk::fel_read(device, address, buffer));
}

DevResult<void> dev_fel_write(trelk::TrelkDevice& device, std::uint32_t address,
                              std::span<const std::uint8_t> data) {
    return as_text(trelk::fel_write(device, address, data));
}

DevResult<void> dev_tool_mode(trelk::TrelkDevice& device, std::uint8_t tool_mode,
                              std::uint8_t next_mode) {
    return as_text(trelk::fes_tool_mode(device, tool_mode, next_mode));
}

DevResult<std::uint32_t> dev_query_secure(trelk::TrelkDevice& device) {
    return as_text(trelk::fes_query_secure(device));
}

DevResult<std::uint32_t> dev_query_storage(trelk::TrelkDevice& device) {
    return as_text(trelk::fes_query_storage(device));
}

DevResult<std::uint32_t> dev_flash_size(trelk::TrelkDevice& device) {
    return as_text(trelk::fes_flash_size_probe(device));
}

DevResult<VerifyResult> dev_verify_value(trelk::TrelkDevice& device, std::uint32_t address,
                                         std::uint64_t length) {
    // The mapping runs only on success; an error text passes through unchanged. Success means that
    // a reply arrived, and whether it is a valid one is for the caller to ask through valid().
    return as_text(trelk::fes_verify_value(device, address, length)).map(engine_view);
}

DevResult<VerifyResult> dev_verify_status(trelk::TrelkDevice& device, std::uint32_t tag) {
    return as_text(trelk::fes_verify_status(device, tag)).map(engine_view);
}

DevResult<void> dev_flash_access(trelk::TrelkDevice& device, bool on) {
    return as_text(trelk::fes_flash_set(device, on));
}

DevResult<void> dev_download(trelk::TrelkDevice& device, std::span<const std::uint8_t> data,
                             std::uint32_t address, trelk::FesDataType type) {
    return as_text(trelk::fes_download(device, data, address, type));
}

DevResult<std::uint64_t> dev_download_with_progress(trelk::TrelkDevice& device,
                                                    std::span<const std::uint8_t> data,
                                                    std::uint32_t address, trelk::FesDataType type,
                                                    std::function<void(std::uint64_t)> progress) {
    return as_text(
        trelk::fes_download_with_progress(device, data, address, type, std::move(progress)));
}

DevResult<std::uint64_t> dev_download_from_source(trelk::TrelkDevice& device, std::uint64_t length,
                                                  std::uint32_t address, trelk::FesDataType type,
                                                  const trelk::DownloadSource& source,
                                                  std::function<void(std::uint64_t)> progress) {
    return as_text(trelk::fes_download_from_source(device, length, address, type, source,
                                                   std::move(progress)));
}

}  // namespace kaldur
