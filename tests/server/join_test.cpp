#include <gtest/gtest.h>

#include "net/server_limits.h"
#include "support/signaling_client.h"

namespace pairhub::test {
namespace {

class Join : public OverEachTransport {};

std::string repeated(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

// Joins one after another to stream "cam", each through a connection of its own: the ack's
// exact bytes, the role as sent (only "publisher" makes a publisher) and whether a publisher is
// online after the join.
TEST_P(Join, TheAckReportsTheJoinAsRecorded) {
    struct Case {
        std::string text;
        std::string ack;
        std::string line;
    };
    const Case cases[] = {
        {R"({"type":"join","client_id":"v1","stream_id":"cam"})",
         R"({"type":"ack","client_id":"v1","message":"joined stream cam","stream_id":"cam","role":"viewer","protected":false,"publisher_online":false})",
         "client v1 joined stream cam as viewer"},
        {R"({"type":"join","client_id":"v2","stream_id":"cam","role":"Publisher"})",
         R"({"type":"ack","client_id":"v2","message":"joined stream cam","stream_id":"cam","role":"Publisher","protected":false,"publisher_online":false})",
         "client v2 joined stream cam as Publisher"},
        {R"({"type":"join","client_id":"v3","stream_id":"cam","role":""})",
         R"({"type":"ack","client_id":"v3","message":"joined stream cam","stream_id":"cam","role":"viewer","protected":false,"publisher_online":false})",
         "client v3 joined stream cam as viewer"},
        {R"({"type":"join","client_id":"v4","stream_id":"cam","role":7,"password":"ignored"})",
         R"({"type":"ack","client_id":"v4","message":"joined stream cam","stream_id":"cam","role":"viewer","protected":false,"publisher_online":false})",
         "client v4 joined stream cam as viewer"},
        {R"({"type":"join","client_id":"p1","stream_id":"cam","role":"publisher"})",
         R"({"type":"ack","client_id":"p1","message":"joined stream cam","stream_id":"cam","role":"publisher","protected":false,"publisher_online":true})",
         "client p1 joined stream cam as publisher"},
        {R"({"type":"join","client_id":"v5","stream_id":"cam"})",
         R"({"type":"ack","client_id":"v5","message":"joined stream cam","stream_id":"cam","role":"viewer","protected":false,"publisher_online":true})",
         "client v5 joined stream cam as viewer"},
        {R"({"type":"join","client_id":"p2","stream_id":"cam","role":"publisher"})",
         R"({"type":"ack","client_id":"p2","message":"joined stream cam","stream_id":"cam","role":"publisher","protected":false,"publisher_online":true})",
         "client p2 joined stream cam as publisher"},
        // Values are escaped in the ack; the log shows backslashes and control bytes escaped its
        // own way.
        {"{\"type\":\"join\",\"client_id\":\"q\\\"\\\\\\t\\u0001é\",\"stream_id\":\"c\\\"am\","
         "\"role\":\"x\\\"y\"}",
         R"({"type":"ack","client_id":"q\"\\\t\u0001é","message":"joined stream c\"am","stream_id":"c\"am","role":"x\"y","protected":false,"publisher_online":false})",
         R"(client q"\\\t\x01é joined stream c"am as x"y)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SignalingClient& client = connect();
        ASSERT_TRUE(client.send(c.text));
        EXPECT_EQ(client.next().value_or("(nothing)"), c.ack);
        EXPECT_EQ(without_receipts(log.through(client)), std::vector<std::string>{c.line});
    }
}

// A password longer than 256 bytes once decoded is refused, for a viewer and a publisher alike,
// without a line of its own and without making the client a member.
TEST_P(Join, PasswordsOfMoreThan256DecodedBytesAreRefused) {
    struct Case {
        std::string client;
        std::string role;
        std::string password;  // as written in the message
        bool admitted;
    };
    const Case cases[] = {
        {"x256", "viewer", repeated("x", 256), true},
        {"x257", "viewer", repeated("x", 257), false},
        {"p257", "publisher", repeated("x", 257), false},
        {"n256", "viewer", repeated("\\n", 256), true},
        {"n257", "viewer", repeated("\\n", 257), false},
        {"e256", "viewer", repeated("\\u00e9", 128), true},
        {"e257", "viewer", repeated("\\u00e9", 128) + "x", false},
        // Last: its password would protect the stream, but this server's table cannot be written.
        {"p256", "publisher", repeated("x", 256), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.client);
        SignalingClient& client = connect();
        const std::string text = R"({"type":"join","client_id":")" + c.client +
                                 R"(","stream_id":"s","role":")" + c.role + R"(","password":")" +
                                 c.password + R"("})";
        ASSERT_TRUE(client.send(text));
        // A refused publisher is not the stream's publisher either: it is online only once p256
        // has joined.
        const bool protects = c.client == "p256";
        const std::string expected = c.admitted ? ack_text(c.client, "s", c.role, protects, false)
                                                : R"({"type":"auth_failed","client_id":")" +
                                                      c.client + R"(","stream_id":"s","role":")" +
                                                      c.role + R"(","reason":"bad_request"})";
        EXPECT_EQ(client.next().value_or("(nothing)"), expected);
        const std::string masked = R"(  {"type":"join","client_id":")" + c.client +
                                   R"(","stream_id":"s","role":")" + c.role +
                                   R"(","password":"***"})";
        std::vector<std::string> lines = {"received join from " + c.client, masked};
        if (protects) {
            lines.push_back("failed to write credential table (cannot open temp file): " +
                            server.hub().credentials_path() + ".tmp");
            lines.push_back(
                "device s could not be protected: the credential table could not be saved");
        }
        if (c.admitted) {
            lines.push_back("client " + c.client + " joined stream s as " + c.role);
        }
        EXPECT_EQ(log.through(client), lines);

        // Only an admitted client may send as a member.
        const std::string offer =
            R"({"type":"offer","client_id":")" + c.client + R"(","stream_id":"s"})";
        ASSERT_TRUE(client.send(offer));
        lines = {"received offer from " + c.client, "  " + offer};
        if (!c.admitted) {
            lines.push_back("drop offer: sender " + c.client + " is not a member of stream s");
        }
        EXPECT_EQ(log.through(client), lines);
    }
}

