// A firmware folder's `manifest.json`: the folder's images, each with what its file name cannot
// say (app key, title, sizes, digest, release, panel, a recommended flash mode, a tip). Read
// strictly, as the catalogue files are; the download writes one into every cache entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace ostrel::catalog {

inline constexpr std::string_view kManifestFileName = "manifest.json";

struct ManifestApp {
    std::string app;
    std::optional<std::string> label;
    std::optional<std::string> status;
    std::optional<bool> freetype_enabled;
    std::optional<std::string> image;
    std::optional<std::uint64_t> image_bytes;
    std::optional<std::string> image_sha256;
    std::optional<std::uint64_t> bootpkg_bytes;
    std::optional<std::string> release;
    std::optional<std::string> panel;
    std::optional<std::string> recommended_mode;
    std::optional<std::string> beginner_tip;
};

struct ManifestFile {
    std::optional<std::string> board;
    std::optional<std::vector<ManifestApp>> applications;
};

// The whole content of a `manifest.json`. A failure is one message ending " at line L column C";
// nothing of the file survives it.
tl::expected<ManifestFile, std::string> read_manifest_file(std::string_view text);

// Whether an `image` text names a file directly inside the manifest's folder: not empty, not "."
// or "..", and without a separator or NUL, so joining it to the folder cannot leave the folder.
bool is_plain_file_name(std::string_view name);

}  // namespace ostrel::catalog
