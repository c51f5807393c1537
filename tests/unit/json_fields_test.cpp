#include "json/json_fields.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pairhub {
namespace {

using namespace std::string_literals;

// Put in the output before a call, to tell "left alone" from "emptied".
const std::string kUntouched = "<untouched>";

struct GetCase {
    std::string text;
    std::string key;
    bool complete;
    std::string output;  // kUntouched: the call must not write to it
};

void expect_get_string(const GetCase& c) {
    std::string output = kUntouched;
    EXPECT_EQ(json_get_string(c.text, c.key, output), c.complete)
        << "key " << c.key << " in " << c.text;
    EXPECT_EQ(output, c.output) << "key " << c.key << " in " << c.text;
}

TEST(JsonGetString, DecodesEscapesAndUnicodeEscapes) {
    const GetCase cases[] = {
        {R"({"v":"plain"})", "v", true, "plain"},
        {R"({"v":""})", "v", true, ""},
        {R"({"v":"a\"b\\c\/d"})", "v", true, "a\"b\\c/d"},
        {R"({"v":"\b\f\n\r\t"})", "v", true, "\b\f\n\r\t"},
        // An escape letter with no meaning gives the letter.
        {R"({"v":"\x\q\'\ "})", "v", true, "xq' "},
        {R"({"v":"a\u00e9b"})", "v", true,
         "a\xc3\xa9"
         "b"},
        {R"({"v":"\u00E9\u00e9"})", "v", true, "\xc3\xa9\xc3\xa9"},
        // The edges of the one-, two- and three-byte forms.
        {R"({"v":"\u0041\u007f\u0080\u07ff\u0800\uffff"})", "v", true,
         "A\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf"},
        {R"({"v":"\u0000"})", "v", true, "\0"s},
        {R"({"v":"a\u0000b"})", "v", true, "a\0b"s},
        // Digits that are not hexadecimal count as 0.
        {R"({"v":"\u00zz"})", "v", true, "\0"s},
        {R"({"v":"\u4g1x"})", "v", true, "\xe4\x80\x90"},
        // Surrogate pairs become one code point; lone surrogates are encoded as they are.
        {R"({"v":"\uD83D\uDE00"})", "v", true, "\xf0\x9f\x98\x80"},
        {R"({"v":"\ud83d\ude00!"})", "v", true, "\xf0\x9f\x98\x80!"},
        {R"({"v":"\uD800\uDC00\uDBFF\uDFFF"})", "v", true, "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
        {R"({"v":"\uD83D"})", "v", true, "\xed\xa0\xbd"},
        {R"({"v":"\uD83Dx"})", "v", true, "\xed\xa0\xbdx"},
        {R"({"v":"\uD83D\n"})", "v", true, "\xed\xa0\xbd\n"},
        {R"({"v":"\uD83D\u0041"})", "v", true,
         "\xed\xa0\xbd"
         "A"},
        {R"({"v":"\uD83D\uD83D\uDE00"})", "v", true, "\xed\xa0\xbd\xf0\x9f\x98\x80"},
        {R"({"v":"\uDE00\uD83D"})", "v", true, "\xed\xb8\x80\xed\xa0\xbd"},
        // Fewer than four bytes after the u before the end of the text: \u gives nothing.
        {R"({"v":"a\u4")", "v", true, "a4"},
        {R"({"v":"a\u4"})", "v", true, "a4"},
        {R"({"v":"\u")", "v", true, ""},
        // Four bytes are there, so the closing quote is taken as a digit and the string runs on.
        {R"({"v":"a\u12"})", "v", false, "a\xe1\x88\x80"},
        {R"({"v":"x\u00"}, "w":"y"})", "v", true, "x\0, "s},
        // A high surrogate followed by a \u whose digits take the closing quote still pairs.
        {R"({"v":"\uD83D\uDE0"})", "v", false, "\xf0\x9f\x98\x80}"},
        // Too few bytes left for a whole low escape: the high one stands alone and the cut
        // escape gives nothing.
        {R"({"v":"\uD83D\uDE0)", "v", false,
         "\xed\xa0\xbd"
         "DE0"},
        // Raw control bytes, NUL and bytes from 0x80 up are kept as they are.
        {"{\"v\":\"\x01\x1f\x7f\x80\xff\xc3\xa9\"}", "v", true, "\x01\x1f\x7f\x80\xff\xc3\xa9"},
        {"{\"v\":\"a\0b\"}"s, "v", true, "a\0b"s},
    };
    for (const GetCase& c : cases) {
        expect_get_string(c);
    }
}

