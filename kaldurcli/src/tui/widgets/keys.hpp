// Key events and the decoder that turns the bytes a terminal sends in raw mode
// into them: UTF-8 characters, control keys, and the escape sequences of the
// arrows, Shift+Tab and the editing keys.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kaldur::tui::widgets {

enum class KeyCode : std::uint8_t {
    Char,
    Enter,
    Esc,
    Backspace,
    Tab,
    BackTab,
    Up,
    Down,
    Left,
    Right,
    Home,
    End,
    PageUp,
    PageDown,
    Insert,
    Delete,
    Function,
};

enum class KeyKind : std::uint8_t { Press, Repeat, Release };

struct KeyModifiers {
    bool ctrl = false;
    bool alt = false;
    bool shift = false;
    bool operator==(const KeyModifiers&) const = default;
};

struct KeyEvent {
    KeyCode code = KeyCode::Char;
    char32_t ch = 0;  // KeyCode::Char: the character; Function: its number
    KeyModifiers modifiers{};
    KeyKind kind = KeyKind::Press;
    bool operator==(const KeyEvent&) const = default;

    static KeyEvent character(char32_t c, KeyModifiers m = {}) { return {KeyCode::Char, c, m}; }
    static KeyEvent key(KeyCode code, KeyModifiers m = {}) { return {code, 0, m}; }
    static KeyEvent ctrl(char32_t c) {
        return {KeyCode::Char, c, KeyModifiers{true, false, false}};
    }
};

// Stateful decoder. Bytes that may begin a longer sequence (an escape, part of
// a UTF-8 character) are held until more arrive or the caller flushes them.
class KeyDecoder {
  public:
    // Decodes as much of the held bytes and `bytes` as is complete.
    std::vector<KeyEvent> feed(std::span<const std::uint8_t> bytes);
    // No more input came: held bytes are taken as they stand (a lone escape is Esc).
    std::vector<KeyEvent> flush();
    bool pending() const { return !held_.empty(); }

  private:
    std::vector<KeyEvent> decode(bool final);
    std::string held_;
};

}  // namespace kaldur::tui::widgets
