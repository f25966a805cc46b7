/*
 * Turns the flasher's scan listing into device records, reading it line by line. A line either
 * opens a new record or adds detail to the last one, so the order of lines matters. Mode, bus and
 * port are searched for in each line separately, and what a line lacks may come from a later one.
 */
#include "flasher/listing_parsers.hpp"

#include "core/text.hpp"
#include "flasher/output_text.hpp"

namespace ostrel::flasher {

namespace {

// "FES" wins over "FEL" on the same line.
std::optional<std::string_view> mode_named(std::string_view line) {
    const std::string upper = ascii_upper(line);
    if (contains(upper, "FES")) return "FES";
    if (contains(upper, "FEL")) return "FEL";
    return std::nullopt;
}

}  // namespace

std::optional<std::uint8_t> number_after_keyword(std::string_view line, std::string_view keyword) {
    // The search runs on a lowered copy, but the digits are cut from the original line at the same
    // offset; ASCII lowering keeps byte positions equal.
    const auto at = ascii_lower(line).find(keyword);
    if (at == std::string::npos) return std::nullopt;
    const std::string_view digits = collect_chars_while(line.substr(at + keyword.size()));
    if (digits.empty()) return std::nullopt;
    unsigned value = 0;
    for (const char c : digits) {
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Tested after each digit, so value never passes 2559 and a long digit run cannot
        // overflow: "007" gives 7, "256" gives none.
        if (value > 255) return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

std::vector<FelDevice> parse_scan_output(std::string_view text) {
    std::vector<FelDevice> devices;
    const std::string lower = ascii_lower(text);
    // Either phrase anywhere in the text, in any case, discards the whole listing.
    if (contains(lower, "device not found") || contains(lower, "no device")) return devices;

    for (const std::string_view raw : split_lines(text)) {
        const std::string cleaned = strip_ansi(raw);
        const std::string_view line = trim_unicode(cleaned);
        if (line.empty() || line.starts_with("Scanning USB") || line.starts_with("Found ")) {
            continue;
        }
        const auto bus = number_after_keyword(line, "bus");
        const auto port = number_after_keyword(line, "port");
        const auto mode = mode_named(line);
        const bool opens = line.starts_with("[") || line.starts_with("Device ") || (bus && port);
        // "[0] Bus 1 Port 2" opens a record with mode FEL by default; a following "Mode: FES"
        // changes it to FES and extends the summary. As the very first line, "Mode: FES" would
        // open a record itself.
        if (opens || (devices.empty() && mode)) {
            devices.push_back(FelDevice{devices.size(), std::string(mode.value_or("FEL")), bus,
                                        port, std::string(line)});
            continue;
        }
        if (devices.empty()) continue;
        FelDevice& d = devices.back();
        // A later mode replaces the earlier one, while bus and port keep the first value found.
        if (mode) d.mode = std::string(*mode);
        if (!d.bus) d.bus = bus;
        if (!d.port) d.port = port;
        if (!contains(d.summary, line)) {
            d.summary += " | ";
            d.summary += line;
        }
    }
    return devices;
}

}  // namespace ostrel::flasher