TEST(JsonGetString, UnterminatedStringKeepsWhatWasDecodedAndFails) {
    const GetCase cases[] = {
        {R"({"v":"abc)", "v", false, "abc"},
        {R"({"v":")", "v", false, ""},
        {R"({"v":"ab\)", "v", false, "ab"},
        {R"({"v":"ab\")", "v", false, "ab\""},
        {R"({"v":"ab\\)", "v", false, "ab\\"},
        {R"({"v":"a\u00e9)", "v", false, "a\xc3\xa9"},
        {R"({"v":"\uD83D\uDE00)", "v", false, "\xf0\x9f\x98\x80"},
    };
    for (const GetCase& c : cases) {
        expect_get_string(c);
    }
}

TEST(JsonGetString, NonStringValueLeavesOutputUntouched) {
    const GetCase cases[] = {
        {R"({"client_id":5})", "client_id", false, kUntouched},
        {R"({"v":true})", "v", false, kUntouched},
        {R"({"v":null})", "v", false, kUntouched},
        {R"({"v":-1.5e3})", "v", false, kUntouched},
        {R"({"v":{"v":"inner"}})", "v", false, kUntouched},
        {R"({"v":["x"]})", "v", false, kUntouched},
        {R"({"v":'single'})", "v", false, kUntouched},
    };
    for (const GetCase& c : cases) {
        expect_get_string(c);
    }
}

TEST(JsonGetString, FindsOnlyKeysOfTheTopLevelObject) {
    const GetCase cases[] = {
        // A value that spells a key is not a key.
        {R"({"client_id":"type","type":"join"})", "type", true, "join"},
        {R"({"client_id":"type","type":"join"})", "client_id", true, "type"},
        {R"({"a":"\"type\":\"fake\"","type":"real"})", "type", true, "real"},
        {R"({"a":"\"type\":\"fake\""})", "type", false, kUntouched},
        {R"({"type":"join","stream_id":"password","password":"secret"})", "password", true,
         "secret"},
        {R"({"stream_id":"password"})", "password", false, kUntouched},
        {R"({"stream_id":"password", "x":"y"})", "password", false, kUntouched},
        // A value ending in an escaped backslash ends at the next quote.
        {R"({"a":"x\\","type":"real"})", "type", true, "real"},
        // A quote taken as a \u digit does not end the value, so "type" below sits inside it.
        {R"({"a":"\u12"}, "type":"fake"})", "type", false, kUntouched},
        // An escaped quote does not end a value either.
        {R"({"a":"x\","v":"y"})", "v", false, kUntouched},
        // Nested objects and arrays are stepped over, with their strings.
        {R"({"outer":{"type":"inner"},"type":"top"})", "type", true, "top"},
        {R"({"outer":{"type":"inner"}})", "type", false, kUntouched},
        {R"({"outer":{"deeper":{"type":"x"}},"type":"top"})", "type", true, "top"},
        {R"({"list":["type",{"type":"x"}],"type":"top"})", "type", true, "top"},
        {R"({"list":["type","x"]})", "type", false, kUntouched},
        {R"({"a":1,{"type":"x"},"type":"top"})", "type", true, "top"},
        {R"({"list":[{"a":["]"]}, "}"],"type":"top"})", "type", true, "top"},
        {R"({"o":{"s":"}"},"type":"top"})", "type", true, "top"},
        {R"({"a":1,"n":null,"b":true,"type":"top"})", "type", true, "top"},
        // Nothing after the top-level object closes is a key.
        {R"({"a":1}, "type":"b")", "type", false, kUntouched},
        {R"({"type":"a"} {"type":"b"})", "type", true, "a"},
        // Only an object holds keys.
        {R"(["type","x"])", "type", false, kUntouched},
        {R"("type":"x")", "type", false, kUntouched},
        {R"(x{"type":"x"})", "type", false, kUntouched},
        {" \t\r\n{\"type\":\"x\"}", "type", true, "x"},
        {"", "type", false, kUntouched},
        {"{", "type", false, kUntouched},
        {R"({"type")", "type", false, kUntouched},
        {R"({"type":)", "type", false, kUntouched},
        {R"({"type": )", "type", false, kUntouched},
        {R"({"ty)", "type", false, kUntouched},
    };
    for (const GetCase& c : cases) {
        expect_get_string(c);
    }
}

