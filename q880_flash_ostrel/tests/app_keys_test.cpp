// The app key table as the build makes it from app_keys.json, and the library's order.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "catalog/app_keys.hpp"
#include "catalog/firmware_entry.hpp"

namespace ostrel::catalog {
namespace {

// Accepts 6 to 18 lower-case ASCII letters, digits and underscores, so "car_1" with 5 characters
// fails. The ranges are written out instead of using the C character functions, which depend on
// the locale and are undefined for negative char values.
bool is_key_text(std::string_view key) {
    return key.size() >= 6 && key.size() <= 18 && std::all_of(key.begin(), key.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
           });
}

// Checks the lists against each other as a chain: the keys of the extra rules are inferable,
// inferable keys have a row, and every row's key is among the preview keys. The counts are pinned
// first, so adding an app means updating them here as well.
TEST(AppKeyTable, RowsKeysAndRulesHoldTogether) {
    const auto& t = app_key_table();
    ASSERT_EQ(t.rows.size(), 20U);
    ASSERT_EQ(t.inferable_keys.size(), 17U);
    ASSERT_EQ(t.extra_rules.size(), 4U);
    ASSERT_EQ(t.preview_keys.size(), 40U);

    // The category "custom" and the icon "package" of the fallback entry are left out on purpose
    // of these sets, so no table row can use them.
    const std::set<std::string_view> categories{"screen", "media", "tools", "fun"};
    const std::set<std::string_view> icons{"camera",  "car",   "cpu",      "film",  "gauge",
                                           "home",    "image", "monitor",  "music", "navigation",
                                           "printer", "radio", "sparkles", "wrench"};
    const std::set<std::string_view> modes{"keep_data", "bootA", "full_erase"};
    std::set<std::string_view> keys;
    for (const auto& row : t.rows) {
        EXPECT_TRUE(is_key_text(row.key)) << row.key;
        // insert reports false for a key already in the set, which catches two rows with the same
        // key.
        EXPECT_TRUE(keys.insert(row.key).second) << row.key;
        EXPECT_TRUE(categories.contains(row.meta.category)) << row.key;
        EXPECT_TRUE(icons.contains(row.meta.icon)) << row.key;
        EXPECT_TRUE(modes.contains(row.meta.recommended_mode)) << row.key;
        for (auto text : {row.meta.title, row.meta.description, row.meta.beginner_tip}) {
            EXPECT_FALSE(text.empty()) << row.key;
        }
    }
    std::set<std::string_view> inferable(t.inferable_keys.begin(), t.inferable_keys.end());
    // A set drops repeats, so one duplicate among the 17 listed keys would leave 16 here.
    EXPECT_EQ(inferable.size(), 17U);
    for (auto k : t.inferable_keys) EXPECT_TRUE(keys.contains(k)) << k;
    for (const auto& r : t.extra_rules) {
        EXPECT_TRUE(inferable.contains(r.key)) << r.key;
        // The fragment is the key up to its first underscore, as "car" would be for "car_dash"; a
        // key without an underscore is its own fragment.
        EXPECT_EQ(r.fragment, r.key.substr(0, r.key.find('_'))) << r.key;
    }
    EXPECT_TRUE(keys.contains(t.usb_screen_key));
    // Sorting comes first because both later checks rely on it: equal keys are neighbours only in
    // a sorted list, and binary_search needs one.
    EXPECT_TRUE(std::is_sorted(t.preview_keys.begin(), t.preview_keys.end()));
    EXPECT_EQ(std::adjacent_find(t.preview_keys.begin(), t.preview_keys.end()),
              t.preview_keys.end());
    for (auto k : t.preview_keys) EXPECT_TRUE(is_key_text(k)) << k;
    for (auto k : keys) {
        EXPECT_TRUE(std::binary_search(t.preview_keys.begin(), t.preview_keys.end(), k)) << k;
    }
}

TEST(AppKeyTable, LookupIsExactAndFallsBackToTheDefaultRow) {
    const auto& t = app_key_table();
    const AppMeta d = lookup_app_meta("custom");
    EXPECT_EQ(d.title, "自定义 Q880 固件");
    EXPECT_EQ(d.description, "本地 Allwinner IMAGEWTY (.img) 固件镜像文件");
    EXPECT_EQ(d.category, "custom");
    EXPECT_EQ(d.icon, "package");
    EXPECT_EQ(d.recommended_mode, "keep_data");
    EXPECT_EQ(d.beginner_tip,
              "更新系统可用「保留数据/仅 bootA」，首次刷机或救砖请选择「全盘擦除」");
    const std::string key(t.rows[3].key);
    EXPECT_EQ(lookup_app_meta(key).title, t.rows[3].meta.title);
    std::string capital = key;
    // Shifts a lower-case letter to its capital, for example 'c': 99 - 97 + 65 = 67, which is 'C'.
    capital[0] = static_cast<char>(capital[0] - 'a' + 'A');
    // Empty, capitalised, padded and lengthened keys all miss, so the lookup does not trim, fold
    // case or match by prefix.
    for (const std::string& other : {std::string(), capital, " " + key, key + " ", key + "x"}) {
        EXPECT_EQ(lookup_app_meta(other).title, d.title) << other;
    }
}

// Sets only the two values the order is tested on and leaves the others at their defaults, equal
// in both entries.
FirmwareListEntry entry(std::uint64_t ts, std::string title) {
    FirmwareListEntry e;
    e.modified_ts = ts;
    e.title = std::move(title);
    return e;
}

// "less" means that the first entry is listed first, so the larger timestamp is the lesser one.
// The title counts only between equal timestamps: in the first case "z" comes before "a" because 2
// is newer than 1. The largest 64-bit value guards against comparing by subtraction, where 0 minus
// it wraps round to 1, or as signed numbers, where it would be -1.
TEST(CompareFirmwareEntries, NewestFirstThenTitleBytes) {
    using O = std::weak_ordering;
    const struct {
        FirmwareListEntry a, b;
        O want;
    } cases[] = {
        {entry(2, "z"), entry(1, "a"), O::less},
        {entry(0, "a"), entry(18446744073709551615ULL, "a"), O::greater},
        {entry(5, "A"), entry(5, "B"), O::less},
        {entry(5, "a"), entry(5, "B"), O::greater},  // no case folding: capitals first
        {entry(5, "固件"), entry(5, "固件 2"), O::less},
        {entry(5, "\xC3\xA9"), entry(5, "z"), O::greater},  // bytes, not signed chars
        {entry(5, "x"), entry(5, "x"), O::equivalent},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compare_firmware_entries(c.a, c.b), c.want) << c.a.title << " / " << c.b.title;
    }
}

// The count covers the whole object with both optional values set, so a field added to the JSON
// has to be counted here too.
TEST(FirmwareListEntryJson, OptionalValuesAreWrittenWhenPresent) {
    FirmwareListEntry e;
    e.bootpkg_bytes = 512;
    e.sha256 = "ab";
    const Json j = to_json(e);
    EXPECT_EQ(j.size(), 18U);
    EXPECT_EQ(j["bootpkg_bytes"], 512);
    EXPECT_EQ(j["sha256"], "ab");
}

}  // namespace
}  // namespace ostrel::catalog
