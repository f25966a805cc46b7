// Records what the process flushes to stable storage: this test executable's own fsync() stands
// in front of the C library's, notes the path of the descriptor, then passes the call on.
#pragma once

#include <string>
#include <vector>

namespace ostrel::testing::fsync_probe {

void reset();
// The paths of the descriptors given to fsync since the last reset, in call order.
std::vector<std::string> synced_paths();

}  // namespace ostrel::testing::fsync_probe
