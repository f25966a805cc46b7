// USB descriptors of emulated devices, as the kernel exposes them in the sysfs
// `descriptors` attribute: the device descriptor followed by the configuration
// descriptor with its interface and endpoint descriptors, in wire order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace usbemu {

struct DeviceIdentity {
    std::uint16_t vendor_id = 0x1F3A;
    std::uint16_t product_id = 0xEFE8;
    std::uint16_t bcd_device = 0x02B3;
    std::uint8_t device_class = 0;
    std::uint8_t interface_class = 0xFF;
    std::uint8_t ep_out = 0x01;
    std::uint8_t ep_in = 0x82;
    std::uint16_t max_packet = 512;
    std::string speed = "480";  // sysfs "speed" in Mbit/s
    // Empty strings get no string descriptor (index 0).
    std::string manufacturer;
    std::string product;
    std::string serial;
};

// The Allwinner download-mode device (FEL and FES use the same identity).
DeviceIdentity allwinner_identity();

// Device descriptor + configuration 1 (one interface, one bulk OUT and one bulk IN endpoint).
std::vector<std::uint8_t> build_descriptors(const DeviceIdentity& id);

// The descriptors of a USB 2.0 root hub with `ports` ports.
std::vector<std::uint8_t> root_hub_descriptors();

// String descriptor `index` (0: language list) of the identity; empty when it has none.
std::vector<std::uint8_t> string_descriptor(const DeviceIdentity& id, std::uint8_t index);

}  // namespace usbemu
