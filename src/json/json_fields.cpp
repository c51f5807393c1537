#include "json/json_fields.h"

#include <cstdint>

#include "app/utf8.h"

namespace pairhub {

namespace {

bool is_white(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::size_t skip_white(std::string_view text, std::size_t i) {
    while (i < text.size() && is_white(text[i])) {
        ++i;
    }
    return i;
}

// Four bytes as hexadecimal digits; a byte that is not a digit counts as 0.
std::uint32_t hex4(std::string_view text, std::size_t i) {
    std::uint32_t value = 0;
    for (std::size_t k = i; k < i + 4; ++k) {
        const char c = text[k];
        std::uint32_t digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<std::uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<std::uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<std::uint32_t>(c - 'A' + 10);
        }
        value = value * 16 + digit;
    }
    return value;
}

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

struct StringScan {
    bool closed;      // a closing quote ended the string
    std::size_t end;  // the byte after the closing quote, or the end of the text
};

// Reads the string whose opening quote is at `open`, decoding into `out` when it is not null.
// This one routine decides where every string ends, for reading values, for stepping over them
// while looking for keys and for masking: the three can never disagree about which bytes belong
// to a string (a quote consumed by a \u escape, for one, never ends it).
StringScan scan_string(std::string_view text, std::size_t open, std::string* out) {
    const std::size_t n = text.size();
    std::size_t i = open + 1;
    while (i < n) {
        const char c = text[i];
        if (c == '"') {
            return {true, i + 1};
        }
        if (c != '\\') {
            if (out != nullptr) {
                out->push_back(c);
            }
            ++i;
            continue;
        }
        if (i + 1 >= n) {
            return {false, n};
        }
        const char e = text[i + 1];
        if (e != 'u') {
            if (out != nullptr) {
                char decoded = e;
                switch (e) {
                    case 'b':
                        decoded = '\b';
                        break;
                    case 'f':
                        decoded = '\f';
                        break;
                    case 'n':
                        decoded = '\n';
                        break;
                    case 'r':
                        decoded = '\r';
                        break;
                    case 't':
                        decoded = '\t';
                        break;
                    default:
                        break;
                }
                out->push_back(decoded);
            }
            i += 2;
            continue;
        }
        // \u: fewer than four bytes left, and the escape gives nothing.
        if (n - (i + 2) < 4) {
            i += 2;
            continue;
        }
        std::uint32_t cp = hex4(text, i + 2);
        std::size_t next = i + 6;
        if (cp >= 0xD800 && cp <= 0xDBFF && n - next >= 6 && text[next] == '\\' &&
            text[next + 1] == 'u') {
            const std::uint32_t low = hex4(text, next + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = (cp - 0xD800) * 0x400 + (low - 0xDC00) + 0x10000;
                next += 6;
            }
        }
        if (out != nullptr) {
            append_utf8(*out, cp);
        }
        i = next;
    }
    return {false, n};
}

// Calls visit(key, value_position) for each key of the text's top-level object, in order, until
// visit returns false. A key-like string that is not followed by a colon is reported with
// value_position npos. Values (strings, nested objects and arrays, bare words) are stepped over.
template <class Visit>
void for_each_key(std::string_view text, Visit visit) {
    const std::size_t n = text.size();
    std::size_t i = skip_white(text, 0);
    if (i >= n || text[i] != '{') {
        return;
    }
    ++i;
    int depth = 1;  // containers open, the top-level object included
    bool expect_key = true;
    while (i < n) {
        const char c = text[i];
        if (c == '"') {
            const StringScan s = scan_string(text, i, nullptr);
            if (depth == 1 && expect_key) {
                expect_key = false;
                if (!s.closed) {
                    return;
                }
                const std::string_view key = text.substr(i + 1, s.end - i - 2);
                const std::size_t colon = skip_white(text, s.end);
                if (colon >= n || text[colon] != ':') {
                    if (!visit(key, std::string_view::npos)) {
                        return;
                    }
                    i = colon;
                    continue;
                }
                const std::size_t value = skip_white(text, colon + 1);
                if (value >= n) {
                    visit(key, std::string_view::npos);
                    return;
                }
                if (!visit(key, value)) {
                    return;
                }
                i = value;
                continue;
            }
            i = s.end;
            continue;
        }
        if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (--depth == 0) {
                return;
            }
        } else if (c == ',' && depth == 1) {
            expect_key = true;
        }
        ++i;
    }
}

}  // namespace

