/*
 * Turns the alternative held by a PackerError into text, once for the user in message() and once
 * for logs in debug(). Both hand std::visit a set of lambdas, one per alternative, and the held
 * type picks the one that runs. An alternative added to the variant needs a lambda in both places,
 * or the visit does not compile.
 */
#include "firmware/packer_error.hpp"

namespace kaldur {

namespace {
// Inherits from the lambdas it is given and pulls in their call operators, so overload resolution
// picks among them by argument type.
template <class... Ts>
struct overloaded : Ts... {
    using Ts::operator()...;
};
// Lets overloaded{...} deduce its base types from the lambdas, whose types cannot be written out.
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;
}  // namespace

std::string PackerError::message() const {
    return std::visit(
        overloaded{
            [](const Io& e) { return fmt::format("IO error: {}", e.error.message()); },
            [](const InvalidMagic& e) {
                return fmt::format("Invalid magic: expected IMAGEWTY, got {}", e.got);
            },
            [](const EncryptedNotSupported&) {
                return std::string("Encrypted firmware not supported");
            },
            [](const UnknownHeaderVersion& e) {
                return fmt::format("Unknown header version: {}", e.version);
            },
            [](const FileNotFound& e) { return fmt::format("File not found: {}", e.name); },
            [](const ImageNotLoaded&) { return std::string("Image not loaded"); },
            [](const ParseError& e) { return fmt::format("Parse error: {}", e.text); },
            [](const InvalidRange& e) {
                return fmt::format("Invalid data range: start={}, length={}, available={}", e.start,
                                   e.length, e.available);
            },
        },
        value_);
}

// The {:?} format quotes and escapes payload text, so a ParseError holding a"b prints as
// ParseError("a\"b") and control characters stay visible.
std::string PackerError::debug() const {
    return std::visit(
        overloaded{
            [](const Io& e) { return fmt::format("Io({:?})", e.error.message()); },
            [](const InvalidMagic& e) { return fmt::format("InvalidMagic({:?})", e.got); },
            [](const EncryptedNotSupported&) { return std::string("EncryptedNotSupported"); },
            [](const UnknownHeaderVersion& e) {
                return fmt::format("UnknownHeaderVersion({})", e.version);
            },
            [](const FileNotFound& e) { return fmt::format("FileNotFound({:?})", e.name); },
            [](const ImageNotLoaded&) { return std::string("ImageNotLoaded"); },
            [](const ParseError& e) { return fmt::format("ParseError({:?})", e.text); },
            [](const InvalidRange& e) {
                // Doubled braces print as single ones, giving for example InvalidRange { start:
                // 10, length: 20, available: 15 }.
                return fmt::format("InvalidRange {{ start: {}, length: {}, available: {} }}",
                                   e.start, e.length, e.available);
            },
        },
        value_);
}

}  // namespace kaldur
