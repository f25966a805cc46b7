/*
 * Parses JSON text straight into a caller's record, without building a tree, and reports the first
 * failure with its line and column. A RecordSpec names the keys, their kinds and their slots;
 * known keys go through value(), which returns to record() for list elements, while skip() checks
 * and drops the values of unknown keys. The parsing methods share the position i_, and a failing
 * one returns false after setting message_ and at_ for failure(). Slots are filled as reading goes
 * on, so a failed read can leave the record partly written.
 */
#include "json/strict_json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "json/json_text.hpp"

namespace ostrel::strict_json {

namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kTrailingComma = "trailing comma";
// The integer type's name in messages: "invalid type: floating point `1.5`, expected u64".
constexpr std::string_view kU64Name = "u64";

// Bytes that continue a string without further thought: all but '"', '\\' and controls.
constexpr auto kPlainStringByte = [] {
    std::array<bool, 256> t{};
    // Bytes from 0x80 up pass as plain here; valid_utf8 judges them once the closing quote is
    // found.
    for (int b = 0x20; b < 0x100; ++b) t[b] = b != '"' && b != '\\';
    return t;
}();

bool is_digit(int c) {
    return c >= '0' && c <= '9';
}

// Kinds that must appear in the object form. An absent optional key leaves its slot as the caller
// set it.
bool required(Kind k) {
    return k == Kind::Text || k == Kind::U64 || k == Kind::Bool || k == Kind::List;
}

// Lets value() handle both forms of a kind in one case; a result that differs from the input marks
// the kind as optional.
Kind without_option(Kind k) {
    switch (k) {
        case Kind::OptText:
            return Kind::Text;
        case Kind::OptU64:
            return Kind::U64;
        case Kind::OptBool:
            return Kind::Bool;
        case Kind::OptList:
            return Kind::List;
        default:
            return k;
    }
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        const unsigned b = *p;
        if (b < 0x80) {
            ++p;
            continue;
        }
        int need;
        // The range allowed for the second byte. Four lead bytes narrow it below; later bytes need
        // only the form 10xxxxxx.
        unsigned lo = 0x80, hi = 0xBF;
        // 0xC0 and 0xC1 are left out, as they could only start overlong forms of ASCII.
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            // After 0xE0 a second byte below 0xA0 would be an overlong form, and after 0xED one
            // above 0x9F would encode a surrogate.
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            // After 0xF0 a second byte below 0x90 would be overlong, and after 0xF4 one above 0x8F
            // would exceed U+10FFFF.
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // The remaining length includes the lead byte, so it must exceed the number of
        // continuation bytes. With E4 B8 at the end, 2 bytes remain and 2 are needed after the
        // lead, so the text is cut off. This check must precede the reads of p[1] and beyond.
        if (end - p <= need) return false;
        if (p[1] < lo || p[1] > hi) return false;
        for (int k = 2; k <= need; ++k) {
            if ((p[k] & 0xC0) != 0x80) return false;
        }
        p += need + 1;
    }
    return true;
}

// Appends one code point in one to four bytes: U+4E2D becomes E4 B8 AD. It does not check its
// input; unicode_escape keeps lone surrogates away and cannot form a value above U+10FFFF.
void put_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// A parsed number; only the member that matches type holds its value.
struct Number {
    enum class Type { Unsigned, Signed, Float } type = Type::Unsigned;
    std::uint64_t u = 0;
    std::int64_t s = 0;
    double f = 0;

    std::string describe() const {
        switch (type) {
            case Type::Unsigned:
                return json_text::integer(u);
            case Type::Signed:
                return json_text::integer(s);
            case Type::Float:
                break;
        }
        return json_text::floating_point(f);
    }
};

// Reads one text once. i_ never passes n_, and a byte counts as taken when i_ moves beyond it. The
// text is only viewed, so it must outlive the reader.
class Reader {
  public:
    explicit Reader(std::string_view body) : s_(body), n_(body.size()) {}

