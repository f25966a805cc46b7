/*
 * Turns raw terminal bytes into key events. feed() appends input to held_ and flush() adds
 * nothing; both run decode(), which walks the held bytes and picks a branch by the first one or
 * two: plain byte or UTF-8, "ESC [" sequence, "ESC O" letter, or Alt prefix. The branch reports in
 * a Decoded how many bytes to drop and which key, if any, they gave. An Incomplete step ends a
 * feed() with the tail still held, so a lone Esc shows up only once flush() is called.
 */
#include "tui/widgets/keys.hpp"

#include <cstddef>
#include <optional>
#include <string_view>

namespace kaldur::tui::widgets {

namespace {

// The xterm modifier parameter: 1 + (shift 1, alt 2, ctrl 4).
KeyModifiers modifiers_from_param(unsigned param) {
    KeyModifiers m;
    // Both 0 (parameter absent or empty) and 1 mean no modifiers; returning here also keeps param
    // - 1 from wrapping at 0.
    if (param < 2) return m;
    // Parameter 6 gives bits 5, binary 101: shift and ctrl on, alt off.
    const unsigned bits = param - 1;
    m.shift = (bits & 1u) != 0;
    m.alt = (bits & 2u) != 0;
    m.ctrl = (bits & 4u) != 0;
    return m;
}

std::optional<KeyEvent> csi_tilde_key(unsigned number) {
    switch (number) {
        case 1:
        case 7:
            return KeyEvent::key(KeyCode::Home);
        case 4:
        case 8:
            return KeyEvent::key(KeyCode::End);
        case 2:
            return KeyEvent::key(KeyCode::Insert);
        case 3:
            return KeyEvent::key(KeyCode::Delete);
        case 5:
            return KeyEvent::key(KeyCode::PageUp);
        case 6:
            return KeyEvent::key(KeyCode::PageDown);
        default:
            break;
    }
    // The codes skip 16 and 22, so no fixed offset would do: 15 is F5 but 17 is F6.
    static constexpr struct {
        unsigned code;
        char32_t f;
    } kFunctions[] = {{11, 1}, {12, 2}, {13, 3}, {14, 4},  {15, 5},  {17, 6},
                      {18, 7}, {19, 8}, {20, 9}, {21, 10}, {23, 11}, {24, 12}};
    for (const auto& f : kFunctions) {
        if (f.code == number) return KeyEvent{KeyCode::Function, f.f};
    }
    return std::nullopt;
}

// Serves both "ESC [ letter" and "ESC O letter", so the two forms of a key give the same event.
std::optional<KeyEvent> letter_key(char final_byte) {
    switch (final_byte) {
        case 'A':
            return KeyEvent::key(KeyCode::Up);
        case 'B':
            return KeyEvent::key(KeyCode::Down);
        case 'C':
            return KeyEvent::key(KeyCode::Right);
        case 'D':
            return KeyEvent::key(KeyCode::Left);
        case 'H':
            return KeyEvent::key(KeyCode::Home);
        case 'F':
            return KeyEvent::key(KeyCode::End);
        case 'Z':
            // KeyModifiers lists ctrl, alt, shift in that order, so the third value is shift.
            return KeyEvent{KeyCode::BackTab, 0, KeyModifiers{false, false, true}};
        case 'P':
            return KeyEvent{KeyCode::Function, 1};
        case 'Q':
            return KeyEvent{KeyCode::Function, 2};
        case 'R':
            return KeyEvent{KeyCode::Function, 3};
        case 'S':
            return KeyEvent{KeyCode::Function, 4};
        default:
            return std::nullopt;
    }
}

// Length of the UTF-8 sequence a lead byte starts, 0 for a byte that cannot lead one.
std::size_t utf8_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    // C0 and C1 could only start overlong forms of ASCII, and leads above F4 would pass U+10FFFF,
    // so both fall through to 0 along with continuation bytes.
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// Expects exactly the 2 to 4 bytes that utf8_length() announced, since the size alone picks the
// lead byte's mask; decode_plain() deals with ASCII before calling it.
std::optional<char32_t> utf8_decode(std::string_view s) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    char32_t c = 0;
    if (s.size() == 2)
        c = b0 & 0x1Fu;
    else if (s.size() == 3)
        c = b0 & 0x0Fu;
    else
        c = b0 & 0x07u;
    for (std::size_t i = 1; i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0u) != 0x80u) return std::nullopt;
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        c = (c << 6) | (b & 0x3Fu);
    }
    // Smallest code point allowed for each length, indexed by that length. E0 80 80 decodes to 0,
    // below 0x800, and is refused as overlong.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kMin[s.size()] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    return c;
}

