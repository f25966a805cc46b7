/*
 * Searches for a collision-free layout of a fixed key list: keys are hashed, grouped into buckets
 * and placed one bucket at a time. The slots come from the same hash_path, split_hash and
 * displaced_index that find_asset uses, so a change to any of them makes existing tables unusable.
 */
#include "shell/asset_map_builder.hpp"

#include <algorithm>
#include <set>

namespace ostrel::assets {

namespace {
// Advances the caller's state, so one seed repeats the same sequence and the same map.
std::uint64_t splitmix(std::uint64_t& s) {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}
}  // namespace

std::optional<BuiltMap> build_map(std::span<const std::string> keys, std::uint64_t seed) {
    const std::size_t n = keys.size();
    if (n == 0) return std::nullopt;
    // Equal keys share a slot under every hash key, so a duplicate would fail all the attempts.
    if (std::set<std::string>(keys.begin(), keys.end()).size() != n) return std::nullopt;
    // Rounds up: 7 keys give 3 buckets and 1 key gives 1, so the modulo by r never divides by
    // zero.
    const std::size_t r = (n + 2) / 3;  // about three paths per displacement pair
    std::uint64_t state = seed;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        BuiltMap m;
        m.key0 = splitmix(state);
        m.key1 = splitmix(state);
        std::vector<HashParts> parts(n);
        std::vector<std::vector<std::size_t>> buckets(r);
        for (std::size_t i = 0; i < n; ++i) {
            parts[i] = split_hash(hash_path(m.key0, m.key1, keys[i]));
            buckets[parts[i].g % r].push_back(i);
        }
        std::vector<std::size_t> bucket_order(r);
        for (std::size_t b = 0; b < r; ++b) bucket_order[b] = b;
        // Large buckets need several free slots at once, so they go first while the table is still
        // empty.
        std::stable_sort(bucket_order.begin(), bucket_order.end(),
                         [&](auto a, auto b) { return buckets[a].size() > buckets[b].size(); });
        m.disps.assign(r, Displacement{0, 0});
        std::vector<bool> taken(n, false);
        m.order.assign(n, 0);
        bool failed = false;
        std::vector<std::size_t> slots;
        for (auto b : bucket_order) {
            const auto& bucket = buckets[b];
            if (bucket.empty()) continue;
            bool placed = false;
            for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
                for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
                    slots.clear();
                    bool ok = true;
                    for (auto k : bucket) {
                        // With n = 5, f1 = 3, f2 = 4 and the pair (1, 2), the slot is (2 + 3 * 1 +
                        // 4) % 5 = 4.
                        auto s = displaced_index(parts[k], Displacement{d1, d2}, n);
                        if (taken[s] || std::find(slots.begin(), slots.end(), s) != slots.end()) {
                            ok = false;
                            break;
                        }
                        slots.push_back(s);
                    }
                    if (!ok) continue;
                    // Slots are claimed only once the whole bucket fits, so a rejected pair leaves
                    // nothing to undo.
                    for (std::size_t j = 0; j < bucket.size(); ++j) {
                        taken[slots[j]] = true;
                        m.order[slots[j]] = bucket[j];
                    }
                    m.disps[b] = Displacement{d1, d2};
                    placed = true;
                }
            }
            if (!placed) {
                // One bucket without a fitting pair ends the attempt; the next one draws new hash
                // keys from the advanced state.
                failed = true;
                break;
            }
        }
        if (!failed) return m;
    }
    return std::nullopt;
}

}  // namespace ostrel::assets