    bool top(const RecordSpec& spec, void* out) {
        if (!record(spec, out)) return false;
        // After the outer record only white space may follow.
        if (ws() >= 0) return peek_error(kTrailingCharacters);
        return true;
    }

    // The message with the place at which reading stopped: lines from 1, columns in bytes
    // from the start of the line.
    std::string failure() const {
        std::size_t line = 1, line_start = 0;
        for (std::size_t k = 0; k < at_; ++k) {
            if (s_[k] == '\n') {
                ++line;
                line_start = k + 1;
            }
        }
        return fmt::format("{} at line {} column {}", message_, line, at_ - line_start);
    }

  private:
    enum class Next { Element, End, Failed };

    // Skips white space; the next byte, or -1 at the end.
    int ws() {
        while (i_ < n_) {
            const char c = s_[i_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') {
                // Returned as unsigned, so a byte 0xFF is 255 and cannot be mistaken for the -1
                // that marks the end. peek() does the same without skipping anything.
                return static_cast<unsigned char>(c);
            }
            ++i_;
        }
        return -1;
    }
    int peek() const { return i_ < n_ ? static_cast<unsigned char>(s_[i_]) : -1; }

    // A failure where reading stands, or (peek_error) one byte further, at the byte that was
    // looked at and not taken.
    bool error(std::string message) {
        message_ = std::move(message);
        // The place is that of the last byte taken, so callers that want to point at a bad byte
        // take it first.
        at_ = i_;
        return false;
    }
    bool error(std::string_view message) { return error(std::string(message)); }
    bool peek_error(std::string_view message) {
        message_ = std::string(message);
        // At the end of the text there is no further byte, so the place stays at the last one.
        at_ = std::min(i_ + 1, n_);
        return false;
    }
    // A failure found at a closing bracket that is not yet taken: the bracket is taken first,
    // so the place is just after the record.
    bool close_then_error(char closing, std::string message) {
        // If another byte comes next, as the colon after a repeated key, the place stays before
        // it.
        if (ws() == closing) ++i_;
        return error(std::move(message));
    }

    // A record may be written as an object with keys or as an array of its values in spec order.
    // Both forms are accepted for the outer record and for list elements.
    bool record(const RecordSpec& spec, void* out) {
        const int c = ws();
        if (c < 0) return peek_error(kEofValue);
        if (c == '{') {
            ++i_;
            return object(spec, out);
        }
        if (c == '[') {
            ++i_;
            return array(spec, out);
        }
        return invalid_type(json_text::record(spec.name));
    }

    bool object(const RecordSpec& spec, void* out) {
        // Bit f is set once field f has been met, which limits a spec to 64 fields.
        std::uint64_t seen = 0;
        for (bool first = true;; first = false) {
            int c = ws();
            if (c < 0) return peek_error(kEofObject);
            // The brace is not taken yet: the check for missing fields after the loop expects to
            // find it there.
            if (c == '}') break;
            if (!first) {
                if (c != ',') return peek_error(kExpectedObjectCommaOrEnd);
                ++i_;
                c = ws();
                // A comma promises another key, so {"a":1,} is refused here.
                if (c == '}') return peek_error(kTrailingComma);
                if (c < 0) return peek_error(kEofValue);
            }
            if (c != '"') return peek_error(kKeyMustBeString);
            ++i_;
            std::string_view key;
            // The key may view scratch_, which the next string with an escape overwrites. It is
            // therefore looked up and used in messages before the value is read.
            if (!string(key)) return false;
            std::size_t f = 0;
            while (f < spec.fields.size() && spec.fields[f].key != key) ++f;
            const bool known = f < spec.fields.size();
            // A repeated known key is refused before its value is looked at. Unknown keys are not
            // recorded, so they may repeat.
            if (known && (seen >> f & 1U) != 0) {
                return close_then_error('}', json_text::duplicate_field(key));
            }
            if (!colon()) return false;
            if (!known) {
                // An unknown key is ignored, but its value must still be well-formed JSON.
                if (!skip()) return false;
                continue;
            }
            seen |= std::uint64_t{1} << f;
            if (!value(spec.fields[f], spec.fields[f].slot(out))) return false;
        }
        // Checked in spec order, so with several keys missing the first in the spec is named,
        // wherever the others stood in the text.
        for (std::size_t f = 0; f < spec.fields.size(); ++f) {
            if (required(spec.fields[f].kind) && (seen >> f & 1U) == 0) {
                return close_then_error('}', json_text::missing_field(spec.fields[f].key));
            }
        }
        ++i_;  // '}'
        return true;
    }