enum class Step : std::uint8_t { Done, Incomplete, Invalid };

// Unless step is Incomplete, used must be at least 1, or the loop in decode() would never advance.
struct Decoded {
    Step step = Step::Done;
    std::size_t used = 0;
    std::optional<KeyEvent> key;  // none: consumed without a key (unknown sequence)
};

// One key without a leading escape: a control byte, ASCII or UTF-8.
Decoded decode_plain(std::string_view s) {
    const auto b = static_cast<unsigned char>(s[0]);
    // These bytes must be tested before the Ctrl range, which also covers 0x08, 0x09, 0x0A and
    // 0x0D: Ctrl+M and Enter are the same byte and come out as Enter.
    if (b == '\r' || b == '\n') return {Step::Done, 1, KeyEvent::key(KeyCode::Enter)};
    if (b == '\t') return {Step::Done, 1, KeyEvent::key(KeyCode::Tab)};
    if (b == 0x7F || b == 0x08) return {Step::Done, 1, KeyEvent::key(KeyCode::Backspace)};
    if (b == 0x00) return {Step::Done, 1, KeyEvent::ctrl(U' ')};
    // 0x03 becomes 'a' + 2, Ctrl with a lowercase 'c'. 0x1B is in neither range because decode()
    // handles escapes before calling here.
    if (b >= 0x01 && b <= 0x1A) return {Step::Done, 1, KeyEvent::ctrl(U'a' + (b - 0x01))};
    if (b >= 0x1C && b <= 0x1F) return {Step::Done, 1, KeyEvent::ctrl(U'4' + (b - 0x1C))};
    if (b < 0x80) {
        KeyEvent k = KeyEvent::character(b);
        // A plain byte carries no modifiers, so shift is inferred from the case of ASCII letters
        // only.
        if (b >= 'A' && b <= 'Z') k.modifiers.shift = true;
        return {Step::Done, 1, k};
    }
    const std::size_t n = utf8_length(b);
    if (n == 0) return {Step::Invalid, 1, std::nullopt};
    if (s.size() < n) {
        // Still a valid prefix? Otherwise it can never complete.
        for (std::size_t i = 1; i < s.size(); ++i) {
            // Dropping just the lead byte keeps the rest: after E2 41 the 'A' is still decoded as
            // a key.
            if ((static_cast<unsigned char>(s[i]) & 0xC0u) != 0x80u)
                return {Step::Invalid, 1, std::nullopt};
        }
        return {Step::Incomplete, 0, std::nullopt};
    }
    const auto c = utf8_decode(s.substr(0, n));
    if (!c) return {Step::Invalid, 1, std::nullopt};
    return {Step::Done, n, KeyEvent::character(*c)};
}

