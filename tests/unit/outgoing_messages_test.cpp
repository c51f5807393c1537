/*
 * Pins down the JSON text the hub's message builders produce, in three passes. Plain ids are
 * compared with the exact text, which fixes member order and spacing. Awkward ids are then written
 * and read back through the JSON field readers, so escaping is judged by what a reader gets. Ids
 * that are not UTF-8 must still give valid UTF-8 messages, with replacement characters in the
 * fields.
 */
#include "hub/outgoing_messages.h"

#include <gtest/gtest.h>

#include <string>

#include "app/utf8.h"
#include "json/json_fields.h"

namespace pairhub {
namespace {

using namespace std::string_literals;

TEST(OutgoingMessages, PlainIdsGiveTheExactCompactText) {
    // The expected text is adjacent raw literals joined by the compiler, so the line split adds no
    // character. The two flags differ here and swap in the next call, so builders that mixed them
    // up would fail.
    EXPECT_EQ(ack_message("C", "S", "R", false, true),
              R"({"type":"ack","client_id":"C","message":"joined stream S","stream_id":"S",)"
              R"("role":"R","protected":false,"publisher_online":true})");
    EXPECT_EQ(ack_message("C", "S", "R", true, false),
              R"({"type":"ack","client_id":"C","message":"joined stream S","stream_id":"S",)"
              R"("role":"R","protected":true,"publisher_online":false})");
    EXPECT_EQ(auth_failed_message("C", "S", "R", "bad_request"),
              R"({"type":"auth_failed","client_id":"C","stream_id":"S","role":"R",)"
              R"("reason":"bad_request"})");
    EXPECT_EQ(client_left_message("C", "S"),
              R"({"type":"client-left","client_id":"C","stream_id":"S"})");
    EXPECT_EQ(password_set_message("C", "S", true),
              R"({"type":"password_set","client_id":"C","stream_id":"S","protected":true})");
    EXPECT_EQ(password_set_message("C", "S", false),
              R"({"type":"password_set","client_id":"C","stream_id":"S","protected":false})");
    EXPECT_EQ(password_failed_message("C", "S", "not_publisher"),
              R"({"type":"password_failed","client_id":"C","stream_id":"S",)"
              R"("reason":"not_publisher"})");
}

// Reads one string member back, unescaped. A missing key is reported with the whole message, and
// the test goes on, since gtest's ASSERT macros cannot be used in a function that returns a value.
std::string field(const std::string& text, const std::string& key) {
    std::string value;
    EXPECT_TRUE(json_get_string(text, key, value)) << key << " in " << text;
    return value;
}

// Ids that would break the message or forge a field if written unescaped.
TEST(OutgoingMessages, AnyIdReadsBackFromTheMessage) {
    // The s suffix keeps the bytes after the embedded NUL; a plain literal converted to
    // std::string would stop at it. The third id tries to close its string and add a second "type"
    // member.
    const std::string ids[] = {
        R"(quote" back\slash)",  "ctl\x01\n\x1f\0end"s,
        R"(","type":"forged)",   "\\",
        "\xc3\xa9 \xe6\xbc\xa2", "",
    };
    for (const std::string& id : ids) {
        // A different first letter for each argument keeps the three values distinct even for the
        // empty id, so a builder that swapped two of them is caught.
        const std::string client = "c" + id;
        const std::string stream = "s" + id;
        const std::string role = "r" + id;

        const std::string ack = ack_message(client, stream, role, true, false);
        EXPECT_EQ(field(ack, "type"), "ack");
        EXPECT_EQ(field(ack, "client_id"), client);
        EXPECT_EQ(field(ack, "message"), "joined stream " + stream);
        EXPECT_EQ(field(ack, "stream_id"), stream);
        EXPECT_EQ(field(ack, "role"), role);
        const auto is_protected = json_find_value(ack, "protected");
        // Stops the test here, because the next line dereferences the optional.
        ASSERT_TRUE(is_protected.has_value()) << ack;
        // json_find_value gives the offset where the value starts. The comma in the five
        // characters compared shows that the value ends there and another member follows.
        EXPECT_EQ(ack.compare(*is_protected, 5, "true,"), 0) << ack;
        const auto online = json_find_value(ack, "publisher_online");
        ASSERT_TRUE(online.has_value()) << ack;
        // Taken to the end of the text, so this also proves that the flag is the last member and
        // nothing follows the closing brace.
        EXPECT_EQ(ack.substr(*online), "false}");

        const std::string failed = auth_failed_message(client, stream, role, "bad_request");
        EXPECT_EQ(field(failed, "type"), "auth_failed");
        EXPECT_EQ(field(failed, "client_id"), client);
        EXPECT_EQ(field(failed, "stream_id"), stream);
        EXPECT_EQ(field(failed, "role"), role);
        EXPECT_EQ(field(failed, "reason"), "bad_request");
        EXPECT_EQ(failed.back(), '}');

        const std::string set = password_set_message(client, stream, false);
        EXPECT_EQ(field(set, "type"), "password_set");
        EXPECT_EQ(field(set, "client_id"), client);
        EXPECT_EQ(field(set, "stream_id"), stream);
        const auto set_protected = json_find_value(set, "protected");
        ASSERT_TRUE(set_protected.has_value()) << set;
        EXPECT_EQ(set.substr(*set_protected), "false}");

        const std::string refused = password_failed_message(client, stream, "bad_request");
        EXPECT_EQ(field(refused, "type"), "password_failed");
        EXPECT_EQ(field(refused, "client_id"), client);
        EXPECT_EQ(field(refused, "stream_id"), stream);
        EXPECT_EQ(field(refused, "reason"), "bad_request");
        EXPECT_EQ(refused.back(), '}');

        const std::string left = client_left_message(client, stream);
        EXPECT_EQ(field(left, "type"), "client-left");
        EXPECT_EQ(field(left, "client_id"), client);
        EXPECT_EQ(field(left, "stream_id"), stream);
        EXPECT_EQ(left.back(), '}');
    }
}

// Every message goes out in a text frame, which a client must reject unless it is UTF-8: bytes
// of an id that are not (a decoded lone surrogate, a stray byte) come back as U+FFFD, the rest
// unchanged.
TEST(OutgoingMessages, IdsThatAreNotUtf8BecomeReplacementCharacters) {
    // Each offending byte yields its own U+FFFD: the three bytes of the surrogate give three, the
    // overlong pair gives two. The literals are split before "b" because a hex escape would
    // otherwise take that letter as another digit.
    const struct {
        std::string id;
        std::string shown;
    } cases[] = {
        {"\xff", "\xef\xbf\xbd"},
        {"a\xed\xa0\x80"
         "b",
         "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"
         "b"},                                     // U+D800 as UTF-8
        {"\xc3\xa9\xc3", "\xc3\xa9\xef\xbf\xbd"},  // cut short
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},  // overlong
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const std::string messages[] = {
            ack_message(c.id, c.id, c.id, false, false),
            auth_failed_message(c.id, c.id, c.id, "bad_request"),
            password_set_message(c.id, c.id, true),
            password_failed_message(c.id, c.id, "not_publisher"),
            client_left_message(c.id, c.id),
        };
        for (const std::string& message : messages) {
            // Covers the whole text, including the role and the ack's "message", which are not
            // read back separately below.
            EXPECT_TRUE(is_valid_utf8(message)) << message;
            EXPECT_EQ(field(message, "client_id"), c.shown);
            EXPECT_EQ(field(message, "stream_id"), c.shown);
        }
    }
}

}  // namespace
}  // namespace pairhub
