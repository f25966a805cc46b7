// The flasher's "inspect" report as a FirmwareInfo record.
#pragma once

#include <string>
#include <string_view>

#include "flasher/records.hpp"

namespace ostrel::flasher {

// Header values by their labels and the rows of the embedded-files table. Never fails: text
// that holds none of the expected lines gives the defaults.
FirmwareInfo parse_inspect_output(std::string path, std::string_view text);

}  // namespace ostrel::flasher
