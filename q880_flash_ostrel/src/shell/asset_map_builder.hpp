// Build-time side of the asset map: chooses the key and the displacement pairs so that no two
// paths land on one index. Used by the table generator (and its tests), not by the program.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shell/asset_table.hpp"

namespace ostrel::assets {

struct BuiltMap {
    std::uint64_t key0 = 0;
    std::uint64_t key1 = 0;
    std::vector<Displacement> disps;
    std::vector<std::size_t> order;  // order[slot] = index into the given keys
};

// None for an empty or duplicated key list.
std::optional<BuiltMap> build_map(std::span<const std::string> keys, std::uint64_t seed = 0);

}  // namespace ostrel::assets
