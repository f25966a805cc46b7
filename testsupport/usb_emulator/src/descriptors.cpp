/*
 * Builds the byte arrays a USB host reads to learn what a device is, by appending fields in wire
 * order to a vector. build_descriptors and string_descriptor both take their string numbers from
 * string_index, so the indices in the device descriptor match the strings served later. Lengths
 * and totals are written by hand and must change with the layout.
 */
#include "usb_emulator/descriptors.hpp"

namespace usbemu {
namespace {

void put16(std::vector<std::uint8_t>& v, std::uint16_t x) {
    // USB sends multi-byte fields low byte first: 0x1F3A goes out as 3A 1F.
    v.push_back(static_cast<std::uint8_t>(x & 0xFF));
    v.push_back(static_cast<std::uint8_t>(x >> 8));
}

// String indices are assigned in this order to the non-empty strings.
std::uint8_t string_index(const DeviceIdentity& id, int which) {
    const std::string* strings[] = {&id.manufacturer, &id.product, &id.serial};
    if (strings[which]->empty()) return 0;
    std::uint8_t index = 0;
    // Counts the non-empty strings up to and including `which`: without a manufacturer, product
    // gets 1 and serial 2.
    for (int i = 0; i <= which; ++i)
        if (!strings[i]->empty()) ++index;
    return index;
}

}  // namespace

DeviceIdentity allwinner_identity() {
    return DeviceIdentity{};
}

std::vector<std::uint8_t> build_descriptors(const DeviceIdentity& id) {
    std::vector<std::uint8_t> d;
    // device
    d.insert(d.end(), {18, 1});
    put16(d, 0x0200);
    d.insert(d.end(), {id.device_class, 0, 0, 64});
    put16(d, id.vendor_id);
    put16(d, id.product_id);
    put16(d, id.bcd_device);
    d.insert(d.end(), {string_index(id, 0), string_index(id, 1), string_index(id, 2), 1});
    // configuration 1: 9 + 9 + 2 * 7 bytes, bus powered, 500 mA
    d.insert(d.end(), {9, 2});
    // The total covers everything a host reads with the configuration, 32 bytes here; another
    // endpoint would add 7.
    put16(d, 9 + 9 + 7 + 7);
    // The current is in units of 2 mA, so 0xFA (250) gives the 500 mA.
    d.insert(d.end(), {1, 1, 0, 0x80, 0xFA});
    // interface 0, two endpoints
    d.insert(d.end(),
             {9, 4, 0, 0, 2, id.interface_class, id.interface_class, id.interface_class, 0});
    for (std::uint8_t ep : {id.ep_out, id.ep_in}) {
        d.insert(d.end(), {7, 5, ep, 2});
        put16(d, id.max_packet);
        d.push_back(0);
    }
    return d;
}

std::vector<std::uint8_t> root_hub_descriptors() {
    std::vector<std::uint8_t> d = {18,   1,    0x00, 0x02, 9,    0, 1, 64, 0x6B,
                                   0x1D, 0x02, 0x00, 0x00, 0x06, 3, 2, 1,  1};
    // 25 is 9 + 9 + 7: this descriptor, one interface and one endpoint.
    d.insert(d.end(), {9, 2, 25, 0, 1, 1, 0, 0xE0, 0});
    d.insert(d.end(), {9, 4, 0, 0, 1, 9, 0, 0, 0});
    d.insert(d.end(), {7, 5, 0x81, 3, 4, 0, 12});
    return d;
}

std::vector<std::uint8_t> string_descriptor(const DeviceIdentity& id, std::uint8_t index) {
    if (index == 0) return {4, 3, 0x09, 0x04};  // English (US)
    const std::string* strings[] = {&id.manufacturer, &id.product, &id.serial};
    for (int i = 0; i < 3; ++i) {
        // `index` is not 0 here, so an empty string, whose index is 0, cannot match.
        if (string_index(id, i) != index) continue;
        // ASCII to UTF-16LE; the names are plain ASCII.
        // a descriptor's length is one byte: at most 126 characters
        const std::string s = strings[i]->substr(0, 126);
        // 126 characters give 254; 127 would give 256, which wraps to 0 in a byte.
        std::vector<std::uint8_t> d = {static_cast<std::uint8_t>(2 + 2 * s.size()), 3};
        for (char c : s) {
            d.push_back(static_cast<std::uint8_t>(c));
            d.push_back(0);
        }
        return d;
    }
    return {};
}

}  // namespace usbemu
