#include <gtest/gtest.h>

#include "support/signaling_client.h"

namespace pairhub::test {
namespace {

class Relay : public OverEachTransport {};
class Envelope : public OverEachTransport {};

struct RelayCase {
    std::string from;    // the connection it is sent through
    std::string sender;  // the client it names
    std::string type;
    std::string text;
    std::vector<std::string> lines;   // logged after the receipt
    std::vector<std::string> copies;  // connections that get a copy, once per copy
    std::string logged = {};          // as the log shows the text, when that differs
};

RelayCase row(std::string from, std::string sender, std::string type, std::string text,
              std::vector<std::string> lines, std::vector<std::string> copies) {
    return {std::move(from), std::move(sender), std::move(type),
            std::move(text), std::move(lines),  std::move(copies)};
}

// The case with the text as the log shows it: the log doubles every backslash of the text.
RelayCase logged_as(RelayCase c, std::string logged) {
    c.logged = std::move(logged);
    return c;
}

// Every type but "input" is logged on receipt.
std::vector<std::string> expected_log(const RelayCase& c) {
    return c.type == "input"
               ? c.lines
               : receipt(c.type, c.sender, c.logged.empty() ? c.text : c.logged, c.lines);
}

Deliveries copies_of(const RelayCase& c) {
    Deliveries deliveries;
    for (const std::string& to : c.copies) {
        deliveries.emplace_back(to, c.text);
    }
    return deliveries;
}

// Stream "s" has B, Z9 and a on connections of their own and a0 and é sharing one; x is alone in
// stream "t". A broadcast reaches every other member, a member sharing the sender's connection
// included; a directed message its one target; and every copy is the text as sent.
TEST_P(Relay, EachMessageReachesExactlyItsRecipientsByteForByte) {
    SignalingClient& b = member("B", "s");
    SignalingClient& z9 = member("Z9", "s");
    SignalingClient& a = member("a", "s");
    SignalingClient& pair = member("a0", "s");
    ASSERT_TRUE(pair.join("é", "s"));
    SignalingClient& x = member("x", "t");
    log.through(x);
    const Seats seats = {{"B", {&b, "B", "s"}},
                         {"Z9", {&z9, "Z9", "s"}},
                         {"a", {&a, "a", "s"}},
                         {"pair", {&pair, "a0", "s"}},
                         {"x", {&x, "x", "t"}}};
    const std::vector<std::string> others_of_a = {"B", "Z9", "pair", "pair"};

    const RelayCase cases[] = {
        // To the whole stream: no `to`, an empty one, one that is not a string, or one that only
        // appears inside a nested object or a string value.
        row("a", "a", "offer", R"({"type":"offer","client_id":"a","stream_id":"s","sdp":"v=0"})",
            {}, others_of_a),
        row("a", "a", "answer", R"({"type":"answer","client_id":"a","stream_id":"s","to":""})", {},
            others_of_a),
        row("a", "a", "ice-candidate",
            R"({"type":"ice-candidate","client_id":"a","stream_id":"s","to":7})", {}, others_of_a),
        row("a", "a", "set_quality",
            R"({"type":"set_quality","client_id":"a","stream_id":"s","params":{"to":"B"}})", {},
            others_of_a),
        logged_as(row("a", "a", "offer",
                      R"({"note":"\"to\":\"B\"","type":"offer","client_id":"a","stream_id":"s"})",
                      {}, others_of_a),
                  R"({"note":"\\"to\\":\\"B\\"","type":"offer","client_id":"a","stream_id":"s"})"),
        row("a", "a", "input", R"({"type":"input","client_id":"a","stream_id":"s","dx":3})", {},
            others_of_a),
        row("a", "a", "publishing", R"({"type":"publishing","client_id":"a","stream_id":"s"})", {},
            others_of_a),
        // Nested objects, braces and quotes inside strings, escapes and raw UTF-8.
        logged_as(row("a", "a", "answer",
                      R"({"type":"answer","client_id":"a","stream_id":"s","sdp":{"m":[{"c":"}"},)"
                      R"({"d":{"e":"{\"}"}}]},"esc":"\" \\ \/ \u00e9 \ud83d\ude00 \b","raw":"é"})",
                      {}, others_of_a),
                  R"({"type":"answer","client_id":"a","stream_id":"s","sdp":{"m":[{"c":"}"},)"
                  R"({"d":{"e":"{\\"}"}}]},"esc":"\\" \\\\ \\/ \\u00e9 \\ud83d\\ude00 \\b",)"
                  R"("raw":"é"})"),
        // From a member that shares its connection: the other member there gets its copy.
        row("pair", "é", "offer", R"({"type":"offer","client_id":"é","stream_id":"s"})", {},
            {"B", "Z9", "a", "pair"}),
        // Alone in its stream: nobody.
        row("x", "x", "offer", R"({"type":"offer","client_id":"x","stream_id":"t"})", {}, {}),
        // Directed, to another member, to one sharing a connection, or to the sender itself.
        row("a", "a", "offer", R"({"type":"offer","client_id":"a","stream_id":"s","to":"B"})",
            {"directed offer to B"}, {"B"}),
        row("B", "B", "answer", R"({"type":"answer","to":"é","client_id":"B","stream_id":"s"})",
            {"directed answer to é"}, {"pair"}),
        row("a", "a", "ice-candidate",
            R"({"type":"ice-candidate","client_id":"a","stream_id":"s","to":"a"})",
            {"directed ice-candidate to a"}, {"a"}),
        row("Z9", "Z9", "set_quality",
            R"({"type":"set_quality","client_id":"Z9","stream_id":"s","to":"a","q":"low"})",
            {"directed set_quality to a"}, {"a"}),
        row("B", "B", "publishing",
            R"({"type":"publishing","client_id":"B","stream_id":"s","to":"a"})",
            {"directed publishing to a"}, {"a"}),
        // Input is not logged, neither on receipt nor when directed.
        row("a", "a", "input",
            R"({"type":"input","client_id":"a","stream_id":"s","to":"Z9","k":1})", {}, {"Z9"}),
        // Keys of nested objects are not the envelope's.
        row("a", "a", "offer",
            R"({"type":"offer","meta":{"client_id":"B","stream_id":"t"},"client_id":"a",)"
            R"("stream_id":"s","to":"B"})",
            {"directed offer to B"}, {"B"}),
        // Escaped envelope values are decoded; the copy keeps the escapes.
        logged_as(
            row("a", "a", "offer",
                R"({"type":"offer","client_id":"\u0061","stream_id":"\u0073","to":"\u005a9"})",
                {"directed offer to Z9"}, {"Z9"}),
            R"({"type":"offer","client_id":"\\u0061","stream_id":"\\u0073","to":"\\u005a9"})"),
        // One WebSocket message is one message, whatever follows the object.
        row("a", "a", "offer",
            R"({"type":"offer","client_id":"a","stream_id":"s","to":"Z9"} {"type":"answer","to":"B"})",
            {"directed offer to Z9"}, {"Z9"}),
    };
    for (const RelayCase& c : cases) {
        SCOPED_TRACE(c.text);
        expect_step(log, seats, c.from, c.text, expected_log(c), copies_of(c));
    }

    // Whitespace anywhere between the tokens; the log shows the control bytes escaped.
    const std::string spaced =
        "{ \"type\" :\t\"offer\" ,\n \"client_id\" : \"a\",\r\n\"stream_id\":\"s\" , \"to\" : "
        "\"B\" }";
    expect_step(
        log, seats, "a", spaced,
        receipt("offer", "a",
                R"({ "type" :\t"offer" ,\n "client_id" : "a",\r\n"stream_id":"s" , "to" : "B" })",
                {"directed offer to B"}),
        {{"B", spaced}});
}