// No password reaches the log: the value of every "password" key of the message object is
// masked, whatever the message type; nothing else is touched.
TEST_P(Join, PasswordsAreMaskedInTheLog) {
    SignalingClient& client = connect();
    struct Case {
        std::string text;
        std::string logged;
    };
    const Case cases[] = {
        {R"({"type":"join","client_id":"m1","stream_id":"s","password":"hunter2"})",
         R"({"type":"join","client_id":"m1","stream_id":"s","password":"***"})"},
        {R"({"password" : "hunter2" ,"type":"join","client_id":"m2","stream_id":"s"})",
         R"({"password" : "***" ,"type":"join","client_id":"m2","stream_id":"s"})"},
        {R"({"type":"join","client_id":"m3","stream_id":"s","password":"hun\"ter2\\"})",
         R"({"type":"join","client_id":"m3","stream_id":"s","password":"***"})"},
        {R"({"type":"join","client_id":"m4","stream_id":"s","password":"h\u0022unter2","x":1})",
         R"({"type":"join","client_id":"m4","stream_id":"s","password":"***","x":1})"},
        {R"({"type":"join","client_id":"m5","stream_id":"s","password":"hunter2","password":"hunter2"})",
         R"({"type":"join","client_id":"m5","stream_id":"s","password":"***","password":"***"})"},
        {R"({"type":"join","client_id":"m6","stream_id":"password","note":"password","password":"hunter2"})",
         R"({"type":"join","client_id":"m6","stream_id":"password","note":"password","password":"***"})"},
        {R"({"type":"join","client_id":"m7","stream_id":"s","password":12345})",
         R"({"type":"join","client_id":"m7","stream_id":"s","password":12345})"},
        {R"({"type":"join","client_id":"m8","stream_id":"s","meta":{"password":"not-read"}})",
         R"({"type":"join","client_id":"m8","stream_id":"s","meta":{"password":"not-read"}})"},
        {R"({"type":"join","client_id":"m9","stream_id":"s","password":"hunter2)",
         R"({"type":"join","client_id":"m9","stream_id":"s","password":"***")"},
        {R"({"type":"join","client_id":"m10","stream_id":"s","password":")" +
             repeated("hunter2", 40) + R"("})",
         R"({"type":"join","client_id":"m10","stream_id":"s","password":"***"})"},
        {R"({"type":"set_password","client_id":"m1","stream_id":"s","password":"hunter2"})",
         R"({"type":"set_password","client_id":"m1","stream_id":"s","password":"***"})"},
        {R"({"type":"offer","client_id":"m1","stream_id":"s","password":"hunter2"})",
         R"({"type":"offer","client_id":"m1","stream_id":"s","password":"***"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(client.send(c.text));
        const std::vector<std::string> lines = log.through(client);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[1], "  " + c.logged);
    }
    for (const std::string& line : server.log().messages()) {
        EXPECT_EQ(line.find("ter2"), std::string::npos) << line;
    }
}