    // Values are matched by position, so optional ones must be present too, if only as null. With
    // three fields, an array of one value stops at f = 1 and reports "invalid length 1", followed
    // by the expected struct with 3 elements.
    bool array(const RecordSpec& spec, void* out) {
        for (std::size_t f = 0; f < spec.fields.size(); ++f) {
            const Next next = next_element(f == 0);
            if (next == Next::Failed) return false;
            if (next == Next::End) {
                return close_then_error(
                    ']', json_text::invalid_length(
                             f, json_text::record_with(spec.name, spec.fields.size())));
            }
            if (!value(spec.fields[f], spec.fields[f].slot(out))) return false;
        }
        const int c = ws();
        if (c == ']') {
            ++i_;
            return true;
        }
        if (c == ',') {
            ++i_;
            // ws() runs before peek_error does, so the place is the byte after the comma and the
            // white space, not the comma.
            return peek_error(ws() == ']' ? kTrailingComma : kTrailingCharacters);
        }
        return peek_error(c < 0 ? kEofList : kTrailingCharacters);
    }

    // Before each element of an array: the comma, or the end (left for the caller to take).
    Next next_element(bool first) {
        int c = ws();
        if (c < 0) {
            peek_error(kEofList);
            return Next::Failed;
        }
        if (c == ']') return Next::End;
        if (first) return Next::Element;
        if (c != ',') {
            peek_error(kExpectedListCommaOrEnd);
            return Next::Failed;
        }
        ++i_;
        c = ws();
        // After a comma a value has to follow: [1,] is a trailing comma, and a text that ends here
        // lacks a value.
        if (c == ']' || c < 0) {
            peek_error(c < 0 ? kEofValue : kTrailingComma);
            return Next::Failed;
        }
        return Next::Element;
    }

    bool colon() {
        const int c = ws();
        if (c == ':') {
            ++i_;
            return true;
        }
        return peek_error(c < 0 ? kEofObject : kExpectedColon);
    }

    // Matches the rest of a literal whose first letter the caller has taken. The differing byte is
    // taken before the error, so for "nulx" the place is the x. What follows the literal is left
    // to the caller, which expects a comma or a bracket.
    bool ident(std::string_view rest) {
        for (char ch : rest) {
            if (i_ == n_) return error(kEofValue);
            if (s_[i_++] != ch) return error(kExpectedIdent);
        }
        return true;
    }

