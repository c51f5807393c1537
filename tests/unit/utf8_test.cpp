#include "app/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace pairhub {
namespace {

using namespace std::string_literals;

// The boundaries RFC 3629 draws: the shortest form only, no surrogates, nothing past U+10FFFF.
TEST(Utf8, ValidExactlyWhereTheStandardSays) {
    const struct {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain ascii, long enough for the eight-byte steps", true},
        {"\x00\x7f"s, true},
        {"\xc2\x80", true},          // U+0080, the first two-byte form
        {"\xdf\xbf", true},          // U+07FF
        {"\xe0\xa0\x80", true},      // U+0800
        {"\xed\x9f\xbf", true},      // U+D7FF, just below the surrogates
        {"\xee\x80\x80", true},      // U+E000, just above them
        {"\xef\xbf\xbf", true},      // U+FFFF
        {"\xf0\x90\x80\x80", true},  // U+10000
        {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF, the last
        {"caf\xc3\xa9 \xe6\xbc\xa2 \xf0\x9f\x98\x80", true},
        {"\x80", false},              // a continuation byte alone
        {"\xc0\xaf", false},          // overlong '/'
        {"\xc1\xbf", false},          // overlong
        {"\xe0\x9f\xbf", false},      // overlong three-byte form
        {"\xf0\x8f\xbf\xbf", false},  // overlong four-byte form
        {"\xed\xa0\x80", false},      // U+D800, what an escaped lone surrogate decodes to
        {"\xed\xbf\xbf", false},      // U+DFFF
        {"\xf4\x90\x80\x80", false},  // U+110000
        {"\xf5\x80\x80\x80", false},
        {"\xff", false},
        {"\xe2\x82", false},              // cut short at the end
        {"\xe2\x82x", false},             // cut short by another byte
        {"0123456789abcdef\xff", false},  // found after the eight-byte steps
        {"\xc3\xa9"
         "0123456789abcdef",
         true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
    }
}

TEST(Utf8, SequenceLengthIsZeroForWhatDoesNotStartOne) {
    EXPECT_EQ(utf8_sequence_length(""), 0u);
    EXPECT_EQ(utf8_sequence_length("a\xff"), 1u);
    EXPECT_EQ(utf8_sequence_length("\xc3\xa9x"), 2u);
    EXPECT_EQ(utf8_sequence_length("\xe6\xbc\xa2"), 3u);
    EXPECT_EQ(utf8_sequence_length("\xf0\x9f\x98\x80"), 4u);
    EXPECT_EQ(utf8_sequence_length("\xf0\x9f\x98"), 0u);
    EXPECT_EQ(utf8_sequence_length("\xa9"), 0u);
}

TEST(Utf8, CodePointOfEachLength) {
    EXPECT_EQ(utf8_code_point("A"), U'A');
    EXPECT_EQ(utf8_code_point("\xc2\x85"), U'\u0085');
    EXPECT_EQ(utf8_code_point("\xe2\x80\xae"), U'\u202e');
    EXPECT_EQ(utf8_code_point("\xf4\x8f\xbf\xbf"), U'\U0010ffff');
}

}  // namespace
}  // namespace pairhub