// A message is dropped, with a line saying why, when its sender is not a member of the stream on
// this connection or its target is not in the stream. Nobody receives anything.
TEST_P(Relay, DroppedMessagesSayWhyAndReachNobody) {
    SignalingClient& a = member("a", "s");
    SignalingClient& b = member("b", "s");
    SignalingClient& p = member("p", "s", "publisher", true);
    SignalingClient& x = member("x", "t", "publisher", true);
    SignalingClient& fresh = connect();
    const Seats seats = {{"a", {&a, "a", "s"}},
                         {"b", {&b, "b", "s"}},
                         {"p", {&p, "p", "s"}},
                         {"x", {&x, "x", "t"}},
                         {"fresh", {&fresh, "", ""}}};

    const RelayCase cases[] = {
        // Senders: unknown to the hub, named by nobody, joined through another connection (or
        // through none), or a member of another stream.
        row("a", "ghost", "offer",
            R"({"type":"offer","client_id":"ghost","stream_id":"s","to":"b"})",
            {"drop offer: sender ghost is not a member of stream s"}, {}),
        row("a", "unknown", "answer", R"({"type":"answer","stream_id":"s"})",
            {"drop answer: sender unknown is not a member of stream s"}, {}),
        row("b", "a", "ice-candidate",
            R"({"type":"ice-candidate","client_id":"a","stream_id":"s","to":"b"})",
            {"drop ice-candidate: sender a is not a member of stream s"}, {}),
        row("fresh", "b", "offer", R"({"type":"offer","client_id":"b","stream_id":"s"})",
            {"drop offer: sender b is not a member of stream s"}, {}),
        row("a", "a", "offer", R"({"type":"offer","client_id":"a","stream_id":"t"})",
            {"drop offer: sender a is not a member of stream t"}, {}),
        row("a", "a", "set_quality", R"({"type":"set_quality","client_id":"a"})",
            {"drop set_quality: sender a is not a member of stream default"}, {}),
        row("b", "a", "publishing", R"({"type":"publishing","client_id":"a","stream_id":"s"})",
            {"drop publishing: sender a is not a member of stream s"}, {}),
        row("p", "p", "publishing",
            R"({"type":"publishing","client_id":"p","stream_id":"s","to":"x"})",
            {"drop publishing: target x is not in stream s"}, {}),
        // Targets: nobody, or a member of another stream.
        row("a", "a", "offer", R"({"type":"offer","client_id":"a","stream_id":"s","to":"nobody"})",
            {"drop offer: target nobody is not in stream s"}, {}),
        row("a", "a", "answer", R"({"type":"answer","client_id":"a","stream_id":"s","to":"x"})",
            {"drop answer: target x is not in stream s"}, {}),
        // Input is not logged on receipt, but its drops are.
        row("a", "a", "input", R"({"type":"input","client_id":"a","stream_id":"s","to":"nobody"})",
            {"drop input: target nobody is not in stream s"}, {}),
        row("a", "ghost", "input", R"({"type":"input","client_id":"ghost","stream_id":"s"})",
            {"drop input: sender ghost is not a member of stream s"}, {}),
        row("b", "a", "input", R"({"type":"input","client_id":"a","stream_id":"s","to":"b"})",
            {"drop input: sender a is not a member of stream s"}, {}),
        // "ready" is checked the same way, whether or not the stream's publisher is online.
        row("a", "ghost", "ready", R"({"type":"ready","client_id":"ghost","stream_id":"s"})",
            {"drop ready: sender ghost is not a member of stream s"}, {}),
        row("b", "a", "ready", R"({"type":"ready","client_id":"a","stream_id":"s","to":"p"})",
            {"drop ready: sender a is not a member of stream s"}, {}),
        row("b", "a", "ready", R"({"type":"ready","client_id":"a","stream_id":"nopublisher"})",
            {"drop ready: sender a is not a member of stream nopublisher"}, {}),
        row("a", "a", "ready", R"({"type":"ready","client_id":"a","stream_id":"t"})",
            {"drop ready: sender a is not a member of stream t"}, {}),
        row("a", "a", "ready", R"({"type":"ready","client_id":"a","stream_id":"s","to":"nobody"})",
            {"drop ready: target nobody is not in stream s"}, {}),
        row("a", "a", "ready", R"({"type":"ready","client_id":"a","stream_id":"s","to":"x"})",
            {"drop ready: target x is not in stream s"}, {}),
    };
    for (const RelayCase& c : cases) {
        SCOPED_TRACE(c.text);
        expect_step(log, seats, c.from, c.text, expected_log(c), copies_of(c));
    }
}

