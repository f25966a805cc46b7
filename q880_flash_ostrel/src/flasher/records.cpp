#include "flasher/records.hpp"

#include <array>

namespace ostrel::flasher {

json_read::Read<FlashRequest> read_flash_request(const Json& v) {
    namespace jr = json_read;
    FlashRequest r;
    const std::array<jr::Field, 8> fields{{
        jr::field("firmware_path", r.firmware_path, &jr::string),
        jr::field("mode", r.mode, &jr::string),
        jr::field("verify", r.verify, &jr::boolean),
        jr::field("post_action", r.post_action, &jr::string),
        jr::field("auto_enter_efex", r.auto_enter_efex, &jr::boolean),
        jr::field("backend", r.backend, &jr::string),
        jr::optional_field("bus", r.bus, &jr::u8),
        jr::optional_field("port", r.port, &jr::u8),
    }};
    if (auto read = jr::read_struct(v, "FlashRequest", fields); !read) {
        return tl::unexpected(read.error());
    }
    return r;
}

Json to_json(const FlashResult& r) {
    Json j = Json::object();
    j["ok"] = r.ok;
    j["exit_code"] = r.exit_code;
    j["duration_ms"] = r.duration_ms;
    j["summary"] = r.summary;
    return j;
}

Json to_json(const EmbeddedFileEntry& e) {
    Json j = Json::object();
    j["filename"] = e.filename;
    j["file_type"] = e.file_type;
    j["size"] = e.size;
    j["offset"] = e.offset;
    return j;
}

Json to_json(const FirmwareInfo& i) {
    Json entries = Json::array();
    for (const auto& e : i.entries) entries.push_back(to_json(e));
    Json j = Json::object();
    j["path"] = i.path;
    j["magic"] = i.magic;
    j["header_version"] = i.header_version;
    j["image_size"] = i.image_size;
    j["embedded_count"] = i.embedded_count;
    j["version"] = i.version;
    j["encrypted"] = i.encrypted;
    j["bootpkg_size_text"] = i.bootpkg_size_text ? Json(*i.bootpkg_size_text) : Json(nullptr);
    j["entries"] = std::move(entries);
    j["raw"] = i.raw;
    return j;
}

}  // namespace ostrel::flasher