// Ids and the role are kept, logged and sent back, so like the password each is refused past 256
// bytes once decoded, without a line of its own and without making the client a member.
TEST_P(Join, IdsAndRolesOfMoreThan256BytesAreRefused) {
    const std::string longest = repeated("x", 256);
    const std::string too_long = repeated("x", 257);
    struct Case {
        std::string client;
        std::string stream;
        std::string role;
        bool admitted;
    };
    const Case cases[] = {
        {longest, "s", "viewer", true},
        {too_long, "s", "viewer", false},
        {"a", longest, "viewer", true},
        {"b", too_long, "viewer", false},
        {"c", "s", longest, true},
        {"d", "s", too_long, false},
        // 514 bytes in the message, 257 once decoded, escaped again in the reply.
        {"e", "s", repeated("\\\\", 257), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.client.substr(0, 8) + " " + c.stream.substr(0, 8) + " " +
                     c.role.substr(0, 8));
        SignalingClient& client = connect();
        ASSERT_TRUE(client.send(R"({"type":"join","client_id":")" + c.client +
                                R"(","stream_id":")" + c.stream + R"(","role":")" + c.role +
                                R"("})"));
        EXPECT_EQ(client.next().value_or("(nothing)"),
                  c.admitted
                      ? ack_text(c.client, c.stream, c.role, false)
                      : R"({"type":"auth_failed","client_id":")" + c.client + R"(","stream_id":")" +
                            c.stream + R"(","role":")" + c.role + R"(","reason":"bad_request"})");
        const std::vector<std::string> lines = without_receipts(log.through(client));
        if (c.admitted) {
            EXPECT_EQ(lines, std::vector<std::string>{"client " + c.client + " joined stream " +
                                                      c.stream + " as " + c.role});
        } else {
            EXPECT_EQ(lines, std::vector<std::string>{});
        }
    }
}

// One connection holds a bounded number of client ids (a console watching several devices uses
// one per device); past it, joins under new ids are refused, while ids it holds may join again
// and an id taken over by another connection frees its place.
TEST_P(Join, AConnectionHoldsABoundedNumberOfIds) {
    const std::size_t bound = ServerLimits{}.hub.max_client_ids_per_connection;
    SignalingClient& console = connect();
    for (std::size_t i = 0; i < bound; ++i) {
        ASSERT_TRUE(console.join("id" + std::to_string(i), "s" + std::to_string(i)));
    }
    log.through(console);
    const std::string one_more = join_text("extra", "x");
    ASSERT_TRUE(console.send(one_more));
    EXPECT_EQ(
        console.next().value_or("(nothing)"),
        R"({"type":"auth_failed","client_id":"extra","stream_id":"x","role":"viewer","reason":"too_many_ids"})");
    EXPECT_EQ(without_receipts(log.through(console)),
              std::vector<std::string>{"reject viewer extra joining x: too_many_ids"});
    // An id it holds may join another stream.
    ASSERT_TRUE(console.join("id0", "x"));

    // The id moves to another connection, which makes room on this one.
    SignalingClient& other = connect();
    ASSERT_TRUE(other.join("id1", "s1"));
    ASSERT_TRUE(console.join("extra", "x"));
    ASSERT_TRUE(console.send(join_text("extra2", "x")));
    EXPECT_EQ(
        console.next().value_or("(nothing)"),
        R"({"type":"auth_failed","client_id":"extra2","stream_id":"x","role":"viewer","reason":"too_many_ids"})");
}

