// libFuzzer target for the JSON field helpers. Besides memory errors (the target is built with
// AddressSanitizer and UndefinedBehaviorSanitizer) it traps when the helpers disagree with each
// other or with a separate reading of where a string ends: a decoded value that does not survive
// escaping, a masked text that differs from one rebuilt key by key, an object that is not
// self-delimiting.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "app/utf8.h"
#include "json/json_fields.h"

namespace {

using pairhub::json_escape;
using pairhub::json_escape_text;
using pairhub::json_find_value;
using pairhub::json_get_object;
using pairhub::json_get_string;
using pairhub::mask_password;

const std::string kUntouched = "\x01untouched\x02";

// The envelope keys, the keys single messages and the credential table read, and one key short
// enough for libFuzzer to make up.
constexpr std::string_view kKeys[] = {"type", "client_id", "stream_id", "password", "to",
                                      "path", "role",      "hash",      "salt",     "o"};

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "json_fields_fuzz: %s\n", what);
        __builtin_trap();
    }
}

bool is_white(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

struct StringRead {
    bool complete;
    std::string output;
};

StringRead read_string(std::string_view text, std::string_view key) {
    StringRead read{false, kUntouched};
    read.complete = json_get_string(text, key, read.output);
    return read;
}

StringRead read_object(std::string_view text, std::string_view key) {
    StringRead read{false, kUntouched};
    read.complete = json_get_object(text, key, read.output);
    return read;
}

bool same(const StringRead& a, const StringRead& b) {
    return a.complete == b.complete && a.output == b.output;
}

// Four bytes from `i` as hexadecimal digits, any other byte counting as 0.
std::uint32_t hex4(std::string_view text, std::size_t i) {
    std::uint32_t value = 0;
    for (std::size_t k = i; k < i + 4; ++k) {
        const char c = text[k];
        const char lower = static_cast<char>(c | 0x20);
        std::uint32_t digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<std::uint32_t>(c - '0');
        } else if (lower >= 'a' && lower <= 'f') {
            digit = static_cast<std::uint32_t>(lower - 'a' + 10);
        }
        value = value * 16 + digit;
    }
    return value;
}

struct StringEnd {
    bool closed;
    std::size_t end;  // the byte after the closing quote, or the end of the text
};

// Where the string opened at `open` ends, worked out apart from the helpers so that the masked
// text can be rebuilt and compared byte for byte.
StringEnd string_end(std::string_view text, std::size_t open) {
    const std::size_t n = text.size();
    std::size_t i = open + 1;
    while (i < n) {
        if (text[i] == '"') {
            return {true, i + 1};
        }
        if (text[i] != '\\') {
            ++i;
        } else if (i + 1 >= n) {
            return {false, n};
        } else if (text[i + 1] != 'u' || n - (i + 2) < 4) {
            i += 2;
        } else {
            std::size_t next = i + 6;
            const std::uint32_t high = hex4(text, i + 2);
            if (high >= 0xD800 && high <= 0xDBFF && n - next >= 6 && text[next] == '\\' &&
                text[next + 1] == 'u') {
                const std::uint32_t low = hex4(text, next + 2);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    next += 6;
                }
            }
            i = next;
        }
    }
    return {false, n};
}

// The byte after the brace that closes the object opened at `open`, counting brackets of both
// kinds outside strings only; none when the closing bracket is not a brace.
std::optional<std::size_t> object_end(std::string_view text, std::size_t open) {
    int depth = 0;
    std::size_t i = open;
    while (i < text.size()) {
        if (text[i] == '"') {
            i = string_end(text, i).end;
            continue;
        }
        if (text[i] == '{' || text[i] == '[') {
            ++depth;
        } else if ((text[i] == '}' || text[i] == ']') && --depth == 0) {
            if (text[i] != '}') {
                return std::nullopt;
            }
            return i + 1;
        }
        ++i;
    }
    return std::nullopt;
}

// Any byte string, escaped and put between quotes, reads back as itself, and the string ends
// exactly at the closing quote the escaped text was given.
void check_escape_round_trip(std::string_view bytes) {
    const std::string escaped = json_escape(bytes);
    for (const char c : escaped) {
        check(static_cast<unsigned char>(c) >= 0x20, "escaped text holds a control byte");
    }
    const std::string text = "{\"k\":\"" + escaped + "\",\"z\":\"1\"}";
    const StringRead k = read_string(text, "k");
    check(k.complete && k.output == bytes, "escaped bytes do not read back");
    const StringRead z = read_string(text, "z");
    check(z.complete && z.output == "1", "escaped value does not end at its closing quote");
}

// Escaped for a text frame, any byte string is valid UTF-8 and reads back as itself wherever the
// bytes are UTF-8, with U+FFFD for each byte that is not.
void check_text_escape(std::string_view bytes) {
    const std::string escaped = json_escape_text(bytes);
    const std::string text = "{\"k\":\"" + escaped + "\"}";
    check(pairhub::is_valid_utf8(text), "text escaped for a frame is not UTF-8");
    std::string expected;
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t length = pairhub::utf8_sequence_length(bytes.substr(i));
        expected +=
            length == 0 ? std::string("\xef\xbf\xbd") : std::string(bytes.substr(i, length));
        i += length == 0 ? 1 : length;
    }
    const StringRead k = read_string(text, "k");
    check(k.complete && k.output == expected, "text escaped for a frame does not read back");
}

