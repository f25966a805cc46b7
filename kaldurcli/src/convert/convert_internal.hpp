// Small helpers shared by the conversion's layouts.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace kaldur::convert_detail {

inline constexpr std::string_view kLog = "kaldurcli::convert";
inline constexpr std::string_view kLogBlock = "kaldurcli::convert::block";
inline constexpr std::string_view kLogSpinor = "kaldurcli::convert::spinor";

inline std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
    if (a > std::numeric_limits<std::uint64_t>::max() - b) return std::nullopt;
    return a + b;
}

// a + b, or the largest value: for ranges that only need to compare.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return checked_add(a, b).value_or(std::numeric_limits<std::uint64_t>::max());
}

inline std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::nullopt;
    return a * b;
}

// a x b, or "{what} overflows u64".
inline tl::expected<std::uint64_t, std::string> mul_or(std::uint64_t a, std::uint64_t b,
                                                       std::string_view what) {
    auto r = checked_mul(a, b);
    if (!r) return tl::unexpected(fmt::format("{} overflows u64", what));
    return *r;
}

}  // namespace kaldur::convert_detail
