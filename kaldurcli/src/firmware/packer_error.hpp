// Errors of the IMAGEWTY package reader.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "firmware/io_error.hpp"

namespace kaldur {

// Holds one failure as a variant, so code can branch on its type and payload while message() and
// debug() word it. Each alternative is its own struct and can be returned directly, because the
// constructor accepts whatever the variant can be built from. There is no default constructor: an
// error starts from a given value.
class PackerError {
  public:
    struct Io {
        IoError error;
        friend bool operator==(const Io&, const Io&) = default;
    };
    struct InvalidMagic {
        std::string got;
        friend bool operator==(const InvalidMagic&, const InvalidMagic&) = default;
    };
    struct EncryptedNotSupported {
        // With no members to compare, two of these are equal; the operator is still needed for the
        // variant's own comparison to compile.
        friend bool operator==(const EncryptedNotSupported&,
                               const EncryptedNotSupported&) = default;
    };
    struct UnknownHeaderVersion {
        std::uint32_t version = 0;
        friend bool operator==(const UnknownHeaderVersion&, const UnknownHeaderVersion&) = default;
    };
    struct FileNotFound {
        std::string name;
        friend bool operator==(const FileNotFound&, const FileNotFound&) = default;
    };
    struct ImageNotLoaded {
        friend bool operator==(const ImageNotLoaded&, const ImageNotLoaded&) = default;
    };
    struct ParseError {
        std::string text;
        friend bool operator==(const ParseError&, const ParseError&) = default;
    };
    struct InvalidRange {
        std::uint64_t start = 0;
        std::uint64_t length = 0;
        std::uint64_t available = 0;
        friend bool operator==(const InvalidRange&, const InvalidRange&) = default;
    };

    using Variant = std::variant<Io, InvalidMagic, EncryptedNotSupported, UnknownHeaderVersion,
                                 FileNotFound, ImageNotLoaded, ParseError, InvalidRange>;

    // Implicit on purpose: `return PackerError::ImageNotLoaded{};` reads naturally.
    template <typename T>
    requires std::is_constructible_v<Variant, T&&> PackerError(T&& v)
        : value_(std::forward<T>(v)) {}  // NOLINT(google-explicit-constructor)

    // The reference points into this object and must not outlive it.
    const Variant& value() const { return value_; }
    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value_);
    }
    // Null when another alternative is held, so the result must be tested before use. The pointer
    // ends with this object, or when another error is assigned to it.
    template <typename T>
    const T* get() const {
        return std::get_if<T>(&value_);
    }

    // The user-facing text ("Invalid data range: start=..., length=..., available=...").
    std::string message() const;
    // The variant name with its payload, for logs and test failure output.
    std::string debug() const;

    // Compares the alternative first and then its payload, so two InvalidRange errors match only
    // if start, length and available all do.
    friend bool operator==(const PackerError&, const PackerError&) = default;

  private:
    Variant value_;
};

}  // namespace kaldur

// Inherits the parsing of format specs from the string formatter, so width and alignment work on
// an error as on its message() text.
template <>
struct fmt::formatter<kaldur::PackerError> : fmt::formatter<std::string> {
    template <typename Ctx>
    auto format(const kaldur::PackerError& e, Ctx& ctx) const {
        return fmt::formatter<std::string>::format(e.message(), ctx);
    }
};