void check_key(std::string_view text, std::string_view key, int depth) {
    const std::optional<std::size_t> value = json_find_value(text, key);
    if (value) {
        check(*value < text.size(), "value position past the end");
        check(!is_white(text[*value]), "value position on white space");
    }

    const StringRead string = read_string(text, key);
    if (!value || text[*value] != '"') {
        check(!string.complete && string.output == kUntouched,
              "missing or non-string value changed the output");
    } else {
        // A string reads the same wherever it stands, as long as the bytes from its opening
        // quote to the end of the text stay the same (a short \u near the end of the text
        // depends on where the text ends, so the tail is kept whole).
        const std::string moved = "{ \"k\" : " + std::string(text.substr(*value));
        check(same(read_string(moved, "k"), string), "string reads differently when moved");
        check(string.complete == string_end(text, *value).closed,
              "decoder and string end disagree about the closing quote");
        if (string.complete) {
            check_escape_round_trip(string.output);
        }
    }

    const StringRead object = read_object(text, key);
    if (!value || text[*value] != '{') {
        check(!object.complete && object.output == kUntouched,
              "missing or non-object value changed the output");
    } else if (!object.complete) {
        check(object.output == kUntouched, "unbalanced object changed the output");
        check(!object_end(text, *value), "balanced object not returned");
    } else {
        const std::string& o = object.output;
        check(object_end(text, *value) == *value + o.size(), "object ends at the wrong brace");
        check(o.size() >= 2 && o.front() == '{' && o.back() == '}', "object not in braces");
        check(text.substr(*value, o.size()) == o, "object is not the text at the value");
        // Every string inside a balanced object closes before its last brace, so nothing in it
        // depends on the bytes after the object: the object alone must read back the same.
        const std::string wrapped = "{\"o\":" + o;
        check(same(read_object(wrapped, "o"), object), "object is not self-delimiting");
        // The credential table loader reads fields of the object it gets back; a few levels
        // deep are enough to reach its nesting.
        if (depth < 4) {
            for (const std::string_view inner : kKeys) {
                check_key(o, inner, depth + 1);
            }
        }
    }
}

// Changes the last byte of the key whose value starts at `value`, so that the next key of the
// same name is the one found. The key stays a string of the same length, so nothing else moves.
void hide_key(std::string& text, std::size_t value) {
    std::size_t i = value;
    while (i > 0 && is_white(text[i - 1])) {
        --i;
    }
    check(i > 0 && text[i - 1] == ':', "value position not after a colon");
    --i;
    while (i > 0 && is_white(text[i - 1])) {
        --i;
    }
    check(i >= 2 && text[i - 1] == '"', "value position not after a quoted key");
    text[i - 2] ^= 0x20;
}

// A top-level "password" key that stops json_find_value without giving a value (no colon after
// it, or nothing after the colon), at or after `from`. Giving each candidate a colon and a value
// shows whether it is that key: only then is the value found right after the added colon.
std::optional<std::size_t> valueless_password_key(const std::string& text, std::size_t from) {
    constexpr std::string_view quoted = "\"password\"";
    for (std::size_t q = text.find(quoted, from); q != std::string::npos;
         q = text.find(quoted, q + 1)) {
        const std::size_t after = q + quoted.size();
        const std::string probe = text.substr(0, after) + ":0" + text.substr(after);
        if (json_find_value(probe, "password") == after + 1) {
            return q;
        }
    }
    return std::nullopt;
}

void check_mask(std::string_view text) {
    const std::string masked = mask_password(text);
    check(mask_password(masked) == masked, "masking twice changes the text");

    // Rebuild the masked text from every top-level password key in turn: each string value,
    // from its opening quote to where it ends, becomes "***".
    std::string expected;
    std::string hidden(text);
    std::size_t copied = 0;
    std::size_t search_from = 0;  // keys come in text order, so earlier bytes need no search
    for (std::size_t round = 0; round <= text.size(); ++round) {
        const std::optional<std::size_t> value = json_find_value(hidden, "password");
        if (!value) {
            // Such a key hides the later ones from json_get_string, not from masking.
            const std::optional<std::size_t> key = valueless_password_key(hidden, search_from);
            if (!key) {
                break;
            }
            hidden[*key + 8] ^= 0x20;
            search_from = *key + 1;
            continue;
        }
        check(*value >= copied, "a later password key found before an earlier one");
        if (hidden[*value] == '"') {
            if (round == 0) {
                const StringRead after = read_string(masked, "password");
                check(after.complete && after.output == "***", "password still readable");
            }
            expected.append(text.substr(copied, *value - copied));
            expected += "\"***\"";
            copied = string_end(hidden, *value).end;
        }
        hide_key(hidden, *value);
        search_from = *value;
    }
    expected.append(text.substr(copied));
    check(masked == expected, "masked text differs from the rebuilt one");

    // Masking replaces one string by another, so every other field reads as before.
    for (const std::string_view key : kKeys) {
        if (key == "password") {
            continue;
        }
        check(json_find_value(masked, key).has_value() == json_find_value(text, key).has_value(),
              "masking changed which keys exist");
        check(same(read_string(masked, key), read_string(text, key)),
              "masking changed another string field");
        // Brace counting and key finding part ways on mismatched brackets ({"o":{],...), so a
        // masked top-level value may sit inside what json_get_object returns; it still sees
        // the same strings, so only their bytes may differ.
        const StringRead object = read_object(text, key);
        const StringRead masked_object = read_object(masked, key);
        check(masked_object.complete == object.complete, "masking changed an object's end");
        if (object.output.find("password") == std::string::npos) {
            check(masked_object.output == object.output, "masking changed an object field");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const std::string_view key : kKeys) {
        check_key(text, key, 0);
    }
    check_mask(text);
    check_escape_round_trip(text);
    check_text_escape(text);
    return 0;
}
