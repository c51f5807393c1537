/*
 * Pins down hex_encode and hex_decode with fixed tables, then sends all 256 byte values through
 * both. The tables fix the nibble order, which a round trip alone would miss if both functions
 * swapped it the same way.
 */
#include "auth/hex.h"

#include <gtest/gtest.h>

#include <string>

namespace pairhub {
namespace {

using namespace std::string_literals;

TEST(Hex, EncodesLowerCaseHighNibbleFirst) {
    const struct {
        // Inputs containing a NUL need the s suffix: built from a plain literal, the string would
        // end at the first NUL.
        std::string bytes;
        std::string text;
    } cases[] = {
        {"", ""},
        {"\xab", "ab"},
        {"\x0f\xf0", "0ff0"},
        {"\0\x01\x7f\x80\xff"s, "00017f80ff"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex_encode(c.bytes), c.text);
    }
}

TEST(Hex, DecodesPairsAndToleratesWhatIsNotHex) {
    const struct {
        std::string text;
        std::string bytes;
    } cases[] = {
        {"", ""},
        {"ab", "\xab"},
        {"AB", "\xab"},
        {"aB", "\xab"},
        {"00ff", "\0\xff"s},
        // A final unpaired character is dropped.
        {"a", ""},
        {"abc", "\xab"},
        // A character outside the hex digits counts as a zero nibble.
        {"zz", "\0"s},
        {"g1", "\x01"},
        {"1g", "\x10"},
        {"--ab", "\0\xab"s},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex_decode(c.text), c.bytes) << "text \"" << c.text << '"';
    }
}

TEST(Hex, EveryByteRoundTrips) {
    std::string bytes;
    // The counter is an int because an 8-bit one could never reach 256 and the loop would not end.
    for (int i = 0; i < 256; ++i) {
        bytes.push_back(static_cast<char>(i));
    }
    const std::string text = hex_encode(bytes);
    EXPECT_EQ(hex_decode(text), bytes);
    // Upper-case text decodes to the same bytes.
    std::string upper = text;
    for (char& c : upper) {
        // Digits have no case, so only a to f are shifted.
        if (c >= 'a' && c <= 'f') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    EXPECT_EQ(hex_decode(upper), bytes);
}

}  // namespace
}  // namespace pairhub
