// Writing the records that the page receives: each record names its keys and members once, in
// the order they go on the wire, and one writer turns the members into JSON (an absent optional
// as null, a list element by element, a nested record through its own to_json).
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/json.hpp"

namespace ostrel::json_write {

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
// A record with a `Json to_json(const T&)` beside it (found by argument-dependent lookup).
template <class T>
concept HasToJson = requires(const T& t) {
    { to_json(t) } -> std::same_as<Json>;
};
}  // namespace detail

template <class T>
Json value(const T& v) {
    if constexpr (detail::IsOptional<T>::value) {
        return v ? value(*v) : Json(nullptr);
    } else if constexpr (detail::IsVector<T>::value) {
        Json list = Json::array();
        for (const auto& e : v) list.push_back(value(e));
        return list;
    } else if constexpr (detail::HasToJson<T>) {
        return to_json(v);
    } else {
        return Json(v);
    }
}

// One field of a record: its key and the member that holds its value.
template <class R, class M>
struct Field {
    std::string_view key;
    M R::*member;
};
template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
    return {key, member};
}

// The record as an object, its fields in the order given:
// `object(r, field("ok", &FlashResult::ok), field("summary", &FlashResult::summary))`.
template <class R, class... M>
Json object(const R& record, const Field<R, M>&... fields) {
    Json j = Json::object();
    auto& o = j.get_ref<Json::object_t&>();
    o.reserve(sizeof...(M));
    (o.emplace_back(std::string(fields.key), value(record.*(fields.member))), ...);
    return j;
}

}  // namespace ostrel::json_write