    // Reads one value into slot, which is cast according to field.kind; the kind in the spec must
    // therefore match the member's real type, as nothing here can check it.
    bool value(const FieldSpec& field, void* slot) {
        const int c = ws();
        if (c < 0) return peek_error(kEofValue);
        // Only optional kinds accept null. For the others an 'n' goes on to the switch and ends as
        // a type error.
        const bool optional = field.kind != without_option(field.kind);
        if (optional && c == 'n') {
            ++i_;
            return ident("ull");  // none: the slot stays empty
        }
        switch (without_option(field.kind)) {
            case Kind::Text: {
                if (c != '"') return invalid_type("a string");
                ++i_;
                std::string_view text;
                if (!string(text)) return false;
                if (optional) {
                    // Copied, because text views the input or scratch_, and scratch_ is reused by
                    // later strings.
                    static_cast<std::optional<std::string>*>(slot)->emplace(text);
                } else {
                    static_cast<std::string*>(slot)->assign(text);
                }
                return true;
            }
            case Kind::Bool: {
                if (c != 't' && c != 'f') return invalid_type("a boolean");
                ++i_;
                if (!ident(c == 't' ? "rue" : "alse")) return false;
                if (optional) {
                    *static_cast<std::optional<bool>*>(slot) = c == 't';
                } else {
                    *static_cast<bool*>(slot) = c == 't';
                }
                return true;
            }
            case Kind::U64: {
                if (c != '-' && !is_digit(c)) return invalid_type(kU64Name);
                Number num;
                if (!number(num, true)) return false;
                // A negative integer has the right type but a wrong value: -5 gives "invalid
                // value". Fractions, exponents, -0 and integers beyond u64 arrive as Float and
                // give "invalid type", so 1e3 is refused although it is whole.
                if (num.type == Number::Type::Signed) {
                    return error(json_text::invalid_value(num.describe(), kU64Name));
                }
                if (num.type == Number::Type::Float) {
                    return error(json_text::invalid_type(num.describe(), kU64Name));
                }
                if (optional) {
                    *static_cast<std::optional<std::uint64_t>*>(slot) = num.u;
                } else {
                    *static_cast<std::uint64_t*>(slot) = num.u;
                }
                return true;
            }
            case Kind::List: {
                if (c != '[') return invalid_type("a sequence");
                ++i_;
                // Called before the first element is looked at, so an empty list passes through it
                // as well.
                void* vector = field.engage(slot);
                for (bool first = true;; first = false) {
                    const Next next = next_element(first);
                    if (next == Next::Failed) return false;
                    if (next == Next::End) {
                        ++i_;
                        return true;
                    }
                    // append runs before the element is parsed, since record() needs a place to
                    // write to.
                    if (!record(*field.element, field.append(vector))) return false;
                }
            }
            default:
                break;
        }
        return error(kExpectedValue);
    }

