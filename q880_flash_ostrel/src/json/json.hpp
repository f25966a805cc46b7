// The JSON type of the desktop back end. Ordered, because records and results keep their field
// order on the wire.
#pragma once

#include <nlohmann/json.hpp>

namespace ostrel {
using Json = nlohmann::ordered_json;
}  // namespace ostrel
