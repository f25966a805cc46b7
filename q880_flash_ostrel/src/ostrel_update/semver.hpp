// Semantic versions (major.minor.patch, optional pre-release and build metadata), parsed by the
// grammar of Semantic Versioning 2.0.0 and ordered by its precedence rules; build metadata is
// the last tie-break, so 1.1.0+2 ranks above 1.1.0 and an update carrying only a new build
// counts as newer.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace ostrel::ostrel_update {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;    // dot-separated identifiers, empty: none
    std::vector<std::string> build;  // dot-separated identifiers, empty: none

    static tl::expected<SemVer, std::string> parse(std::string_view text);
    // The canonical text: "1.2.0", "1.2.0-beta.1", "1.1.0+2".
    std::string to_string() const;
};

std::strong_ordering compare(const SemVer& a, const SemVer& b);
inline bool operator<(const SemVer& a, const SemVer& b) {
    return compare(a, b) < 0;
}
inline bool operator==(const SemVer& a, const SemVer& b) {
    return compare(a, b) == 0;
}

}  // namespace ostrel::ostrel_update
