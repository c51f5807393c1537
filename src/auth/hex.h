#pragma once

#include <string>
#include <string_view>

namespace pairhub {

// Lower-case hex text of the bytes, high nibble first.
std::string hex_encode(std::string_view bytes);

// Bytes of hex text, taken in pairs from the start. Never fails: a final unpaired character is
// ignored and a character that is not a hex digit (either case) counts as a zero nibble, so
// stored salts decode the same way whatever they hold.
std::string hex_decode(std::string_view text);

}  // namespace pairhub
