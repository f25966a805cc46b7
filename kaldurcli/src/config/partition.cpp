/*
 * Turns sys_partition text into a list of PartitionConfig in a single pass over its lines. The
 * text is first decoded into an owned string, and each line, key and value is then a view into
 * that string. Section headers switch `in_area` on and off, key lines fill the one open partition
 * through apply_key, and a partition joins the result only when it is closed with a name.
 * read_partition_config puts a size limit and the package lookup in front of this.
 */
#include "config/partition.hpp"

#include <limits>
#include <optional>

#include <fmt/format.h>

#include "firmware/text.hpp"

namespace kaldur {

namespace {

// Decimal, or hexadecimal after 0x/0X; one leading '+'; anything else gives nothing.
template <typename T>
std::optional<T> parse_number(std::string_view v) {
    // The prefix is looked for before the sign, so "0x+10" gives 16 while "+0x10" stops at the 'x'
    // and gives nothing.
    unsigned base = 10;
    if (v.size() >= 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
        base = 16;
        v.remove_prefix(2);
    }
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    T value = 0;
    for (char c : v) {
        unsigned d = 0;
        if (c >= '0' && c <= '9') {
            d = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            d = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            d = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        // Tests for overflow before multiplying. For 32 bits and 429496729 so far, a next digit 5
        // passes (the limit is 429496729) and gives 4294967295, while a 6 lowers the limit to
        // 429496728 and is refused.
        if (value > (std::numeric_limits<T>::max() - d) / base) return std::nullopt;
        value = static_cast<T>(value * base + d);
    }
    return value;
}

// Takes quotes off each end independently, so unpaired or repeated ones go too. The result still
// points into the caller's text.
std::string_view strip_quotes(std::string_view v) {
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    return v;
}

// A number that does not parse becomes 0, and a flag is true for any text but exactly "0", an
// empty value included. A repeated key overwrites the earlier value.
void apply_key(PartitionConfig& p, std::string_view key, std::string_view value) {
    if (key == "name") {
        p.name = std::string(value);
    } else if (key == "downloadfile") {
        p.downloadfile = std::string(value);
    } else if (key == "size") {
        p.size = parse_number<std::uint64_t>(value).value_or(0);
    } else if (key == "user_type") {
        p.user_type = parse_number<std::uint32_t>(value).value_or(0);
    } else if (key == "keydata") {
        p.keydata = value != "0";
    } else if (key == "encrypt") {
        p.encrypt = value != "0";
    } else if (key == "verify") {
        p.verify = value != "0";
    } else if (key == "ro") {
        p.ro = value != "0";
    }
}

}  // namespace

std::vector<PartitionConfig> parse_partition_config(std::span<const std::uint8_t> text) {
    return parse_partition_config(
        std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
}

std::vector<PartitionConfig> parse_partition_config(std::string_view raw) {
    const std::string text = decode_utf8_lossy(raw);
    std::vector<PartitionConfig> out;
    PartitionConfig current;
    bool in_area = false;

    // `current` is replaced after the move, so no value of one section leaks into the next,
    // whether it was kept or dropped for lack of a name.
    auto close_current = [&] {
        if (!current.name.empty()) out.push_back(std::move(current));
        current = PartitionConfig{};
    };

    std::string_view rest = text;
    while (!rest.empty()) {
        // Without a line feed `lf` is npos: the line takes all that remains and `rest` becomes
        // empty, which ends the loop.
        const std::size_t lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trim_unicode_whitespace(line);

        if (line.empty() || line.front() == ';' || line.starts_with("//")) continue;
        if (line == "[partition_start]") {
            in_area = true;
            continue;
        }
        if (line == "[partition]") {
            close_current();
            in_area = true;
            continue;
        }
        if (line.front() == '[' && line.back() == ']') {
            // [mbr] sits inside the partition area of some vendor files without
            // ending the open partition.
            if (line == "[mbr]") continue;
            if (in_area) {
                if (!current.name.empty()) close_current();
                in_area = false;
            }
            continue;
        }
        if (!in_area) continue;
        // Only the first '=' splits, so a value may contain more of them.
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = trim_unicode_whitespace(line.substr(0, eq));
        const std::string_view value = strip_quotes(trim_unicode_whitespace(line.substr(eq + 1)));
        apply_key(current, key, value);
    }
    // The last partition has no header after it to close it. One that another section ended was
    // already stored and is not added twice.
    if (in_area && !current.name.empty()) out.push_back(std::move(current));
    return out;
}

tl::expected<std::vector<PartitionConfig>, PackerError> read_partition_config(
    const ImageReader& package) {
    // The length comes from the entry, before any data is read. A missing item passes this test
    // and gets its error from read_item.
    if (const ImageEntry* entry = find_item(package, "sys_partition");
        entry != nullptr && entry->length > kMaxSysPartitionSize) {
        return tl::unexpected(PackerError::ParseError{
            fmt::format("sys_partition exceeds the {} byte limit ({} bytes)", kMaxSysPartitionSize,
                        entry->length)});
    }
    auto text = read_item(package, "sys_partition");
    if (!text) return tl::unexpected(text.error());
    return parse_partition_config(*text);
}

}  // namespace kaldur
