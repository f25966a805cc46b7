/*
 * Maps the flashing records to and from JSON by tables that pair a key with a member. The request
 * is only read and the result and inspection records are only written. Keys are string literals,
 * so renaming a C++ member leaves the JSON unchanged, while changing a literal changes what the
 * page must send or expect.
 */
#include "flasher/records.hpp"

#include "json/json_write.hpp"

namespace ostrel::flasher {

json_read::Read<FlashRequest> read_flash_request(const Json& v) {
    namespace jr = json_read;
    FlashRequest r;
    // The order of this list is also the order of the array form: firmware_path comes first, bus
    // seventh and port eighth. Moving a line would assign array values to the wrong members.
    return jr::read_record(v, "FlashRequest", r,
                           {
                               jr::field("firmware_path", r.firmware_path, &jr::string),
                               jr::field("mode", r.mode, &jr::string),
                               jr::field("verify", r.verify, &jr::boolean),
                               jr::field("post_action", r.post_action, &jr::string),
                               jr::field("auto_enter_efex", r.auto_enter_efex, &jr::boolean),
                               jr::field("backend", r.backend, &jr::string),
                               jr::optional_field("bus", r.bus, &jr::u8),
                               jr::optional_field("port", r.port, &jr::u8),
                           });
}

Json to_json(const FlashResult& r) {
    using json_write::field;
    using R = FlashResult;
    return json_write::object(r, field("ok", &R::ok), field("exit_code", &R::exit_code),
                              field("duration_ms", &R::duration_ms), field("summary", &R::summary));
}

Json to_json(const EmbeddedFileEntry& e) {
    using json_write::field;
    using E = EmbeddedFileEntry;
    return json_write::object(e, field("filename", &E::filename), field("file_type", &E::file_type),
                              field("size", &E::size), field("offset", &E::offset));
}

Json to_json(const FirmwareInfo& i) {
    using json_write::field;
    using I = FirmwareInfo;
    // embedded_count can differ from the length of entries: the parser prefers the count printed
    // in the report and uses the number of rows only when that is 0 or unreadable.
    return json_write::object(
        i, field("path", &I::path), field("magic", &I::magic),
        field("header_version", &I::header_version), field("image_size", &I::image_size),
        field("embedded_count", &I::embedded_count), field("version", &I::version),
        field("encrypted", &I::encrypted), field("bootpkg_size_text", &I::bootpkg_size_text),
        field("entries", &I::entries), field("raw", &I::raw));
}

}  // namespace ostrel::flasher