TEST(JsonGetString, MatchesTheWholeKeyAndTheFirstOccurrenceDecides) {
    const GetCase cases[] = {
        {R"({"type" :  "join"})", "type", true, "join"},
        {"{\"type\"\t\r\n:\n \"join\"}", "type", true, "join"},
        {"{ \"type\":\"join\" }", "type", true, "join"},
        {R"({"type"-"join"})", "type", false, kUntouched},
        {R"({"type" "join"})", "type", false, kUntouched},
        {R"({"subtype":"x"})", "type", false, kUntouched},
        {R"({"subtype":"x","type":"y"})", "type", true, "y"},
        {R"({"type":"y","subtype":"x"})", "subtype", true, "x"},
        {R"({"types":"x"})", "type", false, kUntouched},
        {R"({"Type":"x"})", "type", false, kUntouched},
        {R"({"type":"a","type":"b"})", "type", true, "a"},
        {R"({"type":5,"type":"b"})", "type", false, kUntouched},
        // A key-position string that is not followed by a colon hides later keys of that name.
        {R"({"type"-"a","type":"b"})", "type", false, kUntouched},
        {R"({"type","type":"b"})", "type", false, kUntouched},
        {R"({"x"-"a","type":"b"})", "type", true, "b"},
        // Keys are raw bytes: escapes in a key are not decoded.
        {R"({"ty\u0070e":"x"})", "type", false, kUntouched},
        {R"({"ty\u0070e":"x"})", R"(ty\u0070e)", true, "x"},
        {R"({"":"e"})", "", true, "e"},
    };
    for (const GetCase& c : cases) {
        expect_get_string(c);
    }
}

TEST(JsonFindValue, PointsAtTheFirstByteOfTheValue) {
    struct Case {
        std::string text;
        std::string key;
        std::optional<std::size_t> position;
    };
    const Case cases[] = {
        {R"({"type" :  "join"})", "type", 11}, {R"({"n": 5})", "n", 6},
        {R"({"a":"n","n":{}})", "n", 13},      {R"({"type":5,"type":"b"})", "type", 8},
        {R"({"n":)", "n", std::nullopt},       {"{\"n\": \t\r\n", "n", std::nullopt},
        {R"({"n"})", "n", std::nullopt},       {R"({"a":{"n":1}})", "n", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json_find_value(c.text, c.key), c.position) << c.text;
    }
}

