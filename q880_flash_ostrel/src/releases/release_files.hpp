// The catalogue server's files: `firmware-latest.json` names the current release, and each
// release's `manifest.json` describes its board and lists its images. Both are only read here,
// strictly: a failure is one message ending " at line L column C", and no part of a record
// survives it. What the values must hold (dates, board, counts, digests) is the client's check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace ostrel::releases {

struct Latest {
    std::string release;
};

struct Image {
    std::string app;
    std::string label;
    std::string file;
    std::uint64_t bytes = 0;
    std::string sha256;
    bool preserves_data = false;
    std::optional<std::string> partition_profile;
};

struct Manifest {
    std::string release;
    std::string board;
    std::string panel;
    std::string flash;
    std::uint64_t total_requested = 0;
    std::vector<Image> firmwares;
};

// The complete body of `firmware-latest.json`, as bytes.
tl::expected<Latest, std::string> read_latest(std::string_view body);
// The complete body of a release's `manifest.json`, as bytes.
tl::expected<Manifest, std::string> read_manifest(std::string_view body);

}  // namespace ostrel::releases