// A control sequence after "ESC [": parameters, then a final byte.
Decoded decode_csi(std::string_view s) {
    std::size_t i = 2;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b >= 0x40 && b <= 0x7E) break;
        // A byte outside the parameter range, such as a control byte, breaks the sequence. Only
        // the escape is dropped, so the '[' and what follows are decoded as ordinary keys.
        if (b < 0x20 || b > 0x3F) return {Step::Invalid, 1, std::nullopt};
        ++i;
    }
    if (i >= s.size()) return {Step::Incomplete, 0, std::nullopt};
    const char final_byte = s[i];
    const std::string_view params = s.substr(2, i - 2);
    std::vector<unsigned> numbers;
    unsigned current = 0;
    bool any = false;
    for (char ch : params) {
        if (ch >= '0' && ch <= '9') {
            current = current * 10 + static_cast<unsigned>(ch - '0');
            // The cap keeps a long run of digits from overflowing the multiplication by ten.
            if (current > 10000) current = 10000;
            any = true;
        } else if (ch == ';') {
            numbers.push_back(any ? current : 0);
            current = 0;
            any = false;
        } else {
            // Private sequences ("ESC [ ? ...", "ESC [ < ...") are not keys.
            return {Step::Done, i + 1, std::nullopt};
        }
    }
    // The last parameter has no ';' after it and is added here, so numbers has at least one entry
    // and numbers[0] exists even for "ESC [ A".
    numbers.push_back(any ? current : 0);

    std::optional<KeyEvent> key;
    if (final_byte == '~') {
        key = csi_tilde_key(numbers[0]);
    } else {
        key = letter_key(final_byte);
    }
    // The second parameter carries the modifiers: "ESC [ 1 ; 5 C" gives {1, 5}, which is Right
    // with ctrl.
    if (key && numbers.size() >= 2) {
        const KeyModifiers extra = modifiers_from_param(numbers[1]);
        // Shift is merged rather than overwritten, so BackTab keeps the shift that letter_key()
        // gave it.
        key->modifiers.shift = key->modifiers.shift || extra.shift;
        key->modifiers.alt = extra.alt;
        key->modifiers.ctrl = extra.ctrl;
    }
    return {Step::Done, i + 1, key};
}

}  // namespace

std::vector<KeyEvent> KeyDecoder::feed(std::span<const std::uint8_t> bytes) {
    // Joining new bytes to the held ones lets a sequence split across reads decode as one: "ESC ["
    // held and 'A' now give Up.
    held_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return decode(false);
}

// Consumes every held byte, so pending() is false afterwards.
std::vector<KeyEvent> KeyDecoder::flush() {
    return decode(true);
}

std::vector<KeyEvent> KeyDecoder::decode(bool final) {
    std::vector<KeyEvent> out;
    std::size_t pos = 0;
    while (pos < held_.size()) {
        const std::string_view s = std::string_view(held_).substr(pos);
        Decoded d;
        if (static_cast<unsigned char>(s[0]) != 0x1B) {
            d = decode_plain(s);
        } else if (s.size() == 1) {
            d = final ? Decoded{Step::Done, 1, KeyEvent::key(KeyCode::Esc)}
                      : Decoded{Step::Incomplete, 0, std::nullopt};
        } else if (s[1] == '[') {
            d = decode_csi(s);
        } else if (s[1] == 'O') {
            // "ESC O" is held for a third byte. If flush() comes first, it yields Esc and then a
            // shifted 'O', not Alt+O.
            if (s.size() < 3) {
                d = {Step::Incomplete, 0, std::nullopt};
            } else {
                d = {Step::Done, 3, letter_key(s[2])};
            }
        } else if (s[1] == 0x1B) {
            // Only the first of two escapes is used up, because the second may open a sequence of
            // its own.
            d = {Step::Done, 1, KeyEvent::key(KeyCode::Esc)};
        } else {
            // Alt held with a key: the key's own bytes after an escape.
            Decoded inner = decode_plain(s.substr(1));
            if (inner.step == Step::Done) {
                if (inner.key) inner.key->modifiers.alt = true;
                // The extra one counts the escape that was cut off before decode_plain() saw the
                // bytes.
                d = {Step::Done, inner.used + 1, inner.key};
            } else if (inner.step == Step::Incomplete) {
                d = inner;
            } else {
                // No key follows the escape, so it stands as Esc and the bad byte is dealt with on
                // the next round.
                d = {Step::Done, 1, KeyEvent::key(KeyCode::Esc)};
            }
        }

        if (d.step == Step::Incomplete) {
            if (!final) break;
            // Nothing more is coming: a cut sequence is an escape (or a stray byte)
            // and what follows it is decoded on its own.
            if (static_cast<unsigned char>(s[0]) == 0x1B)
                out.push_back(KeyEvent::key(KeyCode::Esc));
            // One byte at a time, so a flushed "ESC [" yields Esc and then '['.
            pos += 1;
            continue;
        }
        if (d.key) out.push_back(*d.key);
        pos += d.used;
    }
    // Erasing waits until the loop is over because s is a view into held_; an incomplete tail
    // stays for the next call.
    held_.erase(0, pos);
    return out;
}

}  // namespace kaldur::tui::widgets
