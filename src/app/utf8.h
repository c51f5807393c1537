#pragma once

#include <cstddef>
#include <string_view>

namespace pairhub {

// UTF-8 as RFC 3629 defines it: no overlong forms, no encoded surrogates (U+D800 to U+DFFF),
// nothing above U+10FFFF. Whatever the server sends in a WebSocket text frame must be valid, or
// the receiving client fails the whole connection.

// The length of the valid sequence that `bytes` starts with (1 to 4), or 0 when the first byte
// does not start one, or the text ends before it is complete. Empty text: 0.
std::size_t utf8_sequence_length(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// The code point of one whole, valid sequence (as utf8_sequence_length measured it).
char32_t utf8_code_point(std::string_view sequence);

}  // namespace pairhub
