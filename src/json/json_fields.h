#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pairhub {

// Field access on signaling messages without building a tree: the hub reads the few string
// fields it needs straight out of the text, and writes its own messages by concatenating literal
// pieces with escaped values.
//
// A key is found only where it is a key of the object the text holds (its top-level object):
// string values, nested objects and arrays are stepped over, so a client named "type" or a
// stream named "password" cannot stand in for the real field. The first such key wins. The
// credential table loader applies the same helpers to a nested object's text.

// Position of the first byte of the value of `key`, after the colon and any white space.
// Keys are compared as raw bytes, quotes excluded.
std::optional<std::size_t> json_find_value(std::string_view text, std::string_view key);

// True when the value of `key` is a complete string; `output` then holds it decoded. When the
// key is missing or its value is not a string, `output` is untouched; when the string runs to
// the end of the text, `output` holds what was decoded before the end and the result is false.
bool json_get_string(std::string_view text, std::string_view key, std::string& output);

// True when the value of `key` is an object whose brackets balance (brackets inside its strings
// do not count); `output` then holds the value's raw text from its opening to its closing brace.
bool json_get_object(std::string_view text, std::string_view key, std::string& output);

// The first position at or after `i` that is not JSON white space (space, tab, CR, LF).
std::size_t json_skip_white(std::string_view text, std::size_t i);

// Where the string whose opening quote is at `open` ends: the position after its closing quote,
// or nothing when it runs to the end of the text. Decodes it into `decoded` when not null.
std::optional<std::size_t> json_string_end(std::string_view text, std::size_t open,
                                           std::string* decoded);

// Where the object whose opening brace is at `open` ends: the position after its closing brace
// (brackets inside strings do not count, brackets of both kinds nest), or nothing when it does
// not close, or closes with a square bracket.
std::optional<std::size_t> json_object_end(std::string_view text, std::size_t open);

// The bytes escaped for use between the quotes of a JSON string. Bytes of 0x80 and above are
// copied as they are, so a value comes back unchanged whatever it holds (the credential table
// keeps ids this way).
std::string json_escape(std::string_view bytes);

// The same for a value that goes to a client inside a WebSocket text message, which must be
// valid UTF-8 or the client fails its connection: each byte that is not part of a valid UTF-8
// sequence becomes U+FFFD, written as the escape \ufffd.
std::string json_escape_text(std::string_view bytes);

// A copy of the text in which the value of each "password" key, quotes included, is replaced by
// "***": exactly the bytes json_get_string reads as the password, through the end of the text
// when the value has no closing quote.
std::string mask_password(std::string_view text);

}  // namespace pairhub
