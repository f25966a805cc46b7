// Fuzz: the strict readers of firmware-latest.json, a release's manifest.json and a firmware
// folder's manifest.json. What they accept must be JSON; every refusal must name a place inside
// the body; an accepted image name must keep the joined path inside its folder.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "catalog/local_manifest.hpp"
#include "releases/release_files.hpp"

namespace {

using Json = nlohmann::json;

// Accepts what the JSON library accepts. A number too large for a double stops the library,
// while the strict reader checks the range only where a field holds the number: such a body
// counts as JSON as far as the library got.
class Acceptor : public nlohmann::json_sax<Json> {
  public:
    bool number_too_large = false;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& e) override {
        number_too_large = number_too_large || e.id == 406;
        return false;
    }
};

bool is_json(std::string_view body) {
    Acceptor acceptor;
    return Json::sax_parse(body.begin(), body.end(), &acceptor) || acceptor.number_too_large;
}

// "<message> at line L column C", with the place inside the body.
bool names_a_place(std::string_view body, const std::string& message) {
    const auto at = message.rfind(" at line ");
    if (at == std::string::npos) return false;
    unsigned long line = 0, column = 0;
    if (std::sscanf(message.c_str() + at, " at line %lu column %lu", &line, &column) != 2) {
        return false;
    }
    std::size_t start = 0;
    for (unsigned long l = 1; l < line; ++l) {
        start = body.find('\n', start);
        if (start == std::string_view::npos) return false;
        ++start;
    }
    if (line == 0 || start + column > body.size()) return false;
    return body.substr(start, column).find('\n') == std::string_view::npos;
}

template <class Result>
void check(std::string_view body, const Result& r) {
    if (r ? !is_json(body) : !names_a_place(body, r.error())) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ostrel;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    check(body, releases::read_latest(body));
    check(body, releases::read_manifest(body));
    const auto manifest = catalog::read_manifest_file(body);
    check(body, manifest);
    if (manifest && manifest->applications) {
        const std::filesystem::path folder = "/library/folder";
        for (const auto& app : *manifest->applications) {
            if (!app.image || !catalog::is_plain_file_name(*app.image)) continue;
            if ((folder / *app.image).lexically_normal().parent_path() != folder) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