TEST(JsonGetObject, ReturnsTheBalancedObjectWithBracesInsideStringsIgnored) {
    const GetCase cases[] = {
        {R"({"o":{"a":"b"}})", "o", true, R"({"a":"b"})"},
        {R"({"o" : {},"x":1})", "o", true, "{}"},
        {R"({"o":{"s":"}"},"x":1})", "o", true, R"({"s":"}"})"},
        {R"({"o":{"s":"{"}})", "o", true, R"({"s":"{"})"},
        {R"({"o":{"s":"\"}"}})", "o", true, R"({"s":"\"}"})"},
        {R"({"o":{"s":"\\"},"x":"}"})", "o", true, R"({"s":"\\"})"},
        {R"({"o":{"a":{"b":{}}},"z":2})", "o", true, R"({"a":{"b":{}}})"},
        {R"({"o":{"arr":[{"x":"]"}]}})", "o", true, R"({"arr":[{"x":"]"}]})"},
        // The closing quote of "s" is a \u digit, so the first } belongs to the string.
        {R"({"o":{"s":"\u12"}"}})", "o", true, R"({"s":"\u12"}"})"},
        {R"({"s":"\"o\":{}","o":{"k":1}})", "o", true, R"({"k":1})"},
        // Only the value's own braces must balance.
        {R"({"o":{"a":"b"})", "o", true, R"({"a":"b"})"},
        {R"({"o":{"a":{"b":1})", "o", false, kUntouched},
        {R"({"o":{"s":"}})", "o", false, kUntouched},
        {R"({"o":"{}"})", "o", false, kUntouched},
        {R"({"o":[{}]})", "o", false, kUntouched},
        {R"({"o":5})", "o", false, kUntouched},
        {R"({"x":{"o":{}}})", "o", false, kUntouched},
        {R"({"o":{"a":1},"o":{"b":2}})", "o", true, R"({"a":1})"},
        // Brackets nest as they do for key lookup: an object closed by a ] is none, and a }
        // inside an unclosed array does not end the object.
        {R"({"o":{],"password":""}})", "o", false, kUntouched},
        {R"({"o":{"a":[}]},"x":1})", "o", false, kUntouched},
    };
    for (const GetCase& c : cases) {
        std::string output = kUntouched;
        EXPECT_EQ(json_get_object(c.text, c.key, output), c.complete) << c.text;
        EXPECT_EQ(output, c.output) << c.text;
    }
}

TEST(JsonGetObject, NestedObjectTextIsReadLikeAMessage) {
    const std::string text =
        R"({"type":"t","users":{"password":"decoy","alice":{"password":"p\"w}"}},"password":"top"})";
    std::string users;
    ASSERT_TRUE(json_get_object(text, "users", users));
    std::string alice;
    ASSERT_TRUE(json_get_object(users, "alice", alice));
    EXPECT_EQ(alice, R"({"password":"p\"w}"})");
    std::string password;
    ASSERT_TRUE(json_get_string(alice, "password", password));
    EXPECT_EQ(password, "p\"w}");
    ASSERT_TRUE(json_get_string(users, "password", password));
    EXPECT_EQ(password, "decoy");
    ASSERT_TRUE(json_get_string(text, "password", password));
    EXPECT_EQ(password, "top");
}

TEST(JsonEscape, EscapesQuoteBackslashAndControlBytesOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"\t\"\x01", R"(\t\"\u0001)"},
        {"\b\f\n\r", R"(\b\f\n\r)"},
        {"\\", R"(\\)"},
        {"\0"s, R"(\u0000)"},
        {"\x0b\x1f", R"(\u000b\u001f)"},
        {"/ \x7f", "/ \x7f"},
        {"\xc3\xa9\x80\xff", "\xc3\xa9\x80\xff"},
        {R"(\u0041)", R"(\\u0041)"},
    };
    for (const auto& [raw, escaped] : cases) {
        EXPECT_EQ(json_escape(raw), escaped);
    }
}

std::string all_bytes() {
    std::string bytes;
    for (int b = 0; b < 256; ++b) {
        bytes.push_back(static_cast<char>(b));
    }
    return bytes;
}

