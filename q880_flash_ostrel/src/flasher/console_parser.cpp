/*
 * Turns the flasher's console output into progress events and log lines. The feed gives chunks to
 * its assembler, which calls back with lines; each is passed to the handler under the progress
 * lock. handle_flash_line cleans a line and tries it as a progress bar first; other text is logged
 * and then searched for an item, a byte count and a stage. What those ordinary lines leave in the
 * progress state decides how later bar lines are labelled and weighted, so lines have to be
 * handled in the order they arrive.
 */
#include "flasher/console_parser.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>
#include <unicode/utf8.h>

#include "core/text.hpp"
#include "flasher/output_text.hpp"

namespace ostrel::flasher {

namespace {

constexpr std::string_view kDefaultItemName = "固件数据";

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Digits to a number; none on overflow.
std::optional<std::uint64_t> to_u64(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (const char c : digits) {
        // Relies on the caller to pass digits only.
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so `v` cannot wrap. With v = 1844674407370955161 a further 5
        // gives exactly the largest value, while a further 6 is refused.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// The characters a bar or spinner draws with: four block shades, ten braille spinner frames
// and "[] -=>/0123456789%:".
bool is_decoration(char32_t c) {
    static constexpr std::array<char32_t, 14> kWide = {0x2588, 0x2593, 0x2592, 0x2591, 0x280B,
                                                       0x2819, 0x2839, 0x2838, 0x283C, 0x2834,
                                                       0x2826, 0x2827, 0x2807, 0x280F};
    if (c < 0x80) {
        return c == '[' || c == ']' || c == ' ' || c == '-' || c == '=' || c == '>' || c == '/' ||
               (c >= '0' && c <= '9') || c == '%' || c == ':';
    }
    return std::find(kWide.begin(), kWide.end(), c) != kWide.end();
}

// True for text such as "100%" or "[==> ]", and also for empty text. An invalid byte decodes to
// U+FFFD, which is no decoration, so such a line is kept.
bool decoration_only(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp;
        i += next_scalar(text, i, cp);
        if (!is_decoration(cp)) return false;
    }
    return true;
}

// "[hh:mm:ss]" at i.
bool elapsed_field_at(std::string_view t, std::size_t i) {
    // Reads ten bytes from i without a check; the caller's loop bound guarantees them.
    return t[i] == '[' && is_digit(t[i + 1]) && is_digit(t[i + 2]) && t[i + 3] == ':' &&
           is_digit(t[i + 4]) && is_digit(t[i + 5]) && t[i + 6] == ':' && is_digit(t[i + 7]) &&
           is_digit(t[i + 8]) && t[i + 9] == ']';
}

// Keeps the shown percentage from going back: raise(50, 30) stays 50. The cap comes before the
// narrowing, where 300 would otherwise turn into 44.
std::uint8_t raise(std::uint8_t current, unsigned candidate) {
    return static_cast<std::uint8_t>(std::max<unsigned>(current, std::min(candidate, 255u)));
}

// A redraw of the progress bar: "<spinner> [hh:mm:ss] [bar] nn% message". Gives false when
// the text is no such line, so it is read as an ordinary one.
bool handle_bar_line(FlashProgressState& progress, const AppHandle& app, std::string_view text) {
    constexpr std::size_t kField = 10;
    if (text.size() < kField) return false;
    std::size_t at = std::string_view::npos;
    for (std::size_t i = 0; i + kField <= text.size(); ++i) {
        if (elapsed_field_at(text, i)) {
            at = i;
            break;
        }
    }
    if (at == std::string_view::npos) return false;
    const std::string_view rest = text.substr(at + kField);
    const auto pct = rest.find('%');
    if (pct == std::string_view::npos) return false;
    // Walks back from the percent sign over the digits in front of it, so "[==> ] 45% x" yields
    // "45".
    std::size_t digits_from = pct;
    while (digits_from > 0 && is_digit(rest[digits_from - 1])) --digits_from;
    const std::string_view digits = rest.substr(digits_from, pct - digits_from);
    if (digits.empty()) return false;
    // Leading zeros aside, more than three digits is above 255.
    const auto value = to_u64(digits);
    if (!value || *value > 255) return false;
    // Values from 101 to 255 count as 100; larger ones were turned away above and leave the line
    // to be read as ordinary text.
    const unsigned p = static_cast<unsigned>(std::min<std::uint64_t>(*value, 100));
    const std::string_view message = trim_unicode(rest.substr(pct + 1));

    // From here on the line is accepted. The rejections above come before the first change to the
    // state, so a false return leaves it untouched. The eight characters are the time without its
    // brackets.
    progress.elapsed_text = std::string(text.substr(at + 1, 8));
    const std::string_view name =
        progress.partition_name ? std::string_view(*progress.partition_name) : kDefaultItemName;
    const std::string lower = ascii_lower(message);
    const std::string& stage = progress.stage;
    unsigned candidate;
    std::string label;
    // Maps the bar's own 0 to 100 into the part of the overall percentage that its phase owns:
    // U-Boot 24 to 36, writing 50 to 76, verifying 76 to 88, boot area 88 to 96. A write at 40%
    // gives 50 + 26 * 40 / 100 = 60. The order of the tests matters, since a message or stage can
    // fit several: one that mentions both "verify" and "flash" counts as verifying.
    if (contains(lower, "u-boot") || stage == "dram") {
        candidate = 24 + 12 * p / 100;
        label = fmt::format("正在传输 U-Boot ({}%)...", p);
    } else if (contains(lower, "verify") || stage == "verify") {
        candidate = 76 + 12 * p / 100;
        label = fmt::format("正在校验 {} ({}%)...", name, p);
    } else if (contains(lower, "boot0") || contains(lower, "boot1") || stage == "boot") {
        candidate = 88 + 8 * p / 100;
        label = fmt::format("正在写入引导区 {} ({}%)...", name, p);
    } else if (contains(lower, "flash") || contains(lower, "writ") || stage == "write" ||
               stage == "mbr_ok") {
        candidate = 50 + 26 * p / 100;
        label = fmt::format("正在写入 {} ({}%)...", name, p);
    } else if (!message.empty()) {
        candidate = 15 + 80 * p / 100;
        label = fmt::format("{} ({}%)", message, p);
    } else {
        // With no known phase the band is wide, 15 to 95, and an empty message leaves the item's
        // name to serve as the label.
        candidate = 15 + 80 * p / 100;
        label = fmt::format("正在传输 {} ({}%)...", name, p);
    }
    progress.percent = raise(progress.percent, candidate);
    if (progress.partition_bytes) {
        constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
        const std::uint64_t bytes = *progress.partition_bytes;
        // Saturates instead of wrapping for huge sizes, and the test of `p` avoids a division by
        // zero. For 200000 bytes at 45% the result is 90000.
        const std::uint64_t product = (p != 0 && bytes > kMax / p) ? kMax : p * bytes;
        progress.transferred_bytes = product / 100;
    }
    // A bar line reports the current stage but does not change it; that is left to note_stage.
    emit_flash_progress(progress, app, progress.stage, label, progress.percent, true, std::nullopt,
                        message);
    return true;
}

std::string_view log_level(std::string_view text) {
    const std::string upper = ascii_upper(text);
    // The most severe level is tested first, so a line with both "FAILED" and "WARNING" is an
    // error. The text is upper-cased beforehand, which makes the match ignore ASCII case.
    if (contains(upper, "[ERROR]") || contains(upper, "[ERRO]") || contains(upper, "ERROR:") ||
        contains(upper, "FAILED")) {
        return "error";
    }
    if (contains(upper, "[WARN") || contains(upper, "WARNING")) return "warn";
    if (contains(upper, "[OKAY]") || contains(upper, "SUCCESS")) return "ok";
    return "info";
}

// A line that announces an item and its size: the next bar lines count against it.
void note_item(FlashProgressState& progress, std::string_view text) {
    struct Marker {
        std::string_view marker;
        std::string_view name;  // empty: the first word after the marker
    };
    static constexpr std::array<Marker, 6> kMarkers{{
        {"Flashing partition:", ""},
        {"Downloading U-Boot", "U-Boot"},
        {"Downloading Boot1", "Boot1"},
        {"Downloading Boot0", "Boot0"},
        {"Downloading MBR", "MBR"},
        {"FES data loaded", "FES"},
    }};
    // Markers are matched with their exact case, unlike the stage phrases, which are compared in
    // lower case.
    for (const Marker& m : kMarkers) {
        const auto at = text.find(m.marker);
        if (at == std::string_view::npos) continue;
        std::string_view name = m.name;
        std::optional<std::uint64_t> bytes;
        if (name.empty()) {
            const std::string_view rest = trim_unicode(text.substr(at + m.marker.size()));
            name = first_word(rest);
            bytes = parse_number_in_parens(rest);
        } else {
            // Starts at the marker so that a parenthesis earlier in the line is not taken for the
            // size.
            bytes = parse_number_in_parens(text.substr(at));
        }
        // Name and size change together or not at all. A marker line without a readable size
        // leaves the previous item in place, and later bars go on counting against that one.
        if (!name.empty() && bytes) {
            progress.partition_name = std::string(name);
            progress.partition_bytes = *bytes;
            progress.transferred_bytes = 0;
        }
        return;  // the first marker decides, even when it yields nothing
    }
}

void note_written_bytes(FlashProgressState& progress, std::string_view text) {
    if (!contains(text, "bytes written")) return;
    const auto n = parse_number_in_parens(text);
    if (!n) return;
    // The number replaces the running count instead of adding to it, and stands in for the size
    // when none has been announced.
    progress.transferred_bytes = *n;
    if (!progress.partition_bytes) progress.partition_bytes = *n;
}

// The key becomes the stage that handle_bar_line compares with, so a renamed key must be changed
// there too. The floor is the least overall percentage once the stage is reached; for "dram",
// "write", "verify" and "boot" it equals the start of the matching bar range.
struct StageRow {
    std::string_view key;
    unsigned floor;
    std::string_view label;
};

// The stage a line announces; none for most lines.
const StageRow* stage_of(std::string_view lower) {
    // Static, because the function returns pointers into it. The tests below pick rows by index,
    // so moving a row means changing those indices.
    static constexpr std::array<StageRow, 11> kStages{{
        {"load", 8, "正在读取固件镜像..."},
        {"fel", 16, "已连接 FEL 下载模式，正在初始化内存..."},
        {"dram", 24, "DRAM 初始化完成，正在下发 U-Boot..."},
        {"fes_wait", 36, "正在切换至高速 FES 烧录协议..."},
        {"mbr", 42, "已识别 Flash 分区表，正在写入 MBR..."},
        {"mbr_ok", 48, "分区表校验通过，准备烧写分区..."},
        {"write", 50, "正在写入系统分区数据..."},
        {"verify", 76, "正在校验写入数据完整性..."},
        {"boot", 88, "分区写入完成，正在更新 Boot0 / Boot1..."},
        {"boot_ok", 96, "引导区写入完成，即将重启设备..."},
        {"done", 100, "烧录并校验成功！设备正在自动重启"},
    }};
    // Expects lower-cased text. The first match wins.
    if (contains(lower, "loading firmware")) return &kStages[0];
    if (contains(lower, "device mode: fel") || contains(lower, "fes data loaded"))
        return &kStages[1];
    if (contains(lower, "dram initialized")) return &kStages[2];
    if (contains(lower, "waiting up to") && contains(lower, "fes")) return &kStages[3];
    if (contains(lower, "found ") && contains(lower, "partitions")) return &kStages[4];
    if (contains(lower, "mbr verified")) return &kStages[5];
    if (contains(lower, "flashing partition:")) return &kStages[6];
    if (contains(lower, "verifying partition")) return &kStages[7];
    // The final success line contains this phrase as well; without the exclusion it would be taken
    // for the boot stage and "done" would not be reached.
    if (contains(lower, "all partitions flashed") && !contains(lower, "successfully"))
        return &kStages[8];
    if (contains(lower, "boot0 verified") || contains(lower, "preboot/boot0/boot1 downloaded"))
        return &kStages[9];
    if (contains(lower, "all partitions flashed successfully")) return &kStages[10];
    return nullptr;
}

void note_stage(FlashProgressState& progress, const AppHandle& app, std::string_view text) {
    const StageRow* row = stage_of(ascii_lower(text));
    if (row == nullptr) return;
    progress.stage = std::string(row->key);
    progress.percent = raise(progress.percent, row->floor);
    // The last bar may have stopped short of the end, so completion sets the percentage and the
    // byte count to their full values.
    if (row->key == "done") {
        progress.percent = 100;
        if (progress.partition_bytes) progress.transferred_bytes = progress.partition_bytes;
    }
    std::string label(row->label);
    // Names the partition when one is known; otherwise the general label from the table stands.
    if (progress.partition_name && row->key == "write") {
        label = fmt::format("正在写入分区 {}...", *progress.partition_name);
    } else if (progress.partition_name && row->key == "verify") {
        label = fmt::format("正在校验分区 {}...", *progress.partition_name);
    }
    emit_flash_progress(progress, app, row->key, label, progress.percent, true, std::nullopt, text);
}

}  // namespace

std::optional<std::uint64_t> parse_number_in_parens(std::string_view text) {
    // Just the first opening parenthesis is considered. No parenthesis, no digits behind it or an
    // overflowing number gives none.
    const auto open = text.find('(');
    if (open == std::string_view::npos) return std::nullopt;
    return to_u64(collect_chars_while(text.substr(open + 1)));
}

void handle_flash_line(FlashProgressState& progress, const AppHandle& app, std::string_view line) {
    const std::string cleaned = strip_ansi(line);
    // A view into `cleaned`, which therefore has to live as long as the steps below use it.
    const std::string_view text = trim_unicode(cleaned);
    if (text.empty()) return;
    // Must come before the decoration test: a bar without a message, such as "[00:00:01] [==>]
    // 45%", consists of decoration characters alone and its progress would be lost. Returning here
    // also keeps redraws out of the log.
    if (handle_bar_line(progress, app, text)) return;
    if (decoration_only(text)) return;
    emit_console_log(app, log_level(text), text);
    // Runs before note_stage so that a line announcing a new partition is labelled with that
    // partition, not the one before.
    note_item(progress, text);
    note_written_bytes(progress, text);
    note_stage(progress, app, text);
}

std::string LineAssembler::decode(const std::string& bytes) {
    // Nearly every line is valid UTF-8: check that first, cheaply, and decode lossily only the
    // rare line that is not.
    if (bytes.size() <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        // U8_NEXT works with a signed 32-bit index, hence the size limit; longer input goes
        // straight to the lossy path, which gives the same bytes for valid text.
        const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
        const auto n = static_cast<std::int32_t>(bytes.size());
        std::int32_t i = 0;
        bool valid = true;
        while (i < n && valid) {
            if (s[i] < 0x80) {
                ++i;
                continue;
            }
            UChar32 c;
            // Moves `i` on by itself and sets `c` negative for a malformed sequence, which ends
            // the loop.
            U8_NEXT(s, i, n, c);
            valid = c >= 0;
        }
        if (valid) return bytes;
    }
    return lossy_utf8(bytes);
}

// Drops an unfinished character from the end and returns the number of bytes removed. Three bytes
// back is enough, as the longest character has four. With 'a', 'b', E5, 9B the lead byte is found
// at 2 back but needs 3 bytes, so two are cut; with its third byte present nothing is.
std::size_t LineAssembler::cut_to_character(std::string& bytes) {
    const std::size_t n = bytes.size();
    for (std::size_t back = 1; back <= std::min<std::size_t>(3, n); ++back) {
        const auto c = static_cast<unsigned char>(bytes[n - back]);
        if ((c & 0xC0) == 0x80) continue;    // inside a character: look further back
        if (c < 0xC2 || c > 0xF4) return 0;  // no lead byte: decoding deals with it
        const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        if (length <= back) return 0;
        bytes.resize(n - back);
        return back;
    }
    return 0;
}

namespace {

// A note of the reader's own, about the console: dropped like the console's lines when the page
// is behind, so a stream of them cannot flood it either.
void console_note(const AppHandle& app, std::string_view line) noexcept {
    emit_console_log(app, "warn", line);
}

}  // namespace

void FlashConsoleFeed::feed(std::string_view chunk) noexcept {
    try {
        // hand_on is noexcept, so nothing thrown while handling a line can reach this handler and
        // discard the assembler's state.
        assembler_.feed(
            chunk, [this](std::string_view line, std::size_t dropped) { hand_on(line, dropped); });
    } catch (...) {
        // Only assembling can fail here (memory): the line begun is given up, reading goes on.
        assembler_.reset();
    }
}

void FlashConsoleFeed::finish() noexcept {
    try {
        assembler_.finish(
            [this](std::string_view line, std::size_t dropped) { hand_on(line, dropped); });
    } catch (...) {
        assembler_.reset();
    }
}

void FlashConsoleFeed::hand_on(std::string_view line, std::size_t dropped) noexcept {
    // Whatever goes wrong with one line, the console is read on: a flasher whose output is no
    // longer read blocks, and one stopped in the middle of a write leaves a half-written board.
    try {
        // The handler runs while the progress lock is held, so one line's changes to the state are
        // made as a unit.
        progress_->locked([&](FlashProgressState& state) { handler_(state, app_, line); });
    } catch (const std::exception& e) {
        // Formatting the note can itself throw, and an exception leaving a noexcept function would
        // end the process, so it is swallowed and the note is lost.
        try {
            console_note(
                app_,
                fmt::format("[Q880 Ostrel] 无法处理 kaldurcli 的一行输出 ({})，已跳过", e.what()));
        } catch (...) {
        }
    } catch (...) {
        console_note(app_, "[Q880 Ostrel] 无法处理 kaldurcli 的一行输出，已跳过");
    }
    // Reported after the line itself and independently of whether handling it succeeded.
    if (dropped == 0) return;
    try {
        console_note(app_,
                     fmt::format("[Q880 Ostrel] 上一行输出过长，已舍弃超出部分 {} 字节", dropped));
    } catch (...) {
    }
}

}  // namespace ostrel::flasher