    // A value of the wrong type: read it for the message ("invalid type: null, expected a
    // string"). Scalars are taken whole; an array or object is named and left where it stands.
    bool invalid_type(std::string_view expected) {
        // Callers have already skipped white space, so peek() sees the first byte of the value.
        const int c = peek();
        std::string found;
        if (c == 'n' || c == 't' || c == 'f') {
            ++i_;
            // A malformed scalar is reported as such, not as a wrong type; the same holds for
            // strings and numbers below.
            if (!ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse")) return false;
            found = c == 'n' ? std::string(json_text::kNull) : json_text::boolean(c == 't');
        } else if (c == '"') {
            ++i_;
            std::string_view text;
            if (!string(text)) return false;
            found = json_text::string(text);
        } else if (c == '[') {
            // The bracket is not taken, so the place lies just before it.
            found = json_text::kSequence;
        } else if (c == '{') {
            found = json_text::kMap;
        } else if (c == '-' || is_digit(c)) {
            Number num;
            if (!number(num, true)) return false;
            found = num.describe();
        } else {
            return peek_error(kExpectedValue);
        }
        return error(json_text::invalid_type(found, expected));
    }

    // A JSON number at i_. With `convert`, its value: unsigned when written as digits within
    // u64, signed for a negative integer down to the smallest i64, otherwise floating point
    // (fraction, exponent, -0, or out of the integer ranges).
    bool number(Number& out, bool convert) {
        // The caller has seen a '-' or a digit at i_, so reading s_[i_] is within the text. start
        // keeps the sign for the conversion at the end.
        const std::size_t start = i_;
        const bool negative = s_[i_] == '-';
        if (negative) ++i_;
        if (i_ == n_) return error(kEofValue);
        const char lead = s_[i_++];
        std::uint64_t magnitude = 0;
        bool too_big = false;
        std::int64_t order = 0;  // decimal exponent of the leading digit
        if (lead == '0') {
            // No digit may follow a leading zero, so 01 is an invalid number.
            if (i_ < n_ && is_digit(s_[i_])) return peek_error(kInvalidNumber);
        } else if (lead >= '1' && lead <= '9') {
            magnitude = static_cast<std::uint64_t>(lead - '0');
            while (i_ < n_ && is_digit(s_[i_])) {
                const auto d = static_cast<std::uint64_t>(s_[i_] - '0');
                // Tests before multiplying, because unsigned arithmetic would wrap silently. With
                // magnitude 1844674407370955161 the digit 5 still fits and gives the u64 maximum,
                // while 6 sets too_big. From then on magnitude is no longer valid, and only order
                // keeps counting.
                if (!too_big && magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
                    too_big = true;
                }
                if (!too_big) magnitude = magnitude * 10 + d;
                ++order;
                ++i_;
            }
        } else {
            return error(kInvalidNumber);
        }
        bool is_float = false;
        if (i_ < n_ && s_[i_] == '.') {
            ++i_;
            const std::size_t digits = i_;
            // With a leading zero, the zeros after the point push the first significant digit
            // down. For 0.005 the two zeros give -2, and the extra step after the loop makes it
            // -3, as in 5e-3. With a nonzero lead, order is already final.
            bool significant = lead != '0';
            while (i_ < n_ && is_digit(s_[i_])) {
                significant = significant || s_[i_] != '0';
                if (!significant) --order;
                ++i_;
            }
            // A point needs at least one digit after it, so "1." is refused.
            if (i_ == digits) return peek_error(i_ < n_ ? kInvalidNumber : kEofValue);
            if (lead == '0') --order;
            is_float = true;
        }
        if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
            ++i_;
            bool minus = false;
            if (i_ < n_ && (s_[i_] == '+' || s_[i_] == '-')) minus = s_[i_++] == '-';
            if (i_ == n_) return error(kEofValue);
            if (!is_digit(s_[i_++])) return error(kInvalidNumber);
            std::int64_t exponent = s_[i_ - 1] - '0';
            while (i_ < n_ && is_digit(s_[i_])) {
                // Capped so that a long row of exponent digits cannot overflow; the cap is far
                // beyond the roughly 308 decimal places of a double's range.
                exponent = std::min<std::int64_t>(exponent * 10 + (s_[i_] - '0'), 1'000'000'000);
                ++i_;
            }
            order += minus ? -exponent : exponent;
            is_float = true;
        }
        // skip() needs only the grammar, so a huge 1e999 passes under an unknown key but is an
        // error where a value is read.
        if (!convert) return true;
        if (!is_float && !too_big) {
            if (!negative) {
                out.type = Number::Type::Unsigned;
                out.u = magnitude;
                return true;
            }
            constexpr auto kMinMagnitude = std::uint64_t{1} << 63;
            // -0 is left out because an integer cannot keep its sign; it goes on as a float. A
            // negative magnitude above 2^63 does the same.
            if (magnitude != 0 && magnitude <= kMinMagnitude) {
                out.type = Number::Type::Signed;
                // 2^63 itself does not fit a positive i64, so negating after the cast would not
                // work for the smallest value.
                out.s = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                   : -static_cast<std::int64_t>(magnitude);
                return true;
            }
        }
        out.type = Number::Type::Float;
        const auto r = std::from_chars(s_.data() + start, s_.data() + i_, out.f);
        // from_chars reports the same error for too large and too small and leaves out.f
        // unchanged, so order decides: 1e400 has order 400 and fails, 1e-400 has -400 and becomes
        // zero with its sign kept.
        if (r.ec == std::errc::result_out_of_range) {
            // Too large is an error; too small is zero.
            if (order > 0) return error(kNumberOutOfRange);
            out.f = negative ? -0.0 : 0.0;
        }
        return true;
    }

    // The rest of a string whose opening quote is taken. `out` views the body when the string
    // holds no escape, else the reader's scratch buffer (valid until the next string).
    bool string(std::string_view& out) {
        const std::size_t start = i_;
        std::size_t run = i_;  // start of the bytes not yet copied to the scratch buffer
        bool escaped = false;
        for (;;) {
            while (i_ < n_ && kPlainStringByte[static_cast<unsigned char>(s_[i_])]) ++i_;
            if (i_ == n_) return error(kEofString);
            const char c = s_[i_];
            if (c == '"') {
                // Escapes are ASCII and only produce valid UTF-8, so checking the raw bytes
                // checks the decoded text.
                const auto raw = s_.substr(start, i_ - start);
                // The quote is taken before the check, so a UTF-8 failure is placed at the closing
                // quote and not at the bad byte.
                ++i_;
                if (!valid_utf8(raw)) return error(kInvalidCodePoint);
                if (!escaped) {
                    out = raw;
                } else {
                    // i_ is already past the quote, hence the -1. For ab\ncd, run is 4 after the
                    // escape and the quote stands at 6, so the last 2 bytes, cd, are appended.
                    scratch_.append(s_.substr(run, i_ - 1 - run));
                    out = scratch_;
                }
                return true;
            }
            if (c == '\\') {
                // Cleared only at the first escape of a string; later escapes in it add to what is
                // already decoded.
                if (!escaped) scratch_.clear();
                escaped = true;
                scratch_.append(s_.substr(run, i_ - run));
                ++i_;
                if (!escape()) return false;
                // The next run of plain bytes begins after the escape, whose decoded form is
                // already in scratch_.
                run = i_;
                continue;
            }
            // Only a control byte below 0x20 can get here, as the scan stops at nothing else. It
            // is taken so that the place points at it.
            ++i_;
            return error(kControlCharacter);
        }
    }

    // Decodes the escape after a backslash into scratch_. The letter is taken before it is judged,
    // so an unknown one is where the error is placed.
    bool escape() {
        if (i_ == n_) return error(kEofString);
        switch (s_[i_++]) {
            case '"':
                scratch_ += '"';
                return true;
            case '\\':
                scratch_ += '\\';
                return true;
            case '/':
                scratch_ += '/';
                return true;
            case 'b':
                scratch_ += '\b';
                return true;
            case 'f':
                scratch_ += '\f';
                return true;
            case 'n':
                scratch_ += '\n';
                return true;
            case 'r':
                scratch_ += '\r';
                return true;
            case 't':
                scratch_ += '\t';
                return true;
            case 'u':
                return unicode_escape();
            default:
                return error(kInvalidEscape);
        }
    }

    bool hex4(char32_t& v) {
        if (n_ - i_ < 4) {
            // With fewer than four bytes left the text counts as cut off, whatever those bytes
            // are, and the place is its end.
            i_ = n_;
            return error(kEofString);
        }
        v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const int d = hex_value(s_[i_ + k]);
            if (d < 0) {
                // All four bytes are taken before the error, so the place is the fourth one,
                // whichever digit was bad.
                i_ += 4;
                return error(kInvalidEscape);
            }
            // Each digit shifts the value by four bits: "4e2d" gives 0x4E2D.
            v = v << 4 | static_cast<char32_t>(d);
        }
        i_ += 4;
        return true;
    }

