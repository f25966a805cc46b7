// The strict reader behind the catalogue files and the firmware folders' manifest.json: one small
// table per record (its keys, their value kinds, their order) drives one reader, which yields
// the record or exactly one message (json/json_text.hpp) ending " at line L column C".
//
// Accepted: UTF-8 JSON, each record an object (keys in any order, unknown keys skipped after a
// syntax check, a repeated field refused before its value is read, missing fields reported in
// table order) or an array of its values in table order; nothing but white space after the top
// value. Unknown values are skipped with an explicit stack, so input nesting costs no call depth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <tl/expected.hpp>

namespace ostrel::strict_json {

enum class Kind : std::uint8_t { Text, OptText, U64, OptU64, Bool, OptBool, List, OptList };

struct RecordSpec;

// One field of a record. The function pointers reach the member inside a record of the spec's
// type, so the reader itself knows no record type.
struct FieldSpec {
    std::string_view key;
    Kind kind;
    void* (*slot)(void* record);
    const RecordSpec* element = nullptr;      // List, OptList: the element's record
    void* (*engage)(void* slot) = nullptr;    // List, OptList: the vector, created when absent
    void* (*append)(void* vector) = nullptr;  // List, OptList: a new last element
};

struct RecordSpec {
    std::string_view name;  // as the messages name the record: "Image"
    std::span<const FieldSpec> fields;
};

// Reads `body` as one record of `spec` into `out`, which must be a default-constructed record of
// the type the spec was built for. On failure `out` holds a partial record: callers drop it.
tl::expected<void, std::string> read_into(std::string_view body, const RecordSpec& spec, void* out);

template <class Record>
tl::expected<Record, std::string> read(std::string_view body, const RecordSpec& spec) {
    Record out{};
    if (auto r = read_into(body, spec, &out); !r) return tl::unexpected(std::move(r.error()));
    return out;
}

// Building the tables: `field<&Image::bytes>("bytes")` takes the kind from the member's type.
namespace detail {
template <auto Member>
struct MemberOf;
template <class C, class M, M C::*P>
struct MemberOf<P> {
    using Class = C;
    using Type = M;
};

template <class T>
struct ListOf : std::false_type {};
template <class T>
struct ListOf<std::vector<T>> : std::true_type {
    using Element = T;
};

template <class T>
struct OptionalListOf : std::false_type {};
template <class T>
struct OptionalListOf<std::optional<std::vector<T>>> : std::true_type {};

template <class T>
constexpr Kind kind_of() {
    if constexpr (std::is_same_v<T, std::string>) {
        return Kind::Text;
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
        return Kind::OptText;
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        return Kind::U64;
    } else if constexpr (std::is_same_v<T, std::optional<std::uint64_t>>) {
        return Kind::OptU64;
    } else if constexpr (std::is_same_v<T, bool>) {
        return Kind::Bool;
    } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
        return Kind::OptBool;
    } else if constexpr (ListOf<T>::value) {
        return Kind::List;
    } else {
        static_assert(OptionalListOf<T>::value, "no value kind for this member type");
        return Kind::OptList;
    }
}

template <auto Member>
void* slot(void* record) {
    return &(static_cast<typename MemberOf<Member>::Class*>(record)->*Member);
}

template <class Vector>
void* engage_plain(void* s) {
    return s;
}
template <class Vector>
void* engage_optional(void* s) {
    auto& o = *static_cast<std::optional<Vector>*>(s);
    if (!o) o.emplace();
    return &*o;
}
template <class Vector>
void* append(void* v) {
    return &static_cast<Vector*>(v)->emplace_back();
}
}  // namespace detail

template <auto Member>
constexpr FieldSpec field(std::string_view key) {
    using T = typename detail::MemberOf<Member>::Type;
    constexpr Kind kind = detail::kind_of<T>();
    static_assert(kind != Kind::List && kind != Kind::OptList, "a list field names its element");
    return FieldSpec{key, kind, &detail::slot<Member>};
}

template <auto Member>
constexpr FieldSpec field(std::string_view key, const RecordSpec& element) {
    using T = typename detail::MemberOf<Member>::Type;
    constexpr Kind kind = detail::kind_of<T>();
    if constexpr (kind == Kind::List) {
        return FieldSpec{key,
                         kind,
                         &detail::slot<Member>,
                         &element,
                         &detail::engage_plain<T>,
                         &detail::append<T>};
    } else {
        static_assert(kind == Kind::OptList, "only a list field names an element record");
        using V = typename T::value_type;
        return FieldSpec{key,
                         kind,
                         &detail::slot<Member>,
                         &element,
                         &detail::engage_optional<V>,
                         &detail::append<V>};
    }
}

}  // namespace ostrel::strict_json