std::optional<std::size_t> json_find_value(std::string_view text, std::string_view key) {
    std::optional<std::size_t> found;
    for_each_key(text, [&](std::string_view k, std::size_t value) {
        if (k != key) {
            return true;
        }
        // The first key of that name decides, even when it has no usable value.
        if (value != std::string_view::npos) {
            found = value;
        }
        return false;
    });
    return found;
}

bool json_get_string(std::string_view text, std::string_view key, std::string& output) {
    const std::optional<std::size_t> value = json_find_value(text, key);
    if (!value || text[*value] != '"') {
        return false;
    }
    output.clear();
    return scan_string(text, *value, &output).closed;
}

bool json_get_object(std::string_view text, std::string_view key, std::string& output) {
    const std::optional<std::size_t> value = json_find_value(text, key);
    if (!value || text[*value] != '{') {
        return false;
    }
    const std::optional<std::size_t> end = json_object_end(text, *value);
    if (!end) {
        return false;
    }
    output.assign(text.substr(*value, *end - *value));
    return true;
}

std::size_t json_skip_white(std::string_view text, std::size_t i) {
    return skip_white(text, i);
}

std::optional<std::size_t> json_string_end(std::string_view text, std::size_t open,
                                           std::string* decoded) {
    const StringScan s = scan_string(text, open, decoded);
    if (!s.closed) {
        return std::nullopt;
    }
    return s.end;
}

std::optional<std::size_t> json_object_end(std::string_view text, std::size_t open) {
    int depth = 0;
    std::size_t i = open;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            i = scan_string(text, i, nullptr).end;
            continue;
        }
        // Brackets of both kinds nest as they do for key lookup, so the two agree on where a
        // value ends; one closed by the wrong kind is not an object.
        if (c == '{' || c == '[') {
            ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
            if (c != '}') {
                return std::nullopt;
            }
            return i + 1;
        }
        ++i;
    }
    return std::nullopt;
}

std::string json_escape(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        switch (b) {
            case 0x08:
                out += "\\b";
                break;
            case 0x09:
                out += "\\t";
                break;
            case 0x0A:
                out += "\\n";
                break;
            case 0x0C:
                out += "\\f";
                break;
            case 0x0D:
                out += "\\r";
                break;
            case 0x22:
                out += "\\\"";
                break;
            case 0x5C:
                out += "\\\\";
                break;
            default:
                if (b < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[b >> 4]);
                    out.push_back(kHex[b & 0x0F]);
                } else {
                    out.push_back(c);
                }
        }
    }
    return out;
}

std::string json_escape_text(std::string_view bytes) {
    if (is_valid_utf8(bytes)) {
        return json_escape(bytes);
    }
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t length = utf8_sequence_length(bytes.substr(i));
        if (length == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        out += json_escape(bytes.substr(i, length));
        i += length;
    }
    return out;
}

std::string mask_password(std::string_view text) {
    std::string out;
    std::size_t copied = 0;  // bytes of `text` already handled
    for_each_key(text, [&](std::string_view key, std::size_t value) {
        if (key != "password" || value == std::string_view::npos || text[value] != '"') {
            return true;
        }
        const std::size_t end = scan_string(text, value, nullptr).end;
        out.append(text.substr(copied, value - copied));
        out += "\"***\"";
        copied = end;
        return true;
    });
    if (copied == 0) {
        return std::string(text);
    }
    out.append(text.substr(copied));
    return out;
}

}  // namespace pairhub
