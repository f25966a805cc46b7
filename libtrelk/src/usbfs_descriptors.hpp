// Descriptor parsing of the usbfs shim, apart so that it can be tested on its own.
#pragma once

#include <cstdint>
#include <string>

namespace trelk::usbfs {

// Bulk endpoints of the configuration whose bConfigurationValue is `active_config` (the first
// configuration when none has it) in a sysfs `descriptors` blob: the device descriptor followed
// by the configuration descriptors. The last bulk endpoint of each direction wins. False when
// the blob is malformed or holds no bulk endpoint.
bool bulk_endpoints(const std::string& blob, std::uint32_t active_config, unsigned char& ep_in,
                    unsigned char& ep_out);

}  // namespace trelk::usbfs