TEST(JsonEscape, EveryByteStringReadsBackUnchanged) {
    std::vector<std::string> cases = {
        "",
        all_bytes(),
        "\"",
        "\\",
        "ends with a backslash\\",
        "\\\"",
        "\"\"\"",
        R"(\u)",
        R"(\uD83D\uDE00)",
        R"(\u12")",
        "\xed\xa0\xbd",
        "\xf0\x9f\x98\x80",
        "\0\0\0"s,
        "}],{[:",
        R"(","type":"forged)",
    };
    for (int b = 0; b < 256; ++b) {
        cases.push_back(std::string(1, static_cast<char>(b)));
        cases.push_back("x" + std::string(1, static_cast<char>(b)) + "\\");
    }
    for (const std::string& raw : cases) {
        const std::string escaped = json_escape(raw);
        for (const char c : escaped) {
            ASSERT_GE(static_cast<unsigned char>(c), 0x20) << "raw control byte left in output";
        }
        const std::string text = "{\"k\":\"" + escaped + "\",\"after\":\"tail\"}";
        std::string decoded;
        EXPECT_TRUE(json_get_string(text, "k", decoded)) << text;
        EXPECT_EQ(decoded, raw) << text;
        std::string after;
        EXPECT_TRUE(json_get_string(text, "after", after)) << text;
        EXPECT_EQ(after, "tail") << text;
    }
}

TEST(MaskPassword, ReplacesExactlyTheBytesReadAsThePassword) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({"type":"join","password":"abc"})", R"({"type":"join","password":"***"})"},
        {"{ \"password\"\n:\t\"abc\" , \"x\":1}", "{ \"password\"\n:\t\"***\" , \"x\":1}"},
        {R"({"password":"","x":1})", R"({"password":"***","x":1})"},
        {R"({"password":"a\"b","x":"y"})", R"({"password":"***","x":"y"})"},
        // An escaped backslash at the end does not escape the closing quote.
        {R"({"password":"ab\\","stream_id":"s"})", R"({"password":"***","stream_id":"s"})"},
        // A quote taken as a \u digit is part of the password.
        {R"({"password":"ab\u12"}, "type":"join"})", R"({"password":"***"type":"join"})"},
        {R"({"password":"x\u12"})", R"({"password":"***")"},
        // Unterminated: masked to the end of the text.
        {R"({"type":"join","password":"abc)", R"({"type":"join","password":"***")"},
        {R"({"password":"abc\)", R"({"password":"***")"},
        {R"({"password":")", R"({"password":"***")"},
        // Keys named password only; values that spell it are left alone.
        {R"({"type":"join","stream_id":"password","password":"secret"})",
         R"({"type":"join","stream_id":"password","password":"***"})"},
        {R"({"stream_id":"password","x":"y"})", R"({"stream_id":"password","x":"y"})"},
        {R"({"note":"\"password\":\"x\"","password":"y"})",
         R"({"note":"\"password\":\"x\"","password":"***"})"},
        {R"({"password":"a","password":"b"})", R"({"password":"***","password":"***"})"},
        {R"({"password":null,"password":"x"})", R"({"password":null,"password":"***"})"},
        // Reading stops at a password key without a colon; masking goes on to the real one.
        {R"({"password","password":"x"})", R"({"password","password":"***"})"},
        // Nothing to mask.
        {R"({"type":"join"})", R"({"type":"join"})"},
        {R"({"password":5})", R"({"password":5})"},
        {R"({"password" "abc"})", R"({"password" "abc"})"},
        {R"({"passwords":"abc"})", R"({"passwords":"abc"})"},
        {R"("password":"abc")", R"("password":"abc")"},
        {"", ""},
        {"{\"password\":\"a\0b\",\"x\":\"\0\"}"s, "{\"password\":\"***\",\"x\":\"\0\"}"s},
    };
    for (const auto& [text, masked] : cases) {
        const std::string actual = mask_password(text);
        EXPECT_EQ(actual, masked) << text;
        EXPECT_EQ(mask_password(actual), actual) << "masking twice changes " << text;
        const std::optional<std::size_t> value = json_find_value(text, "password");
        if (value && text[*value] == '"') {
            std::string read_back;
            EXPECT_TRUE(json_get_string(actual, "password", read_back)) << text;
            EXPECT_EQ(read_back, "***") << text;
        }
    }
}

}  // namespace
}  // namespace pairhub
