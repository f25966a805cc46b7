/*
 * Reads a manifest by handing the strict JSON reader two constant tables that tie each JSON key to
 * a member. The file's table refers to the application's table for its list, so one call fills
 * both levels. The name check stands apart: reading does not apply it, so a caller must run it on
 * an `image` text before joining that to a folder.
 */
#include "catalog/local_manifest.hpp"

#include "json/strict_json.hpp"

namespace ostrel::catalog {

namespace {

using strict_json::field;
using strict_json::FieldSpec;
using strict_json::RecordSpec;

constexpr FieldSpec kAppFields[] = {
    field<&ManifestApp::app>("app"),
    field<&ManifestApp::label>("label"),
    field<&ManifestApp::status>("status"),
    field<&ManifestApp::freetype_enabled>("freetype_enabled"),
    field<&ManifestApp::image>("image"),
    field<&ManifestApp::image_bytes>("image_bytes"),
    field<&ManifestApp::image_sha256>("image_sha256"),
    field<&ManifestApp::bootpkg_bytes>("bootpkg_bytes"),
    field<&ManifestApp::release>("release"),
    field<&ManifestApp::panel>("panel"),
    field<&ManifestApp::recommended_mode>("recommended_mode"),
    field<&ManifestApp::beginner_tip>("beginner_tip"),
};
constexpr RecordSpec kApp{"ManifestApp", kAppFields};

constexpr FieldSpec kFileFields[] = {
    field<&ManifestFile::board>("board"),
    field<&ManifestFile::applications>("applications", kApp),
};
constexpr RecordSpec kFile{"ManifestFile", kFileFields};

}  // namespace

tl::expected<ManifestFile, std::string> read_manifest_file(std::string_view text) {
    return strict_json::read<ManifestFile>(text, kFile);
}

// The explicit length 3 keeps the NUL in the set of refused characters; a view built from the bare
// literal would end before it. "a/b.img" is refused, while "..img" passes because only the exact
// names "." and ".." are excluded.
bool is_plain_file_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace ostrel::catalog