// A later publisher takes the stream over: the earlier one stays a member, is told nothing, and
// no longer counts as the stream's publisher.
TEST_P(Join, ASecondPublisherTakesTheStreamOver) {
    SignalingClient& p1 = member("p1", "s", "publisher", true);
    SignalingClient& v = member("v", "s", "", true);
    SignalingClient& p2 = connect();
    ASSERT_TRUE(p2.join("p2", "s", "publisher", true));
    EXPECT_EQ(without_receipts(log.through(p2)),
              std::vector<std::string>{"client p2 joined stream s as publisher"});
    const Seats seats = {{"p1", {&p1, "p1", "s"}}, {"v", {&v, "v", "s"}}, {"p2", {&p2, "p2", "s"}}};
    expect_deliveries(seats, {});

    // Both publishers are members and get what the stream gets.
    const std::string ready = R"({"type":"ready","client_id":"v","stream_id":"s"})";
    expect_step(log, seats, "v", ready, receipt("ready", "v", ready),
                {{"p1", ready}, {"p2", ready}});
    // Once the second one has left, the first is not the publisher: a "ready" is queued.
    const Seats after = {{"p1", {&p1, "p1", "s"}}, {"v", {&v, "v", "s"}}, {"p2", {&p2, "", ""}}};
    const std::string leave = R"({"type":"leave","client_id":"p2","stream_id":"s"})";
    expect_step(log, after, "p2", leave, receipt("leave", "p2", leave),
                {{"p1", client_left_text("p2", "s")}, {"v", client_left_text("p2", "s")}});
    const std::string again = R"({"type":"ready","client_id":"v","stream_id":"s","n":2})";
    expect_step(log, after, "v", again,
                receipt("ready", "v", again,
                        {"stream s has no publisher online, ready queued until it connects"}),
                {});
}

// Joining a second stream is leaving the first, as its other members are told: the client gets
// nothing more of it, can neither send there nor be a target there, is no longer its publisher,
// and its departure is announced in the second stream only.
TEST_P(Join, JoiningASecondStreamLeavesTheFirst) {
    SignalingClient& a = member("a", "s", "publisher", true);
    SignalingClient& b = member("b", "s", "", true);
    SignalingClient& c = member("c", "t");
    const Seats seats = {{"a", {&a, "a", "t"}}, {"b", {&b, "b", "s"}}, {"c", {&c, "c", "t"}}};
    const std::string move = join_text("a", "t");
    expect_step(log, seats, "a", move,
                receipt("join", "a", move, {"client a joined stream t as viewer"}),
                {{"a", ack_text("a", "t", "", false)}, {"b", client_left_text("a", "s")}});

    const std::string to_s = R"({"type":"offer","client_id":"b","stream_id":"s"})";
    expect_step(log, seats, "b", to_s, receipt("offer", "b", to_s), {});
    const std::string to_a = R"({"type":"offer","client_id":"b","stream_id":"s","to":"a"})";
    expect_step(log, seats, "b", to_a,
                receipt("offer", "b", to_a, {"drop offer: target a is not in stream s"}), {});
    const std::string from_a = R"({"type":"answer","client_id":"a","stream_id":"s"})";
    expect_step(
        log, seats, "a", from_a,
        receipt("answer", "a", from_a, {"drop answer: sender a is not a member of stream s"}), {});
    const std::string in_t = R"({"type":"answer","client_id":"a","stream_id":"t"})";
    expect_step(log, seats, "a", in_t, receipt("answer", "a", in_t), {{"c", in_t}});
    const std::string ready = R"({"type":"ready","client_id":"b","stream_id":"s"})";
    expect_step(log, seats, "b", ready,
                receipt("ready", "b", ready,
                        {"stream s has no publisher online, ready queued until it connects"}),
                {});

    expect_close(log, seats, "a", {"client a disconnected", "connection closed"},
                 {{"c", client_left_text("a", "t")}});
}

INSTANTIATE_TEST_SUITE_P(Transports, Join, ::testing::Values(Transport::plain, Transport::tls),
                         transport_name);

}  // namespace
}  // namespace pairhub::test
