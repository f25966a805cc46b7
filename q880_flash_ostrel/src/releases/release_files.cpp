/*
 * Maps the catalogue's two JSON documents onto plain structs by means of tables: each entry ties a
 * JSON key to a struct member, and strict_json::read fills the record from the table it is handed.
 * The manifest's table refers to the image table, so one call reads the whole tree.
 */
#include "releases/release_files.hpp"

#include "json/strict_json.hpp"

namespace ostrel::releases {

namespace {

using strict_json::field;
using strict_json::FieldSpec;
using strict_json::RecordSpec;

constexpr FieldSpec kLatestFields[] = {
    field<&Latest::release>("release"),
};
constexpr RecordSpec kLatest{"Latest", kLatestFields};

constexpr FieldSpec kImageFields[] = {
    field<&Image::app>("app"),
    field<&Image::label>("label"),
    field<&Image::file>("file"),
    field<&Image::bytes>("bytes"),
    field<&Image::sha256>("sha256"),
    field<&Image::preserves_data>("preserves_data"),
    field<&Image::partition_profile>("partition_profile"),
};
constexpr RecordSpec kImage{"Image", kImageFields};

// "firmwares" takes kImage as the description of its elements, so kImage has to be defined above
// this table.
constexpr FieldSpec kManifestFields[] = {
    field<&Manifest::release>("release"),
    field<&Manifest::board>("board"),
    field<&Manifest::panel>("panel"),
    field<&Manifest::flash>("flash"),
    field<&Manifest::total_requested>("total_requested"),
    field<&Manifest::firmwares>("firmwares", kImage),
};
constexpr RecordSpec kManifest{"Manifest", kManifestFields};

}  // namespace

tl::expected<Latest, std::string> read_latest(std::string_view body) {
    return strict_json::read<Latest>(body, kLatest);
}

tl::expected<Manifest, std::string> read_manifest(std::string_view body) {
    return strict_json::read<Manifest>(body, kManifest);
}

}  // namespace ostrel::releases
