// The umockdev-record paragraph of one USB device (sysfs path, /dev node,
// uevent properties, text attributes and the binary `descriptors`).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace usbemu {

std::string sysfs_record(const std::string& syspath, const std::string& devnode, int busnum,
                         int devnum, const std::vector<std::pair<std::string, std::string>>& attrs,
                         const std::vector<std::uint8_t>& descriptors);

}  // namespace usbemu