    // After "\u": one scalar, or a surrogate pair written as two escapes.
    bool unicode_escape() {
        char32_t high = 0;
        if (!hex4(high)) return false;
        // A low surrogate cannot come first; it is valid only as the second half of a pair.
        if (high >= 0xDC00 && high <= 0xDFFF) return error(kLoneSurrogate);
        if (high < 0xD800 || high > 0xDBFF) {
            put_utf8(scratch_, high);
            return true;
        }
        for (char want : {'\\', 'u'}) {
            if (i_ == n_) return error(kEofString);
            if (s_[i_++] != want) return error(kEndOfHexEscape);
        }
        char32_t low = 0;
        if (!hex4(low)) return false;
        if (low < 0xDC00 || low > 0xDFFF) return error(kLoneSurrogate);
        // Each half carries ten bits. D83D and DE00 give 0x3D << 10 | 0x200 = 0xF600, and adding
        // 0x10000 yields U+1F600.
        put_utf8(scratch_, 0x10000 + ((high - 0xD800) << 10 | (low - 0xDC00)));
        return true;
    }

    // Checks one value of any shape and drops it. Open arrays and objects live on an explicit
    // stack of their closing brackets, so depth costs heap bytes, not call frames.
    bool skip() {
        // The innermost open container is last: inside {"a":[ the stack holds "}]".
        stack_.clear();
        for (;;) {
            int c = ws();
            if (c < 0) return peek_error(kEofValue);
            if (c == '[' || c == '{') {
                ++i_;
                const char closing = c == '[' ? ']' : '}';
                const int d = ws();
                // An empty container is a complete value at once and never goes on the stack.
                if (d == closing) {
                    ++i_;
                } else if (d < 0) {
                    return peek_error(c == '[' ? kEofList : kEofObject);
                } else {
                    stack_.push_back(closing);
                    // In an object the key and colon are read here, so the outer loop always
                    // starts at a value.
                    if (c == '{' && !member_key()) return false;
                    continue;
                }
            } else if (c == '"') {
                ++i_;
                std::string_view ignored;
                if (!string(ignored)) return false;
            } else if (c == 'n' || c == 't' || c == 'f') {
                ++i_;
                if (!ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse")) return false;
            } else if (c == '-' || is_digit(c)) {
                Number ignored;
                if (!number(ignored, false)) return false;
            } else {
                return peek_error(kExpectedValue);
            }
            // After a value: close what ends here, then go on after a comma or finish.
            for (;;) {
                // Nothing is open any more, so the skipped value is complete. The comma or brace
                // after it is left for object().
                if (stack_.empty()) return true;
                const char closing = stack_.back();
                c = ws();
                if (c == closing) {
                    ++i_;
                    stack_.pop_back();
                    // The container just closed is itself a finished value in the one around it,
                    // so the same check runs again; this is how ]} closes two levels.
                    continue;
                }
                if (c == ',') {
                    ++i_;
                    const int d = ws();
                    if (d == closing) return peek_error(kTrailingComma);
                    if (d < 0) return peek_error(kEofValue);
                    if (closing == '}' && !member_key()) return false;
                    // Leaves only the inner loop; the outer one reads the value after the comma.
                    break;
                }
                if (c < 0) return peek_error(closing == ']' ? kEofList : kEofObject);
                return peek_error(closing == ']' ? kExpectedListCommaOrEnd
                                                 : kExpectedObjectCommaOrEnd);
            }
        }
    }

    // A key and its colon inside a skipped object.
    bool member_key() {
        if (ws() != '"') return peek_error(kKeyMustBeString);
        ++i_;
        std::string_view ignored;
        // The key is checked but not compared, so repeated keys inside a skipped object pass.
        return string(ignored) && colon();
    }

    std::string_view s_;
    std::size_t n_;
    std::size_t i_ = 0;
    // Decoded text of the latest string that held an escape; views from string() may point into
    // it.
    std::string scratch_;
    std::string stack_;
    std::string message_;
    // Byte offset of the failure, kept apart from i_ because peek_error places it one byte
    // further.
    std::size_t at_ = 0;
};

}  // namespace

// Fills the record at out, which must be of the type that the spec's slots were made for. The
// error text is an own string, so it stays valid after the reader and the body are gone.
tl::expected<void, std::string> read_into(std::string_view body, const RecordSpec& spec,
                                          void* out) {
    Reader reader(body);
    if (!reader.top(spec, out)) return tl::unexpected(reader.failure());
    return {};
}

}  // namespace ostrel::strict_json