// The three envelope fields: a message without a string type is dropped without a line; the
// sender defaults to "unknown" and the stream to "default" (an empty stream stays empty); keys are
// only those of the message object itself.
TEST_P(Envelope, DefaultsAndWhatCountsAsAType) {
    SignalingClient& c = member("c0", "quiet");
    struct Case {
        std::string text;
        std::vector<std::string> log;
        std::string reply;  // empty for none
    };
    const auto unknown = [](std::string type, std::string client, std::string text) {
        return receipt(type, client, text, {"unknown message type: " + type});
    };
    const auto joined = [](std::string client, std::string stream, std::string text) {
        return receipt("join", client, text,
                       {"client " + client + " joined stream " + stream + " as viewer"});
    };
    const Case cases[] = {
        // No type: not a word.
        {R"({"client_id":"a","stream_id":"s","sdp":"x"})", {}, ""},
        {R"({"type":5,"client_id":"a"})", {}, ""},
        {R"({"type":null})", {}, ""},
        {R"({"type":"join)", {}, ""},
        {R"({"type"-"join"})", {}, ""},
        {R"({"subtype":"join"})", {}, ""},
        {R"({"meta":{"type":"join"},"client_id":"a"})", {}, ""},
        {R"({"note":"\"type\":\"join\"","client_id":"a"})", {}, ""},
        {R"(["type","join"])", {}, ""},
        {"hello", {}, ""},
        // Types the hub does not handle, "ping" among them.
        {R"({"type":"ping"})", unknown("ping", "unknown", R"({"type":"ping"})"), ""},
        {R"({"type":"","client_id":"a"})", unknown("", "a", R"({"type":"","client_id":"a"})"), ""},
        {R"({"type":"Offer","client_id":"a","stream_id":"s"})",
         unknown("Offer", "a", R"({"type":"Offer","client_id":"a","stream_id":"s"})"), ""},
        {R"({"type":"client-left","client_id":"a"})",
         unknown("client-left", "a", R"({"type":"client-left","client_id":"a"})"), ""},
        // Handled by type: no stream has a publisher yet.
        {R"({"type":"set_password","client_id":"a","stream_id":"s","password":"pw"})",
         receipt("set_password", "a",
                 R"({"type":"set_password","client_id":"a","stream_id":"s","password":"***"})",
                 {"a is not the publisher of stream s, set_password ignored"}),
         R"({"type":"password_failed","client_id":"a","stream_id":"s","reason":"not_publisher"})"},
        // Joins, to see which client and stream the envelope names.
        {R"({"client_id":"type","type":"join","stream_id":"s"})",
         joined("type", "s", R"({"client_id":"type","type":"join","stream_id":"s"})"),
         ack_text("type", "s", "", false)},
        {R"({"type":"join","stream_id":"s"})",
         joined("unknown", "s", R"({"type":"join","stream_id":"s"})"),
         ack_text("unknown", "s", "", false)},
        {R"({"type":"join","client_id":"","stream_id":"s"})",
         joined("unknown", "s", R"({"type":"join","client_id":"","stream_id":"s"})"),
         ack_text("unknown", "s", "", false)},
        {R"({"type":"join","client_id":5,"stream_id":"s"})",
         joined("unknown", "s", R"({"type":"join","client_id":5,"stream_id":"s"})"),
         ack_text("unknown", "s", "", false)},
        {R"({"type":"join","client_id":"c1"})",
         joined("c1", "default", R"({"type":"join","client_id":"c1"})"),
         ack_text("c1", "default", "", false)},
        {R"({"type":"join","client_id":"c2","stream_id":""})",
         joined("c2", "", R"({"type":"join","client_id":"c2","stream_id":""})"),
         ack_text("c2", "", "", false)},
        {R"({"type":"join","client_id":"c3","stream_id":null})",
         joined("c3", "default", R"({"type":"join","client_id":"c3","stream_id":null})"),
         ack_text("c3", "default", "", false)},
        {R"({"type" :  "join" , "client_id" : "c4"})",
         joined("c4", "default", R"({"type" :  "join" , "client_id" : "c4"})"),
         ack_text("c4", "default", "", false)},
        {R"({"type":"join","client_id":"c5","stream_id":"s","x":{"client_id":"i","stream_id":"i"}})",
         joined(
             "c5", "s",
             R"({"type":"join","client_id":"c5","stream_id":"s","x":{"client_id":"i","stream_id":"i"}})"),
         ack_text("c5", "s", "", false)},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        ASSERT_TRUE(c.send(k.text));
        EXPECT_EQ(log.through(c), k.log);
        if (!k.reply.empty()) {
            EXPECT_EQ(c.next().value_or("(nothing)"), k.reply);
        }
        EXPECT_TRUE(c.receives_nothing_more("c0", "quiet"));
    }

    // Without a stream id a message is about "default": c1, c3 and c4 are members there.
    SignalingClient& d = member("d", "default");
    const Seats seats = {{"c", {&c, "c0", "quiet"}}, {"d", {&d, "d", "default"}}};
    const std::string offer = R"({"type":"offer","client_id":"d"})";
    expect_step(log, seats, "d", offer, receipt("offer", "d", offer),
                {{"c", offer}, {"c", offer}, {"c", offer}});
    // The empty stream is a stream of its own.
    const std::string to_empty = R"({"type":"offer","client_id":"c2","stream_id":"","to":"c4"})";
    expect_step(log, seats, "c", to_empty,
                receipt("offer", "c2", to_empty, {"drop offer: target c4 is not in stream "}), {});
}

