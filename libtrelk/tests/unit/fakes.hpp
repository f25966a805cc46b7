// Small scripted stand-ins for the two OS seams of libtrelk.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "trelk/devif_shim.h"
#include "trelk/trelk.h"
#include "trelk/usb_seam.h"

namespace fake {

// ---- libusb ----------------------------------------------------------------------------

struct UsbDev {
    std::uint16_t vid = TRELK_VENDOR_ID;
    std::uint16_t pid = TRELK_PRODUCT_ID;
    std::uint8_t bus = 1;
    std::uint8_t port = 1;
    std::uint8_t address = 2;
    bool descriptor_ok = true;
    int open_rc = 0;
};

struct BulkAnswer {
    int rc = 0;
    int moved = -1;                  // -1: all asked bytes
    std::vector<std::uint8_t> data;  // IN: what arrives (moved defaults to its size)
};

struct BulkCall {
    std::uint8_t endpoint;
    int length;
    std::vector<std::uint8_t> out;  // OUT data
    unsigned timeout = 0;           // ms
};

struct Libusb {
    std::vector<UsbDev> devices;
    int init_rc = 0;
    bool list_fails = false;
    int kernel_driver_active = 0;
    int claim_rc = 0;
    int config_rc = 0;
    // Endpoint addresses with their attributes, per alternate setting of interface 0.
    std::vector<std::vector<std::pair<std::uint8_t, std::uint8_t>>> altsettings = {
        {{0x01, 2}, {0x82, 2}}};
    std::deque<BulkAnswer> bulk_script;  // empty: every transfer moves everything
    std::vector<BulkCall> bulk_calls;

    int inits = 0, exits = 0, lists = 0, list_frees = 0, opens = 0, closes = 0, claims = 0,
        releases = 0, detaches = 0, config_frees = 0;
    int opened_index = -1;
};

Libusb& libusb();
const TrelkUsbSeam* usb_seam();

// Fresh fake state and the fake table installed; the real table comes back on destruction.
class LibusbFixture : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    Libusb& usb() { return libusb(); }
    const TrelkUsbSeam* previous_ = nullptr;
};

// ---- device interface ------------------------------------------------------------------

struct Interface {
    explicit Interface(std::string p = {}, std::optional<std::string> info = std::nullopt,
                       std::optional<std::string> paths = std::nullopt,
                       std::optional<std::uint32_t> bus = std::nullopt,
                       std::optional<std::uint32_t> addr = std::nullopt)
        : path(std::move(p)),
          location_information(std::move(info)),
          location_paths(std::move(paths)),
          bus_number(bus),
          address(addr) {}
    std::string path;  // empty: the interface has no detail
    std::optional<std::string> location_information;
    std::optional<std::string> location_paths;  // raw multi-text, NULs included
    std::optional<std::uint32_t> bus_number;
    std::optional<std::uint32_t> address;
    std::uint32_t number_size = 4;  // reported size of the two number properties
    // (bus, hub port) as the located table's location slot answers it; none: unknown.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> location;
};

struct ControlAnswer {
    bool ok = true;
    std::int64_t returned = -1;      // -1: everything asked
    std::vector<std::uint8_t> data;  // RECV payload
};

struct ControlCall {
    std::uint32_t code;
    std::uint32_t length;
    std::vector<std::uint8_t> out;  // SEND payload
};

struct Devif {
    bool enum_fails = false;
    std::vector<Interface> interfaces;
    bool create_fails = false;
    std::vector<std::string> created;
    int handle_closes = 0;
    int enum_opens = 0, enum_closes = 0;

    std::deque<ControlAnswer> send_script;  // empty: sends go through whole
    std::deque<ControlAnswer>
        recv_script;  // empty, or a default ControlAnswer{}: auto answer below
    // Automatic answers when recv_script is empty, by asked length: 13 an AWUS status with
    // `status_byte`, 32 `verify_reply`, 8 `fel_status`, anything else `default_reply` bytes
    // (zero-padded to the asked length).
    std::uint8_t status_byte = 0;
    std::vector<std::uint8_t> verify_reply = std::vector<std::uint8_t>(32, 0);
    std::vector<std::uint8_t> fel_status = std::vector<std::uint8_t>(8, 0);
    std::vector<std::uint8_t> default_reply;
    std::vector<ControlCall> calls;

    std::vector<ControlCall> sends() const;
};

Devif& devif();
const TrelkDevifShim* devif_shim();  // Windows-shaped: no location slot
// The same fake with a location slot answering from Interface::location.
const TrelkDevifShim* located_devif_shim();

class DevifFixture : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    Devif& dev() { return devif(); }
    const TrelkDevifShim* previous_ = nullptr;
};

// A claimed context on the fake device interface (backend auto), in the given mode.
TrelkContext claimed_context(std::uint16_t mode);

// Little-endian readers for checking wire bytes.
std::uint32_t le32(const std::vector<std::uint8_t>& v, size_t at);
std::uint16_t le16(const std::vector<std::uint8_t>& v, size_t at);

}  // namespace fake