// A log line shows at most 4096 bytes of a client's message (its password masked) and then the
// message's full length, and at most 256 bytes of any id or type, then its length: one message
// adds a bounded number of bytes to the log, whatever its size. The relayed copy is whole.
TEST_P(Envelope, LogLinesQuoteABoundedPrefixOfWhatAClientSent) {
    SignalingClient& a = member("a", "s");
    SignalingClient& b = member("b", "s");
    const std::string big(1u << 20, 'x');
    const std::string long_id(300, 'i');
    const auto cut = [](const std::string& text, std::size_t limit) {
        return text.size() <= limit
                   ? text
                   : text.substr(0, limit) + "... (" + std::to_string(text.size()) + " bytes)";
    };
    struct Case {
        std::string text;
        std::vector<std::string> lines;
        bool relayed;
    };
    const std::string offer =
        R"({"type":"offer","client_id":"a","stream_id":"s","password":"hunter2","sdp":")" + big +
        R"("})";
    const std::string masked =
        R"({"type":"offer","client_id":"a","stream_id":"s","password":"***","sdp":")" + big +
        R"("})";
    const std::string from_long_id =
        R"({"type":"answer","client_id":")" + long_id + R"(","stream_id":")" + long_id + R"("})";
    const std::string long_type = R"({"type":")" + long_id + R"(","client_id":"a"})";
    const std::string to_long_id =
        R"({"type":"input","client_id":"a","stream_id":"s","to":")" + long_id + R"("})";
    const Case cases[] = {
        {offer,
         // The length is the message's, not that of its masked form.
         {"received offer from a",
          "  " + masked.substr(0, 4096) + "... (" + std::to_string(offer.size()) + " bytes)"},
         true},
        {from_long_id,
         {"received answer from " + cut(long_id, 256), "  " + from_long_id,
          "drop answer: sender " + cut(long_id, 256) + " is not a member of stream " +
              cut(long_id, 256)},
         false},
        {long_type,
         {"received " + cut(long_id, 256) + " from a", "  " + long_type,
          "unknown message type: " + cut(long_id, 256)},
         false},
        {to_long_id, {"drop input: target " + cut(long_id, 256) + " is not in stream s"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        ASSERT_TRUE(a.send(c.text));
        EXPECT_EQ(log.through(a), c.lines);
        if (c.relayed) {
            EXPECT_EQ(b.next(5s).value_or("(nothing)"), c.text);
        }
        EXPECT_TRUE(b.receives_nothing_more("b", "s"));
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, Relay, ::testing::Values(Transport::plain, Transport::tls),
                         transport_name);
INSTANTIATE_TEST_SUITE_P(Transports, Envelope, ::testing::Values(Transport::plain, Transport::tls),
                         transport_name);

}  // namespace
}  // namespace pairhub::test
